// Enter the access code (or, with the recovery flag, the recovery code) in a
// secure field; OK and Cancel. Time-out 120 s.
#ifndef VXTOKEN_GUI_DIALOGS_PASSWORDDIALOG_H
#define VXTOKEN_GUI_DIALOGS_PASSWORDDIALOG_H

#include <mutex>

#include "dialogs/BaseMacDialog.h"
#include "pwd/SecretString.h"

class QLineEdit;

namespace VEXLOR {

class PasswordDialog : public BaseMacDialog {
public:
    explicit PasswordDialog(int recovery);
    ~PasswordDialog() override = default;

    void create() override;
    unsigned nominalTimeoutMs() const override;

    // The UTF-8 text entered when OK ended the dialog ("" before that, and
    // after any other end). Safe from any thread.
    SecretString getPassword() const;

    bool isRecovery() const { return recovery != 0; }

protected:
    void windowEnding(int value) override;
    // Keeps the field's text in slot (empty for NULL), wiping what was kept.
    void keepEntered(SecretString &slot, const QLineEdit *field);

    int recovery;
    mutable std::mutex enteredLock;

private:
    SecretString entered;
};

}  // namespace VEXLOR

#endif
