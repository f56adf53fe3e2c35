/*
 * Lists, deletes and imports items on a token through a table of callables. CryptokiCalls::module
 * fills that table from the module's C functions, and the second CryptokiStorage constructor
 * accepts any other table. CryptokiStorage is the GUI-side QThread: it builds the worker
 * CryptokiInterface, moves it into itself, and wires request signals out and result signals back,
 * so requests run one after another in the worker's event loop. Access codes travel as shared
 * CryptokiAccessCode buffers. On destruction, a quit is queued behind the pending requests; run()
 * then deletes the worker, which finalises the module, and frees the thread's library state.
 */
#include "key/certificate_storage.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QMetaObject>

#include "common/certvalidity.h"
#include "common/sleep.h"
#include "log/log.h"
#include "key/tokenstatus.h"
#include "key/tokenwait.h"
#include "vxtoken/search.h"
#include "vxtoken/token.h"

extern "C" {
#include "StorageContainer.h"
#include "UserContainer.h"
}

namespace {

// The module's single slot: index 0 in its vendor calls, ID 1 in the
// standard ones.
constexpr CK_ULONG kSlotIndex = 0;
constexpr CK_SLOT_ID kSlotId = 1;
// How long slotGetCertificates waits for a token to appear before it reports none: 20 seconds.
constexpr int kKeyWaitMs = 20000;

void trace(const QString &text) { Log::print(Log::Debug, text); }

// A null buffer and a size of zero or less both give an empty array, so callers treat a missing
// field and an empty one the same way.
QByteArray bytesOf(const OCTET_STRING_t &s)
{
    if (!s.buf || s.size <= 0)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(s.buf), s.size);
}

// Builds one item per non-null element, in container order. The element's choice tag becomes the
// type, and the type is set to -1 when a certificate's DER or a key pair's modulus is empty. The
// label is cut at its first zero byte, so the bytes "abc\0\0" give "abc".
QList<CryptokiStorageItem> itemsOf(const UserContainer *container)
{
    QList<CryptokiStorageItem> list;
    for (int i = 0; i < container->data.list.count; ++i) {
        const StorageContainer *element = container->data.list.array[i];
        if (!element)
            continue;
        CryptokiStorageItem item;
        item.id = static_cast<int>(element->id);
        item.pkcs11Id = bytesOf(element->pkcsID);
        if (element->label) {
            const QByteArray label = bytesOf(*element->label);
            const int end = label.indexOf('\0');
            item.label = QString::fromUtf8(end < 0 ? label : label.left(end));
        }
        // True whenever the optional field is present, whatever value it holds.
        item.isDefault = element->isDefault != nullptr;
        item.type = static_cast<int>(element->data.present);
        if (element->data.present == StorageItem_PR_x509pair) {
            const QByteArray der = bytesOf(element->data.choice.x509pair.certDer);
            if (der.isEmpty()) {
                item.type = -1;
            } else {
                item.certificate = QSslCertificate(der, QSsl::Der);
                // An expired or not-yet-valid certificate is only traced; it stays in the list.
                if (!isCertValid(item.certificate))
                    trace(QStringLiteral("Cryptoki interface: invalid cert %1 found").arg(item.id));
            }
        } else if (element->data.present == StorageItem_PR_rsaPair) {
            trace(QStringLiteral("Cryptoki interface: RSA keypair found %1").arg(item.id));
            item.modulus = bytesOf(element->data.choice.rsaPair.m);
            if (item.modulus.isEmpty())
                item.type = -1;
            // An empty exponent does not mark the item; only an empty modulus does.
            item.exponent = bytesOf(element->data.choice.rsaPair.e);
        }
        list.append(item);
    }
    return list;
}

// These types are carried by signals between the GUI thread and the worker. They are registered on
// every construction, before any connection is made.
void registerTypes()
{
    qRegisterMetaType<CryptokiStorageItem>("CryptokiStorageItem");
    qRegisterMetaType<QList<CryptokiStorageItem>>("QList<CryptokiStorageItem>");
    qRegisterMetaType<CryptokiAccessCode>("CryptokiAccessCode");
    qRegisterMetaType<CryptokiImport>("CryptokiImport");
}

}  // namespace

