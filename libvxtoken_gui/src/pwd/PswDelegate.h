// Live feedback of the code-creation dialog. After every edit of the new
// code (its secure field, or the plain field that shows a generated code)
// or of the retyped code, the status line under each field and the image
// beside it say whether the code passes the rule and whether the two
// entries match; OK is enabled exactly when both hold.
#ifndef VXTOKEN_GUI_PWD_PSWDELEGATE_H
#define VXTOKEN_GUI_PWD_PSWDELEGATE_H

#include <QObject>
#include <QPixmap>

class QLabel;
class QLineEdit;

namespace VEXLOR {

class PluginWindow;

// The controls the feedback works on (numbers as in the dialog's layout).
struct PswFields {
    QLineEdit *newCode = nullptr;    // [0] secure entry of the new code
    QLineEdit *generated = nullptr;  // [1] plain field showing a generated code
    QLabel *newStatus = nullptr;     // [2]
    QLineEdit *retype = nullptr;     // [3] secure entry of the retyped code
    QLabel *retypeStatus = nullptr;  // [4]
    QLabel *newIcon = nullptr;       // [7]
    QLabel *retypeIcon = nullptr;    // [8]
};

class PswDelegate : public QObject {
    Q_OBJECT
public:
    // Becomes the delegate of fields [0], [1] and [3]; owned by the window.
    PswDelegate(PluginWindow *window, const PswFields &fields);
    ~PswDelegate() override;

    // One edit of sender (one of the three fields).
    void controlTextDidChange(QLineEdit *sender);
    // Shows a generated code in the plain field in place of the secure one
    // and runs the feedback with it. The retype field is left for the user.
    void showGeneratedCode(const char *code);

    // Whether the entry was acceptable after the last change.
    bool isAcceptable() const { return acceptable; }

    QPixmap okIcon;
    QPixmap notokIcon;
    // PWDChecker's result at the previous change (-1 before the first).
    int oldStatus = -1;
    // Whether both entries were equal at the previous change.
    bool pswEqual = false;

private:
    PluginWindow *window;
    PswFields f;
    bool acceptable = false;
};

}  // namespace VEXLOR

#endif
