// An operation failed: "Error: <text>" with a "Learn more..." link to the
// support page for the failure's topic (the status in decimal); only a
// Cancel button. Time-out 120 s.
#ifndef VXTOKEN_GUI_DIALOGS_ERRORMESSAGEDIALOG_H
#define VXTOKEN_GUI_DIALOGS_ERRORMESSAGEDIALOG_H

#include <QString>

#include <string>

#include "dialogs/BaseMacDialog.h"

namespace VEXLOR {

class ErrorMessageDialog : public BaseMacDialog {
public:
    // Both texts are copied; NULL counts as "".
    ErrorMessageDialog(const char *errorText, const char *helpTopic);
    ~ErrorMessageDialog() override = default;

    void create() override;
    unsigned nominalTimeoutMs() const override;

    // "Error: <text>".
    std::string text() const;
    // The support page's address for the topic (the topic percent-encoded).
    QString helpAddress() const;

private:
    std::string errorText;
    std::string helpTopic;
};

}  // namespace VEXLOR

#endif
