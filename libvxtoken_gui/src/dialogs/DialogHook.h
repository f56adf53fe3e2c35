// Answering dialogs without a person: for tests, tools and the code that
// waits for the dialogs' answers.
//
// Every dialog window is a PluginWindow whose object name is its dialog's
// class name ("ConfirmationDialog", ...); its controls carry the object names
// of DialogNames.h. A process-wide hook is told, on the main thread, each
// time a dialog's window has been shown (after its time-out has started);
// openDialogWindows() lists the windows that are shown and not yet ended.
// The window is application modal, so QApplication::activeModalWidget()
// finds the newest one as well.
//
// The functions of DialogDriver act as a user would: pressing a button is a
// click, typing sends key events to the field (so the live feedback of the
// code-creation dialog runs). They run on the main thread and may be called
// from inside the hook: a dialog answered there ends before show() returns.
//
// Example: answer every confirmation with OK and every code entry with a code.
//   setDialogShownHook([](BaseMacDialog &, PluginWindow &w) {
//       if (w.objectName() == DialogNames::kPasswordDialog)
//           DialogDriver::typeText(w, DialogNames::kCodeField, "abcd1234");
//       DialogDriver::pressOk(w);
//   });
#ifndef VXTOKEN_GUI_DIALOGS_DIALOGHOOK_H
#define VXTOKEN_GUI_DIALOGS_DIALOGHOOK_H

#include <QString>

#include <functional>
#include <vector>

namespace VEXLOR {

class BaseMacDialog;
class PluginWindow;

using DialogShownHook = std::function<void(BaseMacDialog &dialog, PluginWindow &window)>;

// Installs the hook (an empty function removes it); returns the previous one.
DialogShownHook setDialogShownHook(DialogShownHook hook);

// Windows shown and not yet ended or closed, oldest first (main thread).
std::vector<PluginWindow *> openDialogWindows();
// The newest of them, or NULL.
PluginWindow *newestOpenDialogWindow();

// Called by the dialogs (main thread).
void dialogWindowShown(BaseMacDialog &dialog, PluginWindow &window);
void dialogWindowClosed(PluginWindow *window);

namespace DialogDriver {

// Clicks OK or Cancel; false when the button is missing, hidden or disabled.
bool pressOk(PluginWindow &window);
bool pressCancel(PluginWindow &window);
// Types text into the named field as key presses, after clearing it; false
// when there is no such visible field.
bool typeText(PluginWindow &window, const char *fieldName, const QString &text);
// Clicks the generator link of the code-creation dialog.
bool clickGenerateLink(PluginWindow &window);
// The text of the named label or field ("" when there is none).
QString textOf(PluginWindow &window, const char *objectName);

}  // namespace DialogDriver

}  // namespace VEXLOR

#endif
