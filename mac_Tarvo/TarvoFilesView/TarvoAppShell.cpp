// The application shell over Qt: settings saved on exit, the termination
// alert, quitting and opening addresses.
#include "AppDelegate.h"

#include "TarvoConfig.h"

#include "platform/guikit/alert.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include <any>
#include <memory>

namespace {

// Each override maps one shell request to its Qt or halvane call.
class QtAppShell final : public TarvoAppShell {
public:
    void setSaveSettingsOnExit(bool save) override { TarvoConfig::sharedInstance().saveOnExit(save); }
    void showTerminationAlert(QWidget *window, const QString &title, const QString &text,
                              std::function<void()> done) override
    {
        // Each call replaces alert_, destroying any earlier alert. Holding it in the member keeps
        // the alert alive after this method returns, while the sheet is shown.
        alert_ = std::make_unique<halvane::gui::Alert>();
        alert_->setStyle(halvane::gui::Alert::Style::Critical);
        alert_->setMessageText(title);
        alert_->setInformativeText(text);
        // The button result and the extra value are ignored; done runs only if it was given.
        alert_->beginSheetModalForWindow(window, [done](int, const std::any &) {
            if (done)
                done();
        });
    }
    // Asks the running event loop to return code from exec.
    void quit(int code) override { QCoreApplication::exit(code); }
    // Returns whether the desktop services could open the address.
    bool openURL(const QUrl &url) override { return QDesktopServices::openUrl(url); }

private:
    std::unique_ptr<halvane::gui::Alert> alert_;
};

}  // namespace

std::unique_ptr<TarvoAppShell> TarvoMakeAppShell() { return std::make_unique<QtAppShell>(); }