// ---- item and texts

int CryptokiStorageItem::RSALength() const
{
    // Gives the modulus length in bits with leading zero bytes skipped. For example, 257 bytes
    // starting 00 80 give first = 1 and 8 bits for the top byte, so (257 - 1 - 1) * 8 + 8 = 2048.
    // An empty or all-zero modulus gives 0.
    if (type != 2)
        return 0;
    int first = 0;
    while (first < modulus.size() && modulus.at(first) == 0)
        ++first;
    if (first == modulus.size())
        return 0;
    // The byte goes through unsigned char first. Otherwise a signed char of 0x80 or more would
    // widen to a large unsigned value and count too many bits.
    const auto top = static_cast<unsigned char>(modulus.at(first));
    int bits = 0;
    for (unsigned v = top; v != 0; v >>= 1)
        ++bits;
    return (modulus.size() - first - 1) * 8 + bits;
}

QString CryptokiStorageItem::typeName() const
{
    return type == 2 ? QStringLiteral("RSA keypair") : QStringLiteral("certificate");
}

// Codes not listed get the generic text with the code in uppercase hex, so 0x1b3 is shown as
// "1B3".
QString CryptokiErrorString(unsigned long rv)
{
    switch (rv) {
    case 0x30:
        return QStringLiteral("Internal Key error");
    case 0x82:
        return QStringLiteral("Object not found on key");
    case 0xA1:
        return QStringLiteral("Incorrect access code");
    case 0xA4:
        return QStringLiteral("Key blocked");
    case 0xE1:
        return QStringLiteral("Your Tessivo is needed to display your certificates. Insert your Tessivo.");
    case 0x80000000UL:
        return QStringLiteral("The authentication server is not responding.");
    case 0x80000001UL:
        return QStringLiteral("Key was disabled by user");
    default:
        return QStringLiteral("Your Tessivo does not appear to be responding correctly. Try removing and "
                              "reinserting the Tessivo. Contact support if the issue continues. Error code %1")
            .arg(QString::number(static_cast<qulonglong>(rv), 16).toUpper());
    }
}

// ---- the module and the key status

CryptokiCalls CryptokiCalls::module()
{
    // Each member forwards its arguments unchanged to the module function of the matching name.
    // keyStatus and sleep come from the status helper and the sleep function instead.
    CryptokiCalls calls;
    calls.initialize = [](void *args) { return C_Initialize(args); };
    calls.finalize = [](void *args) { return C_Finalize(args); };
    calls.availableTokens = [] { return C_GetAvailableTokensCount(); };
    calls.publicTokenData = [](CK_ULONG slot, UserContainer **out) { return C_GetPublicTokenData(slot, out); };
    calls.openSession = [](CK_SLOT_ID slot, CK_FLAGS flags, void *app, CK_NOTIFY notify, CK_SESSION_HANDLE *out) {
        return C_OpenSession(slot, flags, app, notify, out);
    };
    calls.setTokenPassword = [](CK_ULONG slot, const char *code, CK_ULONG length) {
        return C_SetTokenPassword(slot, code, length);
    };
    calls.login = [](CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR code, CK_ULONG length) {
        return C_Login(s, user, code, length);
    };
    calls.importCertAndKey = [](CK_ULONG slot, vexlor_octet_string label, vexlor_octet_string cert,
                                vexlor_private_key_crt key) { return C_ImportCertAndKey(slot, label, cert, key); };
    calls.removeContainerByID = [](CK_ULONG slot, unsigned char *id, CK_ULONG length) {
        return C_RemoveContainerByID(slot, id, length);
    };
    calls.logout = [](CK_SESSION_HANDLE s) { return C_Logout(s); };
    calls.closeSession = [](CK_SESSION_HANDLE s) { return C_CloseSession(s); };
    calls.keyStatus = [] { return TokenStatus::getStatusFromToken(); };
    calls.sleep = MySleep;
    return calls;
}

