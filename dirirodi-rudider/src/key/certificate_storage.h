// The certificate store: the certificates and RSA key pairs on the key, as
// the PKCS#11 module holds them, listed and deleted from a worker thread;
// and the import of a PKCS#12 identity (certificate with its RSA key) onto
// the key.
//
//   CryptokiStorage store(window);            // GUI thread; starts the worker
//   emit store.getCertificates();             // -> certificates / cannotGetCertificates
//   store.removeCertificate(pkcs11Id, code);  // -> error on failure only
//   store.addCertificate(key, cert, code, friendlyName);  // -> importFinished (+ error)
//
// Every module call happens in the worker thread. Access codes and the
// private key's parts cross to the worker in buffers that are wiped when the
// request is over.
#ifndef DASHBOARD_CERTIFICATE_STORAGE_H
#define DASHBOARD_CERTIFICATE_STORAGE_H

#include <functional>
#include <memory>

#include <openssl/types.h>

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QThread>

#include "platform/secret_bytes.h"
#include "vexlor-cryptoki.h"

class QWidget;

// One element of the key's public container.
class CryptokiStorageItem {
public:
    int id = 0;
    QByteArray pkcs11Id;
    bool isDefault = false;
    QString label;
    QSslCertificate certificate;
    // 1 certificate, 2 RSA key pair without certificate, -1 unusable
    // element (empty DER or modulus); any other choice keeps its number.
    int type = 0;
    QByteArray modulus;
    QByteArray exponent;

    // Significant bits of the modulus (type 2 only, else 0).
    int RSALength() const;
    QString typeName() const;
};
Q_DECLARE_METATYPE(CryptokiStorageItem)
Q_DECLARE_METATYPE(QList<CryptokiStorageItem>)

// The user text for a module result value.
QString CryptokiErrorString(unsigned long rv);

// The module as the store calls it, with the key-status read and the wait
// between polls; CryptokiCalls::module() is the real module. Tests put a
// module of their own in its place.
struct CryptokiCalls {
    std::function<CK_RV(void *)> initialize;
    std::function<CK_RV(void *)> finalize;
    std::function<CK_ULONG()> availableTokens;
    std::function<CK_RV(CK_ULONG, UserContainer **)> publicTokenData;
    std::function<CK_RV(CK_SLOT_ID, CK_FLAGS, void *, CK_NOTIFY, CK_SESSION_HANDLE *)> openSession;
    std::function<CK_RV(CK_ULONG, const char *, CK_ULONG)> setTokenPassword;
    std::function<CK_RV(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)> login;
    std::function<CK_RV(CK_ULONG, vexlor_octet_string, vexlor_octet_string, vexlor_private_key_crt)> importCertAndKey;
    std::function<CK_RV(CK_ULONG, unsigned char *, CK_ULONG)> removeContainerByID;
    std::function<CK_RV(CK_SESSION_HANDLE)> logout;
    std::function<CK_RV(CK_SESSION_HANDLE)> closeSession;
    // The token status of the first key in a PC/SC reader, 0 without one.
    std::function<int()> keyStatus;
    std::function<void(int milliseconds)> sleep;

    static CryptokiCalls module();
};

// An access code as UTF-8 bytes, wiped when the last holder lets go.
using CryptokiAccessCode = std::shared_ptr<const halvane::SecretBytes>;
CryptokiAccessCode makeAccessCode(const QString &code);

// What one import hands to the worker: the worker owns key and certificate
// from then on, and they are freed with the request whatever becomes of it.
struct CryptokiImportRequest {
    struct KeyFree {
        void operator()(EVP_PKEY *key) const;
    };
    struct CertFree {
        void operator()(X509 *cert) const;
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertFree> certificate;
    CryptokiAccessCode accessCode;
    QString friendlyName;
};
using CryptokiImport = std::shared_ptr<CryptokiImportRequest>;
Q_DECLARE_METATYPE(CryptokiAccessCode)
Q_DECLARE_METATYPE(CryptokiImport)

// Lives in the worker thread and makes every module call.
class CryptokiInterface : public QObject {
    Q_OBJECT
public:
    explicit CryptokiInterface(CryptokiCalls calls, QObject *parent = nullptr);
    ~CryptokiInterface() override;

    // Reads a PKCS#12 file (GUI thread): asks for the file's password only
    // when the file does not open without one. True when key and
    // certificate were read; errorText empty when the user gave no password.
    static bool readP12(const QString &path, EVP_PKEY **key, X509 **cert, QString *friendlyName, QWidget *parent,
                        QString *errorText);
    // The question readP12 asks for the file's password; replaceable so a
    // caller without a screen can answer it. Returns false when cancelled.
    static std::function<bool(QWidget *parent, QString *password)> &filePasswordQuestion();

    // Waits up to timeoutMs for the module to report a key; the count.
    long whaitForToken(int timeoutMs);
    bool certExist(const char *der, int length);

signals:
    void certificates(QList<CryptokiStorageItem> certs);
    void noTokenFound();
    void importFinished();
    void error(QString message, int index);
    void cannotGetCertificates(int code, int tokenStatus);

public slots:
    // Initialises the module; the worker's first queued call.
    void initializeModule();
    void slotGetCertificates();
    void importCertificateAndKeys(CryptokiImport request);
    void removeCertificate(const QByteArray &pkcs11id, CryptokiAccessCode tokenpassword);

private:
    // C_SetTokenPassword and C_Login with the code; 0 or the failing result,
    // *loginTried when C_Login was called.
    CK_RV logIn(CK_SESSION_HANDLE session, const halvane::SecretBytes &code, bool *loginTried, bool *passwordStage);

    CryptokiCalls calls_;
    bool initialized_ = false;
};

// The GUI thread's face of the store: owns the worker thread.
class CryptokiStorage : public QThread {
    Q_OBJECT
public:
    explicit CryptokiStorage(QObject *parent = nullptr);
    CryptokiStorage(QObject *parent, CryptokiCalls calls);
    ~CryptokiStorage() override;

    bool requestInProgress = false;

    void removeCertificate(const QByteArray &pkcs11Id, QString accessCode);
    // Takes ownership of key and cert (also when the key is refused).
    void addCertificate(EVP_PKEY *key, X509 *cert, QString accessCode, QString friendlyName);

    // The extended key usage of a DER certificate as text ("" without the
    // extension, "Invalid certificate" when it does not decode).
    static QString getEKU(const QByteArray &certDer);
    // Asks for the key's access code; true when the user confirmed.
    static bool askTokenPassword(QWidget *parent, QString *accessCode);

signals:
    void getCertificates();
    void certificates(QList<CryptokiStorageItem> certs);
    void noTokenFound();
    void importFinished();
    void error(QString message, int index);
    void importCertificate(CryptokiImport request);
    void delCertificate(const QByteArray &pkcs11id, CryptokiAccessCode tokenpassword);
    void cannotGetCertificates(int code, int tokenStatus);

public slots:
    void slotCertificates(QList<CryptokiStorageItem> certs);
    void slotNoTokenFound();
    void slotCannotGetCertificates(int code, int tokenStatus);
    void slotError(QString message, int index);
    void slotImportFinished();

protected:
    void run() override;

private:
    CryptokiInterface *interface_ = nullptr;
};

#endif
