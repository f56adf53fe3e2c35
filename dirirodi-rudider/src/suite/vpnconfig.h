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
#include <optional>

class QWidget;

// One certificate as "openvpn --show-pkcs11-ids" lists it; each text keeps
// its key ("CN=", "Serial:", "emailAddress="), the id is bare.
struct VPNCert {
    QString cn;
    QString serial;
    QString serializedId;
    QString email;
};

// The piece of text from the first key up to the next comma (the key
// included); empty when the key does not occur.
QString ReadVal(const QString &key, const QString &text);
// One certificate block (the text after a "Certificate"); nothing for a
// block with fewer than three non-empty lines.
std::optional<VPNCert> ReadCert(const QString &block);
// "cn email serial", the text the dialog offers.
QString vpnDisplayText(const VPNCert &cert);
// Display text -> serialized id for every readable block of the output;
// the later of two equal display texts wins.
QMap<QString, QString> vpnCertificateMap(const QString &showIdsOutput);

// What the user chose in the VPN dialog, with the module path.
struct VpnSettings {
    QString module;
    QString id;
    QString ca;
    QString address;
    QString port;
};

// Why the settings cannot go into a configuration; empty when they can.
// The address is a host name or an IP address, the port 1-65535, the CA an
// existing regular file and, like the module path and the id, free of
// quotes and control characters, so no value can end its line or add a
// directive of its own.
QString vpnSettingsError(const VpnSettings &settings);

// The files the Linux lines depend on; the system's paths by default.
struct VpnHostFiles {
    QString upScript = "/etc/openvpn/update-resolv-conf";
    QStringList downRootPlugins = {"/usr/lib/openvpn/openvpn-down-root.so",
                                   "/usr/lib/openvpn/openvpn-plugin-down-root.so",
                                   "/usr/lib/x86_64-linux-gnu/openvpn/plugins/openvpn-plugin-down-root.so",
                                   "/usr/lib/aarch64-linux-gnu/openvpn/plugins/openvpn-plugin-down-root.so"};
    std::function<bool(const QString &)> exists;
};

// The client configuration for valid settings (see vpnSettingsError); every
// line ends with "\n". On Linux the privileges are dropped to Debian's
// nobody/nogroup and the resolver script runs on up when it is installed;
// "script-security 2" is written only together with such an up line.
QString openVpnConfigText(const VpnSettings &settings, const QString &platform,
                          const VpnHostFiles &files = VpnHostFiles());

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
