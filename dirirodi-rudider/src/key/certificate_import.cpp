// The import of a PKCS#12 identity: reading the file in the GUI thread
// (with the file's password question), the key's access code question, and
// the worker's checks and module calls.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <QInputDialog>
#include <QLineEdit>
#include <QList>
#include <QSslCertificate>
#include <QWidget>

#include "key/certificate_storage.h"
#include "key/keywatch.h"
#include "common/certvalidity.h"
#include "log/log.h"

extern "C" {
#include "StorageContainer.h"
#include "UserContainer.h"
#include "X509Pair.h"
}

namespace {

constexpr CK_ULONG kSlotIndex = 0;
constexpr CK_SLOT_ID kSlotId = 1;

void trace(const QString &text) { Log::print(Log::Debug, text); }

// Files written by older tools protect their contents with ciphers that
// OpenSSL 3 keeps in its legacy provider; the default provider must then be
// loaded explicitly beside it. Both are unloaded at exit, before the
// library's own clean-up (registered earlier, so it runs later).
OSSL_PROVIDER *legacyProvider = nullptr;
OSSL_PROVIDER *defaultProvider = nullptr;

void unloadProviders()
{
    if (legacyProvider)
        OSSL_PROVIDER_unload(legacyProvider);
    if (defaultProvider)
        OSSL_PROVIDER_unload(defaultProvider);
    legacyProvider = defaultProvider = nullptr;
}

void loadProviders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading a provider by name before the default context has made its
        // first fetch turns off the automatic activation of its default
        // provider. Another thread asking for random numbers (the network
        // layer's first TLS set-up) between or during the loads would then
        // find no generator, and Qt disables TLS for the whole process. One
        // fetch first activates the default provider the ordinary way.
        EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        if (!legacyProvider)
            trace(QStringLiteral("PKCS#12: the legacy provider is not available"));
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        ERR_clear_error();
        atexit(unloadProviders);
    });
}

// Whether the library's error queue holds the PKCS#12 integrity (MAC)
// failure; the queue is emptied. *last: the last error code.
bool takeMacFailure(unsigned long *last)
{
    bool mac = false;
    *last = 0;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        if (ERR_GET_LIB(e) == ERR_LIB_PKCS12 && ERR_GET_REASON(e) == PKCS12_R_MAC_VERIFY_FAILURE)
            mac = true;
        *last = e;
    }
    return mac;
}

QString errorText(unsigned long code)
{
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// The first friendly name in the file's plain (not encrypted) safes.
QString friendlyNameOf(PKCS12 *p12)
{
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    if (!safes)
        return QString();
    QString name;
    for (int i = 0; i < sk_PKCS7_num(safes) && name.isNull(); ++i) {
        PKCS7 *safe = sk_PKCS7_value(safes, i);
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_data)
            continue;
        STACK_OF(PKCS12_SAFEBAG) *bags = PKCS12_unpack_p7data(safe);
        if (!bags)
            continue;
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            char *text = PKCS12_get_friendlyname(sk_PKCS12_SAFEBAG_value(bags, j));
            if (text) {
                name = QString::fromUtf8(text);
                OPENSSL_free(text);
                break;
            }
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return name;
}

bool askFilePassword(QWidget *parent, QString *password)
{
    bool ok = false;
    *password = QInputDialog::getText(parent, QObject::tr("Password request"),
                                      QObject::tr("Please enter the password that was used to encrypt this "
                                                  "certificate:"),
                                      QLineEdit::Password, QString(), &ok);
    return ok;
}

// One RSA part as unsigned big-endian bytes in a wiped buffer.
bool rsaPart(EVP_PKEY *key, const char *name, halvane::SecretBytes *out)
{
    BIGNUM *value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1 || !value)
        return false;
    out->resize(static_cast<size_t>(BN_num_bytes(value)));
    const bool ok = BN_bn2bin(value, out->data()) == static_cast<int>(out->size());
    BN_clear_free(value);
    return ok;
}

vexlor_octet_string octets(halvane::SecretBytes &bytes)
{
    return vexlor_octet_string{bytes.empty() ? nullptr : bytes.data(), static_cast<unsigned int>(bytes.size())};
}

}  // namespace

std::function<bool(QWidget *, QString *)> &CryptokiInterface::filePasswordQuestion()
{
    static std::function<bool(QWidget *, QString *)> question = askFilePassword;
    return question;
}

