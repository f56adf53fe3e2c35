/*
 * Shows the insert-key text with only Cancel and no time-out of its own. The text comes from the
 * context's parameters or from fixed inputs the dialog copied, and is read once, when the window
 * is first built. Each create() starts the key search before showing the window. closeDialog is
 * the way the search ends the dialog.
 */
#include "dialogs/InsertTokenDialog.h"

#include "vxtoken_gui/DialogNames.h"
#include "dialogs/DialogTimeouts.h"
#include "dialogs/PluginWindow.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

namespace {

// Copies text into slot and returns a pointer into that copy; NULL stays NULL and leaves the slot
// empty.
const char *keep(std::optional<std::string> &slot, const char *text)
{
    if (!text)
        return nullptr;
    slot = text;
    return slot->c_str();
}

}  // namespace

InsertTokenDialog::InsertTokenDialog(VXTokenContext ctx) : context(ctx) {}

InsertTokenDialog::InsertTokenDialog(const InsertTextInputs &in) : fixedInputs(in)
{
    // fixedInputs was copied whole above; each text pointer now moves to the dialog's own copy, so
    // the caller's strings are no longer referenced.
    fixedInputs.operation = keep(operation, in.operation);
    fixedInputs.serviceName = keep(serviceName, in.serviceName);
    fixedInputs.insertText = keep(insertText, in.insertText);
    fixedInputs.replaceText = keep(replaceText, in.replaceText);
    fixedInputs.replaceText2 = keep(replaceText2, in.replaceText2);
}

unsigned InsertTokenDialog::nominalTimeoutMs() const { return kNoTimeout; }

void InsertTokenDialog::create()
{
    if (!window()) {
        const InsertTextInputs in = context ? readInsertTextInputs(*context) : fixedInputs;
        bool fromHost = false;
        // fromHost only chooses the debug line logged next.
        shownText = insertTokenDialogText(in, &fromHost);
        guiLog(VXLOGGER_DEBUG, fromHost ? "String from KS \n" : "Normal string  \n");

        auto *built = new PluginWindow;
        built->setObjectName(QString::fromLatin1(DialogNames::kInsertTokenDialog));
        // 64 is the text's minimum height; OK is hidden.
        built->create_text_SizeX_SizeY_Pd_OkButton_WindowTextH(hostDisplayName(), QString::fromStdString(shownText),
                                                               400, 160, dialogLink(), false, 64);
        built->finishLayout();
        setWindow(built);
    }
    beginShowing();
    // A key may turn up at once; the window is then not shown at all.
    startKeySearch();
    show();
}

void InsertTokenDialog::closeDialog(int value)
{
    // Does nothing when there is no window or claimEnd() refuses; otherwise the window is hidden
    // before endDialog gets the value.
    if (!window() || !claimEnd())
        return;
    hideWindow();
    endDialog(value);
}

}  // namespace VEXLOR
