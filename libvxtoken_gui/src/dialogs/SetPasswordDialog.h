// Choose a new access code (or, with the recovery flag, a new recovery
// code): the code twice in secure fields, live feedback on the rule and on
// the match (PswDelegate), a link that generates a code, OK (enabled only
// for an acceptable entry) and Cancel. Time-out 300 s.
#ifndef VXTOKEN_GUI_DIALOGS_SETPASSWORDDIALOG_H
#define VXTOKEN_GUI_DIALOGS_SETPASSWORDDIALOG_H

#include "dialogs/PasswordDialog.h"

namespace VEXLOR {

class SetPasswordDialog : public PasswordDialog {
public:
    explicit SetPasswordDialog(int recovery);
    ~SetPasswordDialog() override = default;

    void create() override;
    unsigned nominalTimeoutMs() const override;

    // What OK ended the dialog with: 0 the new code (the generated one when
    // it is shown), 1 the retyped code, other "". Safe from any thread.
    SecretString getPassword(int which) const;

    // Text ids of the title, heading, generator link and the two labels.
    int titleId;
    int headingId;
    int generatorId;
    int firstLabelId;
    int secondLabelId;

protected:
    void windowEnding(int value) override;

private:
    SecretString newCode;
    SecretString retyped;
};

}  // namespace VEXLOR

#endif