// An empty code gives an empty buffer, not a null pointer. The shared pointer lets a queued signal
// pass the code on without copying its bytes.
CryptokiAccessCode makeAccessCode(const QString &code)
{
    QByteArray utf8 = code.toUtf8();
    auto bytes = std::make_shared<halvane::SecretBytes>(utf8.begin(), utf8.end());
    // The temporary UTF-8 copy is ours: wipe it before it goes.
    if (!utf8.isEmpty())
        explicit_bzero(utf8.data(), static_cast<size_t>(utf8.size()));
    return bytes;
}

// These deleters free the request's key and certificate once the request's owned pointers let go
// of them.
void CryptokiImportRequest::KeyFree::operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }

void CryptokiImportRequest::CertFree::operator()(X509 *cert) const { X509_free(cert); }

// ---- the worker's object

CryptokiInterface::CryptokiInterface(CryptokiCalls calls, QObject *parent) : QObject(parent), calls_(std::move(calls))
{}

// The module is finalised only if initializeModule ran. The worker is deleted in run(), so this
// happens in the worker's thread.
CryptokiInterface::~CryptokiInterface()
{
    if (!initialized_)
        return;
    trace(QStringLiteral("call C_Finalize"));
    calls_.finalize(nullptr);
    trace(QStringLiteral("call C_Finalize END"));
}

// Runs at most once. The flag is set whatever initialize returns, so the destructor always
// finalises after a call.
void CryptokiInterface::initializeModule()
{
    if (initialized_)
        return;
    trace(QStringLiteral("call C_Initialize"));
    calls_.initialize(nullptr);
    trace(QStringLiteral("call C_Initialize END"));
    initialized_ = true;
}

// Polls the module's token count through waitForTokenCount, using the table's sleep.
// slotGetCertificates treats a result of 0 as no token.
long CryptokiInterface::whaitForToken(int timeoutMs)
{
    return static_cast<long>(waitForTokenCount(
        timeoutMs, [this] { return static_cast<unsigned long>(calls_.availableTokens()); },
        [this](int ms) { calls_.sleep(ms); }));
}

// Every path emits exactly one result, which clears requestInProgress on the GUI side. The first
// value of cannotGetCertificates tells where the request stopped: 1 for the key status, 2 for no
// token in time, 3 for the public-data call, and 4 for an empty list.
void CryptokiInterface::slotGetCertificates()
{
    trace(QStringLiteral("Cryptoki interface: get certificates"));
    const int status = calls_.keyStatus();
    if (status != 7) {
        trace(QStringLiteral("Cryptoki interface: incorrect token status %1").arg(status));
        emit cannotGetCertificates(1, status);
        return;
    }
    const long count = whaitForToken(kKeyWaitMs);
    trace(QStringLiteral("Cryptoki interface: %1 token available").arg(count));
    if (count == 0) {
        emit cannotGetCertificates(2, 7);
        return;
    }
    UserContainer *container = nullptr;
    const CK_RV rv = calls_.publicTokenData(kSlotIndex, &container);
    trace(QStringLiteral("Cryptoki interface: get public data result %1").arg(rv));
    if (rv != CKR_OK || !container) {
        trace(QStringLiteral("Cryptoki interface: vexlor-cryptoki error, cannot get public token data, code = %1")
                  .arg(rv));
        // A null container after a successful call is reported as CKR_GENERAL_ERROR, so the code
        // sent back never reads as success.
        emit cannotGetCertificates(3, static_cast<int>(rv != CKR_OK ? rv : CKR_GENERAL_ERROR));
        return;
    }
    const QList<CryptokiStorageItem> list = itemsOf(container);
    trace(QStringLiteral("Cryptoki interface: found %1 certificates").arg(list.size()));
    if (list.isEmpty())
        emit cannotGetCertificates(4, 0);
    else
        emit certificates(list);
}

