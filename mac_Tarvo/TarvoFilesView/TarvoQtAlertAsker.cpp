#include "TarvoQtAlertAsker.h"

#include "platform/dispatch.h"
#include "platform/guikit/alert.h"

void TarvoQtAlertAsker::runCriticalAlert(const std::string &message, const std::string &informativeText)
{
    auto show = [&] {
        halvane::gui::Alert alert;
        alert.setStyle(halvane::gui::Alert::Style::Critical);
        alert.setMessageText(QString::fromStdString(message));
        alert.setInformativeText(QString::fromStdString(informativeText));
        alert.runModal();
    };
    // Windows belong to the main thread; sync from the main thread runs in place.
    halvane::dispatch::mainQueue()->sync(show);
}