bool CryptokiInterface::readP12(const QString &path, EVP_PKEY **key, X509 **cert, QString *friendlyName,
                                QWidget *parent, QString *errorText)
{
    trace(QStringLiteral("Cryptoki interface: readP12 from ") + path);
    *key = nullptr;
    *cert = nullptr;
    *friendlyName = QString();
    errorText->clear();
    FILE *file = fopen(path.toUtf8().constData(), "rb");
    if (!file) {
        *errorText = tr("Error opening file %1").arg(path);
        trace(*errorText);
        return false;
    }
    loadProviders();
    ERR_clear_error();
    PKCS12 *p12 = d2i_PKCS12_fp(file, nullptr);
    fclose(file);
    if (!p12) {
        ERR_clear_error();
        *errorText = tr("Error reading PKCS#12 file %1").arg(path);
        trace(*errorText);
        return false;
    }

    bool result = false;
    // A file protected by no password or by the empty one opens without
    // a question.
    if (PKCS12_parse(p12, nullptr, key, cert, nullptr) == 1) {
        result = true;
    } else {
        unsigned long last = 0;
        const bool mac = takeMacFailure(&last);
        bool asked = false;
        if (mac) {
            QString password;
            const bool given = filePasswordQuestion()(parent, &password);
            if (given && !password.isEmpty()) {
                asked = true;
                // The file's password is text: OpenSSL 3 takes it as UTF-8.
                const CryptokiAccessCode bytes = makeAccessCode(password);
                password.fill(QChar(0));
                halvane::SecretBytes text(*bytes);
                text.push_back(0);
                if (PKCS12_parse(p12, reinterpret_cast<const char *>(text.data()), key, cert, nullptr) == 1) {
                    result = true;
                } else {
                    const bool wrong = takeMacFailure(&last);
                    *errorText = wrong ? tr("Error reading file %1\nWrong password").arg(path)
                                       : tr("Error reading file %1").arg(path);
                    trace(tr("Error parsing PKCS#12 file %1 errstring=%2").arg(path, ::errorText(last)));
                }
            } else {
                // Cancelled or nothing entered: no message.
                errorText->clear();
                asked = true;
            }
        }
        if (!asked) {
            *errorText = tr("Error reading file %1").arg(path);
            trace(tr("Error parsing PKCS#12 file %1 errstring=%2").arg(path, ::errorText(last)));
        }
    }
    if (!result) {
        // Nothing half-read goes back to the caller.
        EVP_PKEY_free(*key);
        X509_free(*cert);
        *key = nullptr;
        *cert = nullptr;
    }
    *friendlyName = friendlyNameOf(p12);
    PKCS12_free(p12);
    ERR_clear_error();
    return result;
}

