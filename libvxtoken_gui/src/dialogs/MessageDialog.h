// A message: "Vexlor Message" with one text of the table, filled in with an
// argument; only a Cancel button, which ends it (the answer is not used).
// No time-out.
#ifndef VXTOKEN_GUI_DIALOGS_MESSAGEDIALOG_H
#define VXTOKEN_GUI_DIALOGS_MESSAGEDIALOG_H

#include <optional>
#include <string>

#include "dialogs/BaseMacDialog.h"

namespace VEXLOR {

class MessageDialog : public BaseMacDialog {
public:
    // textId: id in AUTH_STRINGS; argument (may be NULL) fills its "%s" and
    // is copied.
    MessageDialog(int textId, const char *argument);
    ~MessageDialog() override = default;

    void create() override;
    unsigned nominalTimeoutMs() const override;

    // The text shown.
    std::string text() const;

private:
    int textId;
    std::optional<std::string> argument;
};

}  // namespace VEXLOR

#endif
