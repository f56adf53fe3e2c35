// What "openvpn --show-pkcs11-ids" printed, read into the certificates the
// VPN dialog offers: every offered entry has an id on one line, each
// display text is made of the three pieces of its block, and a piece read
// by key starts with that key and holds no comma after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QMap>
#include <QString>

#include "suite/vpnsettings.h"
#include "vxlogger.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "vpn_output: %s\n", what);
        std::abort();
    }
}

void checkPiece(const QString &key, const QString &text)
{
    const QString piece = ReadVal(key, text);
    if (piece.isEmpty())
        return;
    check(piece.startsWith(key), "a piece that does not start with its key");
    check(text.contains(piece), "a piece that is not part of its text");
    check(piece.indexOf(',', key.size()) < 0, "a piece that runs past a comma");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Only errors reach the log file: the parser's trace lines would make
    // every run a file write.
    int level = 1;
    vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The output as the dashboard reads it: UTF-8 up to the first zero byte.
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    const QString output = QString::fromUtf8(bytes);

    const QMap<QString, QString> certs = vpnCertificateMap(output);
    for (auto it = certs.cbegin(); it != certs.cend(); ++it) {
        check(!it.value().isEmpty(), "an offered certificate without an id");
        check(it.value() == it.value().trimmed(), "an id with blanks around it");
        // One line of the output: the id can never start a line of the
        // configuration it goes into.
        check(!it.value().contains('\n') && !it.value().contains('\r'), "an id across lines");
    }
    check(certs.size() <= output.count("Certificate"), "more certificates than blocks");

    // One block on its own, and the keys over the whole text.
    const std::optional<VPNCert> cert = ReadCert(output);
    if (cert) {
        check(cert->cn.isEmpty() || cert->cn.startsWith("CN="), "a common name without its key");
        check(cert->email.isEmpty() || cert->email.startsWith("emailAddress="), "an e-mail without its key");
        check(cert->serial.isEmpty() || cert->serial.startsWith("Serial:"), "a serial without its key");
        check(vpnDisplayText(*cert) == cert->cn + " " + cert->email + " " + cert->serial, "a display text");
    }
    for (const char *key : {"CN=", "emailAddress=", "Serial:", "Serialized id:"})
        checkPiece(QString::fromLatin1(key), output);
    return 0;
}
