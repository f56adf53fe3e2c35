#include "suite/vpnsettings.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

#include "common/files.h"
#include "log/log.h"

QString ReadVal(const QString &key, const QString &text)
{
    const int start = text.indexOf(key);
    if (start < 0)
        return "";
    const int comma = text.indexOf(',', start + key.size());
    return comma < 0 ? text.mid(start) : text.mid(start, comma - start);
}

std::optional<VPNCert> ReadCert(const QString &block)
{
    static const QRegularExpression lineBreaks("[\r\n]");
    const QStringList lines = block.split(lineBreaks, Qt::SkipEmptyParts);
    // A block cut short (a DN that holds the word itself) has no id to offer.
    if (lines.size() < 3)
        return std::nullopt;
    VPNCert cert;
    cert.cn = ReadVal("CN=", lines[0]);
    cert.email = ReadVal("emailAddress=", lines[0]);
    cert.serial = ReadVal("Serial:", lines[1].trimmed());
    cert.serializedId = ReadVal("Serialized id:", lines[2].trimmed()).replace("Serialized id:", "").trimmed();
    return cert;
}

QString vpnDisplayText(const VPNCert &cert) { return cert.cn + " " + cert.email + " " + cert.serial; }

QMap<QString, QString> vpnCertificateMap(const QString &showIdsOutput)
{
    QMap<QString, QString> map;
    QStringList parts = showIdsOutput.split("Certificate");
    parts.removeFirst();
    for (const QString &part : parts) {
        const std::optional<VPNCert> cert = ReadCert(part);
        if (!cert || cert->serializedId.isEmpty()) {
            Log::print(Log::Debug, "Skipping a certificate block that cannot be read");
            continue;
        }
        map.insert(vpnDisplayText(*cert), cert->serializedId);
        Log::print(Log::Debug, vpnDisplayText(*cert));
    }
    return map;
}

namespace {

// Nothing that could close a single-quoted value or start another line.
// Inside single quotes openvpn takes a backslash as it stands, and the ids
// it prints use them (\x20 for a blank).
bool plainValue(const QString &value, bool path)
{
    for (const QChar c : value) {
        if (c.category() == QChar::Other_Control || c == '\'' || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator || (path && c == '"'))
            return false;
    }
    return true;
}

bool validHost(const QString &address)
{
    if (address.isEmpty() || address.size() > 253)
        return false;
    // Names and addresses use these characters only; an IPv6 address's
    // scope (after "%") is taken as it stands by the address parser, which
    // would let it carry a line break or a blank into the configuration.
    for (const QChar c : address) {
        const char16_t u = c.unicode();
        const bool ascii = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!ascii && u != '.' && u != ':' && u != '-' && u != '%' && u != '_')
            return false;
    }
    QHostAddress ip;
    if (ip.setAddress(address))
        return true;
    static const QRegularExpression hostName("^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                                             "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$");
    return hostName.match(address).hasMatch();
}

}  // namespace

QString vpnSettingsError(const VpnSettings &settings)
{
    if (!validHost(settings.address))
        return "The server address must be a host name or an IP address";
    bool number = false;
    const int port = settings.port.toInt(&number);
    // \z, not $: "$" also matches before a final line break.
    static const QRegularExpression digits("\\A[0-9]{1,5}\\z");
    if (!number || !digits.match(settings.port).hasMatch() || port < 1 || port > 65535)
        return "The port must be a number from 1 to 65535";
    if (settings.ca.isEmpty() || !plainValue(settings.ca, true))
        return "The CA file name holds a character that cannot be used";
    const QFileInfo ca(settings.ca);
    if (!ca.exists() || !ca.isFile())
        return "The CA file does not exist";
    if (settings.id.isEmpty() || !plainValue(settings.id, false))
        return "The certificate id holds a character that cannot be used";
    if (settings.module.isEmpty() || !plainValue(settings.module, true))
        return "The module path holds a character that cannot be used";
    return QString();
}

QString openVpnConfigText(const VpnSettings &settings, const QString &platform, const VpnHostFiles &files)
{
    const auto exists = files.exists ? files.exists : [](const QString &path) { return checkFile(path); };
    const bool onLinux = platform == "Linux" || platform == "Linux64";
    // The resolver script is the only script the configuration runs, so the
    // permission to run scripts goes only with it.
    const bool upScript = onLinux && exists(files.upScript);
    QString text;
    text += "pkcs11-providers '" + settings.module + "'\n";
    text += "pkcs11-id '" + settings.id + "'\n";
    text += "pkcs11-protected-authentication 1\n";
    text += "ca '" + settings.ca + "'\n";
    text += "client\n";
    text += "dev tun\n";
    text += "remote " + settings.address + " " + settings.port + "\n";
    text += "proto udp\n";
    if (upScript)
        text += "script-security 2\n";
    text += "resolv-retry infinite\n";
    text += "nobind\n";
    text += "persist-key\n";
    text += "persist-tun\n";
    text += "reneg-sec 0\n";
    text += "remote-cert-tls server\n";
    text += "comp-lzo\n";
    text += "verb 3\n";
    if (onLinux) {
        // Debian has no "openvpn" account; nobody/nogroup always exist.
        text += "user nobody\n";
        text += "group nogroup\n";
        text += "route-delay 7\n";
        text += "reneg-sec 0\n";
        text += "mute 20\n";
        if (upScript) {
            text += "up " + files.upScript + "\n";
            // After dropping privileges only a root helper can restore the
            // resolver on down.
            for (const QString &plugin : files.downRootPlugins) {
                if (exists(plugin)) {
                    text += "plugin " + plugin + " " + files.upScript + "\n";
                    break;
                }
            }
        }
    }
    return text;
}