// Works in two stages: the token password is set first, then the login call is made. passwordStage
// stays true only when setting the password fails. loginTried is true once the login call has been
// made, even if it failed, so the caller knows to log out.
CK_RV CryptokiInterface::logIn(CK_SESSION_HANDLE session, const halvane::SecretBytes &code, bool *loginTried,
                               bool *passwordStage)
{
    *loginTried = false;
    *passwordStage = true;
    // An empty code still passes a non-null pointer, with a length of 0.
    const char *bytes = code.empty() ? "" : reinterpret_cast<const char *>(code.data());
    CK_RV rv = calls_.setTokenPassword(kSlotIndex, bytes, code.size());
    if (rv != CKR_OK)
        return rv;
    *passwordStage = false;
    *loginTried = true;
    // The module reads the code; the buffer stays ours and is wiped with it.
    halvane::SecretBytes copy(code);
    // The login call gets a pointer it may write through, so it receives a private copy rather
    // than the caller's const buffer.
    rv = calls_.login(session, CKU_USER, copy.empty() ? nullptr : copy.data(), copy.size());
    trace(QStringLiteral("C_Login result %1").arg(rv));
    return rv;
}

void CryptokiInterface::removeCertificate(const QByteArray &pkcs11id, CryptokiAccessCode tokenpassword)
{
    trace(QStringLiteral("CryptokiInterface::removeCertificate"));
    CK_SESSION_HANDLE session = 0;
    calls_.openSession(kSlotId, 0, nullptr, nullptr, &session);
    trace(QStringLiteral("Loging into token"));
    // Stands in as the empty code when the request carries none, so logIn always receives a
    // reference.
    static const halvane::SecretBytes none;
    bool loginTried = false, passwordStage = false;
    CK_RV rv = logIn(session, tokenpassword ? *tokenpassword : none, &loginTried, &passwordStage);
    // This call's hold on the access code is dropped as soon as the login attempt is over.
    tokenpassword.reset();
    // A failure while setting the password is shown as a password error. A failure of the login
    // itself shows only the module's text.
    if (rv != CKR_OK && passwordStage) {
        const QString text = tr("Password error %1").arg(CryptokiErrorString(rv));
        trace(text);
        emit error(text, 2);
    } else if (rv != CKR_OK) {
        trace(tr("Cannot login to token. %1").arg(CryptokiErrorString(rv)));
        emit error(CryptokiErrorString(rv), 2);
    } else {
        // A copy, because the module takes a non-const pointer and the argument is const.
        QByteArray id = pkcs11id;
        rv = calls_.removeContainerByID(kSlotIndex, reinterpret_cast<unsigned char *>(id.data()),
                                        static_cast<CK_ULONG>(id.size()));
        if (rv != CKR_OK) {
            const QString text = tr("Cannot delete certificate. %1").arg(CryptokiErrorString(rv));
            trace(text);
            emit error(text, 2);
        } else {
            trace(QStringLiteral("Certificate deleted successfully"));
        }
    }
    // A logout is made only after a login attempt; the session is closed on every path.
    if (loginTried)
        calls_.logout(session);
    calls_.closeSession(session);
}

// ---- the GUI thread's object

CryptokiStorage::CryptokiStorage(QObject *parent) : CryptokiStorage(parent, CryptokiCalls::module()) {}

CryptokiStorage::CryptokiStorage(QObject *parent, CryptokiCalls calls) : QThread(parent)
{
    registerTypes();
    requestInProgress = false;
    // The worker's object is made here and moved to the worker before it
    // starts, so the connections exist before the first request can be
    // emitted; the module is initialised by the worker's first queued call.
    interface_ = new CryptokiInterface(std::move(calls));
    // This QThread object stays in the creating thread; only the worker object lives in the new
    // thread.
    interface_->moveToThread(this);
    connect(interface_, &CryptokiInterface::certificates, this, &CryptokiStorage::slotCertificates);
    connect(interface_, &CryptokiInterface::noTokenFound, this, &CryptokiStorage::slotNoTokenFound);
    connect(interface_, &CryptokiInterface::cannotGetCertificates, this, &CryptokiStorage::slotCannotGetCertificates);
    connect(interface_, &CryptokiInterface::error, this, &CryptokiStorage::slotError);
    connect(this, &CryptokiStorage::getCertificates, interface_, &CryptokiInterface::slotGetCertificates);
    connect(this, &CryptokiStorage::importCertificate, interface_, &CryptokiInterface::importCertificateAndKeys);
    connect(this, &CryptokiStorage::delCertificate, interface_, &CryptokiInterface::removeCertificate);
    connect(interface_, &CryptokiInterface::importFinished, this, &CryptokiStorage::slotImportFinished);
    // The call is queued, so it runs first in the worker's loop once start() begins it, ahead of
    // any request emitted later.
    QMetaObject::invokeMethod(interface_, &CryptokiInterface::initializeModule, Qt::QueuedConnection);
    start();
}