bool CryptokiStorage::askTokenPassword(QWidget *parent, QString *accessCode)
{
    QInputDialog dialog(parent);
    dialog.setWindowTitle(tr("Vexlor Access Code Request"));
    dialog.setLabelText(tr("Please enter access code for your Tessivo:", "dilaog message"));
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.resize(280, 180);
    dialog.setWindowFlags(dialog.windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Taking the key out while the question is open cancels it.
    if (KeyWatch *watch = KeyWatch::of(parent))
        connect(watch, &KeyWatch::noToken, &dialog, &QDialog::reject);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    *accessCode = dialog.textValue();
    dialog.setTextValue(QString());
    return accepted;
}

bool CryptokiInterface::certExist(const char *der, int length)
{
    if (calls_.availableTokens() == 0)
        return false;
    UserContainer *container = nullptr;
    const CK_RV rv = calls_.publicTokenData(kSlotIndex, &container);
    if (rv != CKR_OK || !container) {
        trace(QStringLiteral("Cryptoki interface: vexlor-cryptoki error, cannot get public token data, code = %1")
                  .arg(rv));
        emit error(QStringLiteral("Cannot get certificate information: vexlor-cryptoki error."), 0);
        return false;
    }
    for (int i = 0; i < container->data.list.count; ++i) {
        const StorageContainer *element = container->data.list.array[i];
        if (!element || element->data.present != StorageItem_PR_x509pair)
            continue;
        const OCTET_STRING_t &stored = element->data.choice.x509pair.certDer;
        if (stored.size == length && length > 0 && memcmp(stored.buf, der, static_cast<size_t>(length)) == 0)
            return true;
    }
    return false;
}

void CryptokiInterface::importCertificateAndKeys(CryptokiImport request)
{
    trace(QStringLiteral("Cryptoki interface: importCertificateAndKeys"));
    // Every way out frees key and certificate (they go with the request)
    // and ends with exactly one importFinished.
    auto refuse = [&](const QString &logged, const QString &shown) {
        trace(logged);
        request.reset();
        emit importFinished();
        emit error(shown, 2);
    };
    if (!request)
        return;
    if (!request->key) {
        const QString text = tr("No private key found");
        refuse(text, text);
        return;
    }
    const int keyType = EVP_PKEY_get_base_id(request->key.get());
    if (keyType != EVP_PKEY_RSA) {
        const QString text = tr("Incorrect key type = %1").arg(keyType);
        refuse(text, text);
        return;
    }
    if (!request->certificate) {
        const QString text = tr("No certificate found");
        refuse(text, text);
        return;
    }
    trace(tr("User Certificate found"));
    unsigned char *derBuffer = nullptr;
    const int derLength = i2d_X509(request->certificate.get(), &derBuffer);
    if (derLength <= 0 || !derBuffer) {
        OPENSSL_free(derBuffer);
        refuse(tr("OPENSSL error buf=null"), tr("OPENSSL error "));
        return;
    }
    const QByteArray der(reinterpret_cast<const char *>(derBuffer), derLength);
    OPENSSL_free(derBuffer);
    const QList<QSslCertificate> decoded = QSslCertificate::fromData(der, QSsl::Der);
    if (decoded.isEmpty()) {
        refuse(tr("no certificates found"), tr("invalid certificate file"));
        return;
    }
    // Expired or not yet valid certificates are imported all the same.
    if (!isCertValid(decoded.first()))
        trace(tr("invalid certificate"));
    trace(tr("Found certificate: issuerInfo: %1")
              .arg(decoded.first().issuerInfo(QSslCertificate::Organization).join(QStringLiteral(", "))));
    if (certExist(der.constData(), der.size())) {
        const QString text = tr("Duplicate certificate");
        refuse(text, text);
        return;
    }

    halvane::SecretBytes n, e, p, q, dP, dQ, qInv;
    EVP_PKEY *key = request->key.get();
    const bool parts = rsaPart(key, OSSL_PKEY_PARAM_RSA_N, &n) && rsaPart(key, OSSL_PKEY_PARAM_RSA_E, &e) &&
        rsaPart(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) && rsaPart(key, OSSL_PKEY_PARAM_RSA_FACTOR2, &q) &&
        rsaPart(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, &dP) && rsaPart(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, &dQ) &&
        rsaPart(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &qInv);
    if (!parts) {
        // A key without its CRT parts cannot be loaded onto the key.
        const QString text = tr("Incorrect key type = %1").arg(keyType);
        refuse(text, text);
        return;
    }

    QByteArray label = request->friendlyName.toUtf8();
    CK_SESSION_HANDLE session = 0;
    calls_.openSession(kSlotId, 0, nullptr, nullptr, &session);
    const CryptokiAccessCode code = request->accessCode ? request->accessCode : makeAccessCode(QString());
    bool loginTried = false, passwordStage = false;
    CK_RV rv = logIn(session, *code, &loginTried, &passwordStage);
    if (rv != CKR_OK && passwordStage) {
        const QString text = tr("Password error %1").arg(CryptokiErrorString(rv));
        trace(text);
        emit error(text, 2);
    } else if (rv != CKR_OK) {
        const QString text = tr("Cannot login to token. %1").arg(CryptokiErrorString(rv));
        trace(text);
        emit error(text, 2);
    } else {
        QByteArray derCopy = der;
        const vexlor_octet_string labelOctets{label.isEmpty() ? nullptr
                                                              : reinterpret_cast<unsigned char *>(label.data()),
                                              static_cast<unsigned int>(label.size())};
        const vexlor_octet_string certOctets{reinterpret_cast<unsigned char *>(derCopy.data()),
                                             static_cast<unsigned int>(derCopy.size())};
        const vexlor_private_key_crt crt{octets(n),  octets(e),  octets(p),   octets(q),
                                         octets(dP), octets(dQ), octets(qInv)};
        rv = calls_.importCertAndKey(kSlotIndex, labelOctets, certOctets, crt);
        if (rv != CKR_OK) {
            trace(tr("Cannot install certificate. Code = %1").arg(rv));
            emit error(tr("Cannot install certificate. Return code %1").arg(rv), 2);
        } else {
            trace(QStringLiteral("Certificate installed successfully"));
        }
    }
    if (loginTried)
        calls_.logout(session);
    calls_.closeSession(session);
    // The parts are wiped by their buffers; key and certificate go with
    // the request.
    request.reset();
    emit importFinished();
}
