// `Vexlor Tarvo`: the desktop client of the encrypted storage.
#include "AppDelegate.h"
#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoLib.h"
#include "TarvoLog.h"
#include "TarvoWindowsCore.h"

#include "platform/guikit/single_instance.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vexlor Tarvo"));
    QApplication::setQuitOnLastWindowClosed(false);

    // The logger, the settings and the core, in that order.
    TarvoLog::sharedInstance();
    TarvoConfig &config = TarvoConfig::sharedInstance();
    TarvoCore::sharedInstance();
    TarvoDispatch::installLibraryHook();

    halvane::gui::SingleInstance instance(QStringLiteral("vexlor-tarvo"));
    // Without a private runtime folder the application runs unguarded
    // rather than refuse to start.
    const bool primary = !instance.available() || instance.tryToBecomePrimary();
    if (!primary)
        instance.sendToPrimary("raise");

    const auto shell = TarvoMakeAppShell();
    AppDelegate delegate(TarvoWindowsCoreShared(), TarvoWindowSettings::fromConfig(), *shell);
    QObject::connect(&instance, &halvane::gui::SingleInstance::messageReceived, &delegate,
                     [&delegate](const QByteArray &) {
                         TLogNotice("Another copy started: this one comes to the front");
                         delegate.bringToFront();
                     });
    // The key pulled out: back to the key wait (from the library's watch thread).
    TarvoSetKeyRemovedHandler([&delegate] { delegate.dispatch_waitToken({}); });

    delegate.applicationDidFinishLaunching(primary);
    if (primary) {
        // Logging to files with the settings' folder, size and rolling.
        TarvoLog::sharedInstance().logToFolder(
            config.stringForKey("log Folder Name").value_or("Vexlor-Tarvoapp"), config.intForKey("logfile Max Size"),
            config.intForKey("logfile Rolling"), config.intForKey("Max Number of Log Files"));
        TarvoLog::startLogToFile();
        config.log();
    }
    const int code = app.exec();
    // The end is final: blocks still queued for the main thread (a key
    // wait's time-out step behind a Cancel, say) never run.
    TarvoSetKeyRemovedHandler({});
    // The settings write themselves back when the end was normal.
    config.cleanup();
    return code;
}
