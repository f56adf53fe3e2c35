/*
 * Drives one VPN configuration dialogue through replaceable steps that the constructor fills with
 * defaults. configureOpenVPN stops with a log line when openvpn, the module or the home folder is
 * missing. It lists the module's certificates through openvpn and emits ComponentError when none
 * can be read or the user's settings are refused; otherwise it shows the configuration text. The
 * default cryptokiPath returns an empty path, so a caller must supply the module before
 * configureOpenVPN gets past that step.
 */
#include "suite/vpnconfig.h"

#include <QDir>

#include "common/process.h"
#include "common/files.h"
#include "common/platform_identity.h"
#include "dialogs/informationdialog.h"
#include "log/log.h"
#include "dialogs/vpndialog.h"

const QString VpnConfigurator::kNoCertificateText =
    "Cannot configure Vexlor Security for VPN: you have no appropriate security certificate on your Tessivo.";
const QString VpnConfigurator::kDefaultName = "Vexlor";
const QString VpnConfigurator::kDefaultPort = "1194";
const QString VpnConfigurator::kResultTitle = "OpenVPN Configuration";

VpnConfigurator::VpnConfigurator(QObject *parent) : QObject(parent)
{
    openVpnExe = [] {
        // Ordinary users' PATH lacks /usr/sbin, where Debian puts it.
        for (const QString &path : {QString("/usr/sbin/openvpn"), QString("/usr/bin/openvpn")})
            if (checkFile(path))
                return path;
        return QString();
    };
    cryptokiPath = [] { return QString(); };
    run = [](const QString &program, const QStringList &arguments) {
        return executeCommandWithOutput(program, arguments, false);
    };
    homeDir = [] { return QDir::homePath(); };
    platform = [] { return getPlatform(); };
    // The dialog opens with the default name and the port already held in settings. Address and
    // port are trimmed, and the CA path is taken as typed.
    ask = [](QWidget *parent, const QString &home, const QMap<QString, QString> &certs, VpnSettings &settings) {
        OpenVPNDialog dialog(home, kDefaultName, settings.port, certs, parent);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        settings.address = dialog.addressEdit->text().trimmed();
        settings.port = dialog.portEdit->text().trimmed();
        settings.ca = dialog.caEdit->text();
        settings.id = dialog.cert();
        return true;
    };
    // Plain text: what the user copies is exactly the configuration.
    show = [](QWidget *parent, const QString &title, const QString &message, const QString &text) {
        InformationDialog dialog(title, message, text, false, parent, Qt::PlainText);
        dialog.exec();
    };
}

void VpnConfigurator::configureOpenVPN(QWidget *parent)
{
    Log::print(Log::Debug, "ConfigureOpenVPN () ");
    // openVpnExe, cryptokiPath and show are tested before being called, but run, homeDir, ask and
    // platform are called directly and must be set.
    const QString program = openVpnExe ? openVpnExe() : QString();
    if (program.isEmpty()) {
        Log::print(Log::Debug, "ERROR: Cannot find OpenVPN");
        return;
    }
    const QString module = cryptokiPath ? cryptokiPath() : QString();
    if (module.isEmpty()) {
        Log::print(Log::Debug, "ERROR: Cannot find Cryptoki");
        return;
    }
    // vpnCertificateMap keys each readable certificate by its display text and maps it to its
    // serialized id; blocks without an id are skipped.
    const QString output = run(program, {"--show-pkcs11-ids", module});
    const QMap<QString, QString> certs = vpnCertificateMap(output);
    if (certs.isEmpty()) {
        emit ComponentError(kNoCertificateText);
        return;
    }
    const QString home = homeDir();
    if (home.isEmpty()) {
        Log::print(Log::Debug, "ERROR: Cannot find OpenVPN config dir");
        return;
    }
    VpnSettings settings;
    // The default is set before ask, so the dialog shows 1194 unless the user changes it.
    settings.port = kDefaultPort;
    if (!ask(parent, home, certs, settings))
        return;
    // The dialog never fills the module, so it is set here, before validation, which refuses an
    // empty module path or one holding quotes.
    settings.module = module;
    // A value that could end its line or add a directive is never written.
    const QString error = vpnSettingsError(settings);
    if (!error.isEmpty()) {
        Log::print(Log::Debug, "VPN settings refused: " + error);
        emit ComponentError(error);
        return;
    }
    // The platform decides whether the Linux-only lines and the resolver script lines from
    // hostFiles are added.
    const QString text = openVpnConfigText(settings, platform(), hostFiles);
    const QString message = "You can save the config file in the folder " + home + " with the following contents:";
    if (show)
        show(parent, kResultTitle, message, text);
}
