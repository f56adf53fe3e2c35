// The VPN client configuration's text: the certificates that openvpn itself
// finds through the suite's PKCS#11 module, read from its listing, and the
// configuration made of the user's choice of one with the server's address,
// port and CA file. No window and no program here: the dialogue around it
// is VpnConfigurator (vpnconfig.h).
#ifndef DASHBOARD_VPNSETTINGS_H
#define DASHBOARD_VPNSETTINGS_H

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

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

#endif
