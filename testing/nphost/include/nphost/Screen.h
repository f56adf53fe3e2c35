// The person in front of the test browser's screen: finds the windows shown
// in this process (a plug-in's dialogs included, whichever library made
// them), reads their texts, types into their fields and presses their
// buttons, the way a user would (key presses and clicks, so whatever the
// window does on each key runs). Windows and their controls are found by
// object name. Main thread only, with a QApplication alive.
#ifndef NPHOST_SCREEN_H
#define NPHOST_SCREEN_H

#include <string>
#include <vector>

class QWidget;

namespace nphost::screen {

// Object names of the top-level windows shown now, oldest first.
std::vector<std::string> shownWindows();
// The shown top-level window with that object name (the newest when there
// are several), else null.
QWidget *findShown(const std::string &objectName);

// The text of the named label or text field inside window ("" when none).
std::string textOf(QWidget *window, const std::string &childName);
// Clears the named visible, enabled text field and types text into it key
// by key; false when there is no such field.
bool typeInto(QWidget *window, const std::string &fieldName, const std::string &text);
// Clicks the named visible, enabled button; false when there is none.
bool press(QWidget *window, const std::string &buttonName);

}  // namespace nphost::screen

#endif
