// The operations' critical alerts as window alerts: shown application-modal
// on the main thread, whichever thread asks; the asker waits for the answer.
#ifndef TARVO_QT_ALERT_ASKER_H
#define TARVO_QT_ALERT_ASKER_H

#include "TarvoCoreOparations.h"

class TarvoQtAlertAsker : public TarvoAlertAsker {
public:
    void runCriticalAlert(const std::string &message, const std::string &informativeText) override;
};

#endif
