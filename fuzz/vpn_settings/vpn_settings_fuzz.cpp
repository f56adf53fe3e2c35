// What the user typed into the VPN dialog (with the certificate id and the
// module path), through the settings check and, when the check passes, into
// the client configuration: an accepted value can neither end its line nor
// add a directive, so the configuration always has its fixed lines, each
// starting with its own directive, and no control character.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "scratch_folder.h"
#include "suite/vpnsettings.h"
#include "vxlogger.h"

namespace {

QString existingCa;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "vpn_settings: %s\n", what);
        std::abort();
    }
}

// The directives of the configuration, in their order.
const QStringList kMacDirectives = {"pkcs11-providers",
                                    "pkcs11-id",
                                    "pkcs11-protected-authentication",
                                    "ca",
                                    "client",
                                    "dev",
                                    "remote",
                                    "proto",
                                    "resolv-retry",
                                    "nobind",
                                    "persist-key",
                                    "persist-tun",
                                    "reneg-sec",
                                    "remote-cert-tls",
                                    "comp-lzo",
                                    "verb"};

void checkText(const QString &text, const VpnSettings &settings, bool onLinux, bool upScript)
{
    check(text.endsWith('\n'), "a configuration that does not end its last line");
    for (const QChar c : text)
        check(c == '\n' ||
                  (c.category() != QChar::Other_Control && c != QChar::LineSeparator && c != QChar::ParagraphSeparator),
              "a control character in the configuration");
    QStringList lines = text.split('\n');
    lines.removeLast();
    QStringList expected = kMacDirectives;
    if (upScript)
        expected.insert(8, "script-security");
    if (onLinux) {
        expected += {"user", "group", "route-delay", "reneg-sec", "mute"};
        if (upScript)
            expected += {"up", "plugin"};
    }
    check(lines.size() == expected.size(), "a configuration with lines of its own");
    for (int i = 0; i < lines.size(); ++i) {
        const QString first = lines[i].section(' ', 0, 0);
        check(first == expected[i], "a line that starts with another directive");
    }
    check(lines[0] == "pkcs11-providers '" + settings.module + "'", "the module line");
    check(lines[1] == "pkcs11-id '" + settings.id + "'", "the id line");
    check(lines[3] == "ca '" + settings.ca + "'", "the CA line");
    check(lines[6] == "remote " + settings.address + " " + settings.port, "the remote line");
    check(lines[6].count(' ') == 2, "a remote line with more than host and port");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int level = 1;
    vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level);
    // A CA file that exists, for inputs that pick it.
    const std::string name = halvane::fuzz::scratchFolder("vpn-settings-fuzz") + "/ca.crt";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    ::close(fd);
    existingCa = QString::fromStdString(name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the platform and whether the CA is the existing
    // file; the rest is module, id, CA, address and port, split at zero
    // bytes.
    const uint8_t flags = data[0];
    const QList<QByteArray> fields =
        QByteArray(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1)).split('\0');
    auto field = [&](int i) { return i < fields.size() ? QString::fromUtf8(fields[i]) : QString(); };
    VpnSettings settings;
    settings.module = field(0);
    settings.id = field(1);
    settings.ca = (flags & 1) ? existingCa : field(2);
    settings.address = field(3);
    settings.port = field(4);

    if (!vpnSettingsError(settings).isEmpty())
        return 0;
    const bool onLinux = flags & 2;
    // The resolver script is used on Linux only.
    const bool upScript = onLinux && (flags & 4);
    VpnHostFiles files;
    files.exists = [upScript](const QString &) { return upScript; };
    checkText(openVpnConfigText(settings, onLinux ? "Linux" : "MacOSX", files), settings, onLinux, upScript);
    return 0;
}