CryptokiStorage::~CryptokiStorage()
{
    // The requests already made run to their end before the module is
    // finalised; no result reaches this object afterwards (the results
    // still posted to it go with it).
    if (isRunning()) {
        // The end is queued behind the requests already posted to the worker:
        // a quit() from here would end its event loop after the request it
        // is running, and one posted after that began would be lost.
        QMetaObject::invokeMethod(
            interface_, [this] { quit(); }, Qt::QueuedConnection);
        // Returns once run() has deleted the worker and called OPENSSL_thread_stop.
        wait();
    } else if (interface_) {
        // The worker never ran: nothing was initialised.
        delete interface_;
        interface_ = nullptr;
    }
}

void CryptokiStorage::run()
{
    exec();
    // Finalises the module in this thread.
    delete interface_;
    interface_ = nullptr;
    // The crypto library keeps state for every thread that used it (the
    // certificates listed here were parsed in this thread) and would free
    // it only when the thread itself ends. wait() in the destructor returns
    // before that, so a program that exits right after the store goes has
    // the library's exit clean-up race that release: a leak or a double
    // free. The state is freed here, while the store still waits for us.
    OPENSSL_thread_stop();
}

// The code is turned into a shared buffer here, before it leaves the GUI thread.
void CryptokiStorage::removeCertificate(const QByteArray &pkcs11Id, QString accessCode)
{
    emit delCertificate(pkcs11Id, makeAccessCode(accessCode));
}

// Takes ownership of key and cert. Both are freed with the request, after the worker has finished
// with it or when it is refused.
void CryptokiStorage::addCertificate(EVP_PKEY *key, X509 *cert, QString accessCode, QString friendlyName)
{
    auto request = std::make_shared<CryptokiImportRequest>();
    request->key.reset(key);
    request->certificate.reset(cert);
    request->accessCode = makeAccessCode(accessCode);
    request->friendlyName = friendlyName;
    emit importCertificate(request);
}

void CryptokiStorage::slotCertificates(QList<CryptokiStorageItem> certs)
{
    // Each result and error slot clears the flag; the import-finished slot does not.
    requestInProgress = false;
    emit certificates(certs);
}

void CryptokiStorage::slotNoTokenFound()
{
    requestInProgress = false;
    emit noTokenFound();
}

void CryptokiStorage::slotCannotGetCertificates(int code, int tokenStatus)
{
    requestInProgress = false;
    emit cannotGetCertificates(code, tokenStatus);
}

void CryptokiStorage::slotError(QString message, int index)
{
    requestInProgress = false;
    emit error(message, index);
}

void CryptokiStorage::slotImportFinished() { emit importFinished(); }

// Returns the certificate's extended key usages joined by ';'. Each usage is its known name or its
// dotted number. Undecodable DER gives "Invalid certificate", and a certificate without the
// extension gives an empty string.
QString CryptokiStorage::getEKU(const QByteArray &certDer)
{
    trace(QStringLiteral("getEKU"));
    const auto *cursor = reinterpret_cast<const unsigned char *>(certDer.constData());
    X509 *cert = d2i_X509(nullptr, &cursor, certDer.size());
    if (!cert)
        return tr("Invalid certificate");
    int critical = 0;
    auto *usage = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr));
    // The decoded extension is a separate object from the certificate, so the certificate can be
    // freed before the loop.
    X509_free(cert);
    // A certificate without the extension is not restricted: no text.
    if (!usage)
        return QString();
    QString result;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
        char text[255];
        const int length = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usage, i), 0);
        // An object that cannot be written out is skipped. A text longer than the buffer is cut to
        // fit.
        if (length < 0)
            continue;
        if (!result.isEmpty())
            result += QLatin1Char(';');
        result += QString::fromUtf8(text);
    }
    sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free);
    return result;
}
