// Confirm an authentication for a service: "Allow authentication into:
// <service>?" with OK and Cancel, titled with the host application's display
// name. The service name comes from the ticket a web page handed over, so
// when the host knows who asked (the page's or extension's origin) the
// dialog shows that too. Time-out 120 s.
#ifndef VXTOKEN_GUI_DIALOGS_CONFIRMATIONDIALOG_H
#define VXTOKEN_GUI_DIALOGS_CONFIRMATIONDIALOG_H

#include <string>

#include "dialogs/BaseMacDialog.h"

namespace VEXLOR {

// The line naming the requester; "%s" is the origin.
inline constexpr char kRequestedByText[] = "Requested by: %s";

class ConfirmationDialog : public BaseMacDialog {
public:
    // All texts are copied; NULL counts as "". appName is the instance's
    // application name (kept, not shown); origin is shown when not empty.
    ConfirmationDialog(const char *serviceName, const char *appName = nullptr, const char *origin = nullptr);
    ~ConfirmationDialog() override = default;

    void create() override;
    unsigned nominalTimeoutMs() const override;

    // "Allow authentication into:\n<service>?"
    std::string text() const;
    const std::string &applicationName() const { return appName; }
    const std::string &origin() const { return requester; }

private:
    std::string serviceName;
    std::string appName;
    std::string requester;
};

}  // namespace VEXLOR

#endif
