// The operations' alerts and the replace question as window alerts: shown
// application-modal on the main thread, whichever thread asks; the asker
// waits for the answer.
#ifndef TARVO_QT_ALERT_ASKER_H
#define TARVO_QT_ALERT_ASKER_H

#include "TarvoCoreOparations.h"

#include <functional>

class TarvoQtAlertAsker : public TarvoAlertAsker, public TarvoReplaceAsker {
public:
    // bringToFront runs before the replace question shows, so the user
    // sees the window the question is about.
    explicit TarvoQtAlertAsker(std::function<void()> bringToFront = {});
    void runCriticalAlert(const std::string &message, const std::string &informativeText) override;
    // "Replace", "Replace All", "No" and "Cancel", in that order.
    TarvoReplaceAnswer askReplace(const std::string &message, const std::string &informativeText) override;

private:
    std::function<void()> bringToFront_;
};

#endif
