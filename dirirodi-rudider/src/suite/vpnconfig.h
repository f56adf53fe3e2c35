// The VPN client configuration: the certificates that openvpn itself finds
// through the suite's PKCS#11 module, the user's choice of one with the
// server's address, port and CA file, and the configuration text the user
// saves where openvpn expects it. Nothing is written to disk here.
#ifndef DASHBOARD_VPNCONFIG_H
#define DASHBOARD_VPNCONFIG_H

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

#include "suite/vpnsettings.h"

class QWidget;

// The whole dialogue: ask openvpn for the module's certificates, let the
// user choose, show the text. The steps that run programs or show windows
// are replaceable for tests and for the windows layer.
class VpnConfigurator : public QObject {
    Q_OBJECT
public:
    static const QString kNoCertificateText;
    static const QString kDefaultName;
    static const QString kDefaultPort;
    static const QString kResultTitle;

    explicit VpnConfigurator(QObject *parent = nullptr);

    // The openvpn program and the module; empty when not installed.
    std::function<QString()> openVpnExe;
    std::function<QString()> cryptokiPath;
    // Runs openvpn with the arguments; its standard output.
    std::function<QString(const QString &program, const QStringList &arguments)> run;
    std::function<QString()> homeDir;
    std::function<QString()> platform;
    // The VPN dialog: fills settings (address, port, ca, id) from the
    // certificate map and the defaults; false when the user cancels.
    std::function<bool(QWidget *parent, const QString &home, const QMap<QString, QString> &certs,
                       VpnSettings &settings)>
        ask;
    // Shows the configuration as plain text with its message.
    std::function<void(QWidget *parent, const QString &title, const QString &message, const QString &text)> show;
    VpnHostFiles hostFiles;

    void configureOpenVPN(QWidget *parent);

signals:
    void ComponentError(QString text);
};

#endif
