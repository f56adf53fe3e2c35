// The certificate store and the import over a module of the test's own:
// what the store makes of each module answer, the texts it shows, the calls
// it makes in which order, and the PKCS#12 files it reads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QApplication>
#include <QInputDialog>
#include <QTimer>
#include <QWidget>

#include "halvane/blocked_thread.h"
#include "halvane/wait.h"
#include "key/certificate_storage.h"
#include "key/keywatch.h"
#include "store_recorder.h"
#include "support.h"

extern "C" {
#include "StorageContainer.h"
#include "UserContainer.h"
}

using dashboard::test::app;
using dashboard::test::readFile;
using dashboard::test::waitFor;

namespace {

// Joins the directory named by P12_FIXTURES with the file name; the file need not exist, and the
// missing.p12 case depends on that.
std::string fixture(const std::string &name) { return std::string(P12_FIXTURES) + "/" + name; }

// A module of the test's own: answers set by the test, every call recorded
// (from the worker thread) in order.
class FakeModule {
public:
    // One entry on the fake key. choice decides which union member setElements fills: x509pair
    // takes der, rsaPair takes modulus and exponent, and any other value leaves the entry's data
    // empty. label is used only when hasLabel is set.
    struct Element {
        long id = 0;
        std::string pkcsId;
        int choice = StorageItem_PR_x509pair;
        std::string der, modulus, exponent;
        bool isDefault = false;
        bool hasLabel = false;
        std::string label;
    };

    // Answer of C_GetAvailableTokensCount. The list test also stores CKR_CRYPTOKI_NOT_INITIALIZED
    // here, because the same field carries both counts and error codes.
    CK_ULONG tokens = 1;
    CK_RV publicRv = CKR_OK;
    CK_RV passwordRv = CKR_OK;
    CK_RV loginRv = CKR_OK;
    CK_RV importRv = CKR_OK;
    CK_RV removeRv = CKR_OK;
    // Value the status call returns. The list cases reach the module only with 7; with 0 or 3 the
    // store's log holds nothing but the status call.
    int status = 7;
    // While set, C_Login waits (a log-in that takes as long as the test wants).
    std::atomic<bool> holdLogin{false};

    // Builds the ASN.1 view the store reads. Buffers point into elements_ and labels_, storage_
    // entries are reached through pointers_, and container_ points at pointers_. Every call
    // rebuilds all four, and the copy of the elements must stay unmodified until the next call.
    void setElements(const std::vector<Element> &elements)
    {
        elements_ = elements;
        // Both vectors are sized before the loop, so the addresses taken inside it don't move
        // while later entries are filled.
        storage_.assign(elements_.size(), StorageContainer_t{});
        labels_.assign(elements_.size(), OCTET_STRING_t{});
        pointers_.clear();
        for (size_t i = 0; i < elements_.size(); ++i) {
            Element &e = elements_[i];
            StorageContainer_t &s = storage_[i];
            s.id = e.id;
            s.pkcsID = octets(e.pkcsId);
            s.data.present = static_cast<StorageItem_PR>(e.choice);
            if (e.choice == StorageItem_PR_x509pair)
                s.data.choice.x509pair.certDer = octets(e.der);
            if (e.choice == StorageItem_PR_rsaPair) {
                s.data.choice.rsaPair.m = octets(e.modulus);
                s.data.choice.rsaPair.e = octets(e.exponent);
            }
            // isDefault is an optional NULL field: pointing at null_ means default, and a null
            // pointer means not default.
            s.isDefault = e.isDefault ? &null_ : nullptr;
            // With hasLabel false the label pointer stays null, whatever text the element's label
            // holds.
            if (e.hasLabel) {
                labels_[i] = octets(e.label);
                s.label = &labels_[i];
            }
            pointers_.push_back(&s);
        }
        container_ = UserContainer_t{};
        // data() is taken only after every push_back, so a reallocation during the loop cannot
        // leave the container pointing at freed memory.
        container_.data.list.array = pointers_.data();
        container_.data.list.count = static_cast<int>(pointers_.size());
    }

    // Returns a copy taken under the lock, because the store's worker thread appends while the
    // test reads.
    std::vector<std::string> log() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Exact-match count over a snapshot, so names with a suffix, such as the removal entry, are
    // counted only with their id bytes.
    size_t count(const std::string &name) const
    {
        size_t n = 0;
        for (const std::string &c : log())
            n += c == name;
        return n;
    }
    std::string lastCode() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return code_;
    }
    // What the module received in C_ImportCertAndKey.
    std::string importedLabel, importedDer;
    std::vector<std::string> importedParts;

    // Every callback captures this, so the module must outlive any store built with them.
    CryptokiCalls calls()
    {
        CryptokiCalls c;
        // The comma operator records the call first, then yields the result.
        c.initialize = [this](void *) { return note("C_Initialize"), CK_RV(CKR_OK); };
        c.finalize = [this](void *) { return note("C_Finalize"), CK_RV(CKR_OK); };
        c.availableTokens = [this] { return note("C_GetAvailableTokensCount"), tokens; };
        c.publicTokenData = [this](CK_ULONG slot, UserContainer **out) {
            note("C_GetPublicTokenData");
            // The fake requires public data to be read from slot 0 and the session to be opened on
            // slot 1 (below). A store that swaps them fails these expectations.
            EXPECT_EQ(slot, 0u);
            *out = publicRv == CKR_OK ? &container_ : nullptr;
            return publicRv;
        };
        c.openSession = [this](CK_SLOT_ID slot, CK_FLAGS, void *, CK_NOTIFY, CK_SESSION_HANDLE *s) {
            note("C_OpenSession");
            EXPECT_EQ(slot, 1u);
            *s = 42;
            return CK_RV(CKR_OK);
        };
        c.setTokenPassword = [this](CK_ULONG, const char *code, CK_ULONG length) {
            note("C_SetTokenPassword");
            std::lock_guard<std::mutex> lock(mutex_);
            // Kept under the lock so C_Login, possibly on another thread, can check that it
            // receives the very code the store set just before.
            code_.assign(code, length);
            return passwordRv;
        };
        c.login = [this](CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR code, CK_ULONG length) {
            note("C_Login");
            EXPECT_EQ(s, 42u);
            EXPECT_EQ(user, CKU_USER);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(code), length), lastCode());
            // While holdLogin stays set, waits at most 2000 × 5 ms, which is 10 s, then returns
            // loginRv anyway.
            for (int i = 0; holdLogin && i < 2000; ++i)
                QThread::msleep(5);
            return loginRv;
        };
        c.importCertAndKey = [this](CK_ULONG, vexlor_octet_string label, vexlor_octet_string cert,
                                    vexlor_private_key_crt key) {
            note("C_ImportCertAndKey");
            auto text = [](const vexlor_octet_string &o) {
                return std::string(reinterpret_cast<const char *>(o.data), o.len);
            };
            importedLabel = text(label);
            importedDer = text(cert);
            importedParts = {text(key.n),  text(key.e),  text(key.p),   text(key.q),
                             text(key.dP), text(key.dQ), text(key.qInv)};
            return importRv;
        };
        c.removeContainerByID = [this](CK_ULONG, unsigned char *id, CK_ULONG length) {
            // The id bytes are appended by length, so ids that contain NUL bytes reach the log
            // whole.
            note("C_RemoveContainerByID:" + std::string(reinterpret_cast<char *>(id), length));
            return removeRv;
        };
        c.logout = [this](CK_SESSION_HANDLE) { return note("C_Logout"), CK_RV(CKR_OK); };
        c.closeSession = [this](CK_SESSION_HANDLE) { return note("C_CloseSession"), CK_RV(CKR_OK); };
        c.keyStatus = [this] { return note("status"), status; };
        // Records the requested delay instead of sleeping, so retry loops cost no time and their
        // count shows in the log.
        c.sleep = [this](int ms) { note("sleep " + std::to_string(ms)); };
        return c;
    }

private:
    // The buffer borrows the string's own storage; an empty string gives a null buffer of size 0.
    static OCTET_STRING_t octets(std::string &s)
    {
        OCTET_STRING_t o{};
        o.buf = s.empty() ? nullptr : reinterpret_cast<uint8_t *>(s.data());
        o.size = static_cast<int>(s.size());
        return o;
    }
    void note(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }

    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::string code_;
    std::vector<Element> elements_;
    std::vector<StorageContainer_t> storage_;
    std::vector<OCTET_STRING_t> labels_;
    std::vector<StorageContainer_t *> pointers_;
    // Target of every present isDefault pointer.
    NULL_t null_ = 0;
    UserContainer_t container_{};
};

using Recorder = dashboard::test::StoreRecorder;

// Drops every C_Initialize entry, so expected call sequences don't depend on whether or when the
// store starts the module.
std::vector<std::string> withoutStart(const std::vector<std::string> &calls)
{
    std::vector<std::string> out;
    for (const std::string &c : calls)
        if (c != "C_Initialize")
            out.push_back(c);
    return out;
}

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A self-signed certificate for the key, valid from now+from to now+to
// seconds.
Cert makeCert(EVP_PKEY *key, long from, long to, const char *organization = "Halvane Test")
{
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(organization), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

std::string derOf(X509 *cert)
{
    unsigned char *buffer = nullptr;
    // With a null buffer, i2d_X509 allocates one itself and returns its length; the buffer is
    // copied out and then freed.
    const int length = i2d_X509(cert, &buffer);
    std::string der(reinterpret_cast<char *>(buffer), static_cast<size_t>(length));
    OPENSSL_free(buffer);
    return der;
}

std::string part(EVP_PKEY *key, const char *name)
{
    BIGNUM *value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    // BN_bn2bin writes the minimal big-endian form without leading zero bytes, so the part lengths
    // follow the actual values.
    std::string bytes(static_cast<size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char *>(bytes.data()));
    BN_clear_free(value);
    return bytes;
}

// One key for all cases (made once: key generation is slow under the
// sanitizers).
Key rsaKey()
{
    // Created once and held by the static owner for the whole process. Each call takes another
    // reference, so every caller may free or release its own Key independently.
    static Key shared(EVP_RSA_gen(1024));
    EVP_PKEY_up_ref(shared.get());
    return Key(shared.get());
}

}  // namespace

TEST(CertificateStoreTest, ItemSizesNamesAndModuleTexts)
{
    // RSALength counts bits from the first nonzero byte. 00010001 gives 0x010001, which is 17
    // bits; 0080 plus 255 bytes gives 8 + 255 × 8 = 2048. All zeros, an empty modulus, or any type
    // other than 2 gives 0.
    struct {
        int type;
        QByteArray modulus;
        int bits;
    } sizes[] = {
        {2, QByteArray::fromHex("00010001"), 17},
        {2, QByteArray::fromHex("ff"), 8},
        {2, QByteArray::fromHex("0080") + QByteArray(255, '\x11'), 2048},
        {2, QByteArray::fromHex("000000"), 0},
        {2, QByteArray(), 0},
        {1, QByteArray::fromHex("ff"), 0},
    };
    for (const auto &c : sizes) {
        CryptokiStorageItem item;
        item.type = c.type;
        item.modulus = c.modulus;
        EXPECT_EQ(item.RSALength(), c.bits) << c.modulus.toHex().toStdString();
    }
    CryptokiStorageItem item;
    item.type = 2;
    EXPECT_EQ(item.typeName(), "RSA keypair");
    // Every type other than 2 is named a certificate, including −1 and 0.
    for (int type : {1, -1, 0}) {
        item.type = type;
        EXPECT_EQ(item.typeName(), "certificate") << type;
    }

    // Codes without a text of their own get this sentence plus the code in uppercase hex without a
    // prefix: 0x2B gives 2B, and 0 gives 0.
    const QString general = "Your Tessivo does not appear to be responding correctly. Try removing and reinserting "
                            "the Tessivo. Contact support if the issue continues. Error code ";
    struct {
        unsigned long rv;
        QString text;
    } texts[] = {
        {0x30, "Internal Key error"},
        {0x82, "Object not found on key"},
        {0xA1, "Incorrect access code"},
        {0xA4, "Key blocked"},
        {0xE1, "Your Tessivo is needed to display your certificates. Insert your Tessivo."},
        {0x80000000UL, "The authentication server is not responding."},
        {0x80000001UL, "Key was disabled by user"},
        {0x190, general + "190"},
        {0x2B, general + "2B"},
        {0, general + "0"},
        {0x80000002UL, general + "80000002"},
    };
    for (const auto &c : texts)
        EXPECT_EQ(CryptokiErrorString(c.rv), c.text) << std::hex << c.rv;
}

TEST(CertificateStoreTest, ExtendedKeyUsageText)
{
    app();
    const std::string withUsage = readFile(fixture("rsa.der"));
    const std::string without = readFile(fixture("plain.der"));
    ASSERT_FALSE(withUsage.empty());
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(CryptokiStorage::getEKU(QByteArray::fromStdString(withUsage)),
              "TLS Web Client Authentication;E-mail Protection");
    // No extension: the certificate is not limited to purposes, no text.
    EXPECT_EQ(CryptokiStorage::getEKU(QByteArray::fromStdString(without)), "");
    // Text that isn't DER, and DER cut off after 100 bytes, give the same answer.
    EXPECT_EQ(CryptokiStorage::getEKU(QByteArray("not a certificate")), "Invalid certificate");
    EXPECT_EQ(CryptokiStorage::getEKU(QByteArray::fromStdString(withUsage.substr(0, 100))), "Invalid certificate");
}

TEST(CertificateStoreTest, ListOutcomesFromTheModule)
{
    app();
    const std::string valid = readFile(fixture("rsa.der"));
    Key key = rsaKey();
    const std::string expired = derOf(makeCert(key.get(), -7200, -3600).get());
    using E = FakeModule::Element;

    struct Case {
        const char *name;
        int status;
        CK_ULONG tokens;
        CK_RV publicRv;
        std::vector<E> elements;
        std::string event;
        size_t tokenQueries;
    } cases[] = {
        {"key not active", 3, 1, CKR_OK, {}, "cannot 1 3", 0},
        {"no key", 0, 1, CKR_OK, {}, "cannot 1 0", 0},
        {"module never sees the key", 7, 0, CKR_OK, {}, "cannot 2 7", 41},
        // a module that is not initialised will not see a key by waiting
        {"module not initialised", 7, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OK, {}, "cannot 2 7", 1},
        {"container unreadable", 7, 1, 0x30, {}, "cannot 3 48", 1},
        {"empty container", 7, 1, CKR_OK, {}, "cannot 4 0", 1},
        {"empty certificate", 7, 1, CKR_OK, {E{3, "id", 1, "", "", "", false, false, ""}}, "certificates 1", 1},
        {"all kinds",
         7,
         1,
         CKR_OK,
         {E{1, "\x01\x02", 1, valid, "", "", true, true, std::string("Mein Schlüssel\0rest", 20)},
          E{2, "\x03", 1, expired, "", "", false, false, ""},
          E{3, "\x04", 2, "", std::string("\x00\x01\x00\x01", 4), "\x03", false, true, "pair"},
          E{4, "\x05", 2, "", "", "\x03", false, false, ""}, E{5, "\x06", 0, "", "", "", false, false, ""}},
         "certificates 5",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module;
        module.status = c.status;
        module.tokens = c.tokens;
        module.publicRv = c.publicRv;
        module.setElements(c.elements);
        CryptokiStorage store(nullptr, module.calls());
        Recorder seen(store);
        // Set before the request and expected cleared afterwards, so each outcome must reset the
        // flag.
        store.requestInProgress = true;
        emit store.getCertificates();
        ASSERT_TRUE(seen.waitForEvents(1));
        EXPECT_EQ(seen.events, std::vector<std::string>{c.event});
        EXPECT_FALSE(store.requestInProgress);
        EXPECT_EQ(module.count("C_GetAvailableTokensCount"), c.tokenQueries);
        EXPECT_EQ(module.count("sleep 500"), c.tokenQueries == 41 ? 40u : 0u);
        if (c.status != 7) {
            EXPECT_EQ(withoutStart(module.log()), std::vector<std::string>{"status"});
        }
        // Only the empty-certificate case has exactly one element; its DER-less entry becomes type
        // −1.
        if (c.elements.size() == 1) {
            EXPECT_EQ(seen.items.value(0).type, -1);
        }
    }

    // What each element of the last case became.
    FakeModule module;
    // Runs the last case again with the default status 7 and one token, to inspect the items
    // themselves.
    module.setElements(cases[7].elements);
    CryptokiStorage store(nullptr, module.calls());
    Recorder seen(store);
    emit store.getCertificates();
    ASSERT_TRUE(seen.waitForEvents(1));
    ASSERT_EQ(seen.items.size(), 5);
    const CryptokiStorageItem &cert = seen.items[0];
    EXPECT_EQ(cert.type, 1);
    EXPECT_EQ(cert.id, 1);
    EXPECT_EQ(cert.pkcs11Id, QByteArray("\x01\x02"));
    EXPECT_TRUE(cert.isDefault);
    EXPECT_EQ(cert.label, QString::fromUtf8("Mein Schlüssel"));
    EXPECT_EQ(cert.certificate.toDer().toStdString(), valid);
    // An expired certificate is still listed as a certificate.
    EXPECT_EQ(seen.items[1].type, 1);
    EXPECT_FALSE(seen.items[1].certificate.isNull());
    EXPECT_FALSE(seen.items[1].isDefault);
    EXPECT_TRUE(seen.items[1].label.isEmpty());
    const CryptokiStorageItem &pair = seen.items[2];
    EXPECT_EQ(pair.type, 2);
    EXPECT_EQ(pair.RSALength(), 17);
    EXPECT_EQ(pair.exponent, QByteArray("\x03"));
    EXPECT_EQ(pair.label, "pair");
    EXPECT_TRUE(pair.certificate.isNull());
    EXPECT_EQ(seen.items[3].type, -1);
    EXPECT_EQ(seen.items[4].type, 0);
}

TEST(CertificateStoreTest, DeleteLogsInAndReportsFailures)
{
    app();
    // The non-ASCII characters make the UTF-8 check below meaningful.
    const QString code = QString::fromUtf8("Zugang-Ä7");
    struct Case {
        const char *name;
        CK_RV passwordRv, loginRv, removeRv;
        std::vector<std::string> events;
        std::vector<std::string> calls;
    } cases[] = {
        {"deleted",
         CKR_OK,
         CKR_OK,
         CKR_OK,
         {},
         {"C_OpenSession", "C_SetTokenPassword", "C_Login", "C_RemoveContainerByID:\xAB\x00\x01", "C_Logout",
          "C_CloseSession"}},
        {"code refused",
         CKR_HOST_MEMORY,
         CKR_OK,
         CKR_OK,
         {"error 2 Password error " + CryptokiErrorString(CKR_HOST_MEMORY).toStdString()},
         {"C_OpenSession", "C_SetTokenPassword", "C_CloseSession"}},
        {"wrong code",
         CKR_OK,
         0xA1,
         CKR_OK,
         {"error 2 Incorrect access code"},
         {"C_OpenSession", "C_SetTokenPassword", "C_Login", "C_Logout", "C_CloseSession"}},
        {"no such entry",
         CKR_OK,
         CKR_OK,
         0x82,
         {"error 2 Cannot delete certificate. Object not found on key"},
         {"C_OpenSession", "C_SetTokenPassword", "C_Login", "C_RemoveContainerByID:\xAB\x00\x01", "C_Logout",
          "C_CloseSession"}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A string literal ends at its first NUL, so the expected removal entry is rebuilt by
        // length: 22 prefix bytes plus 3 id bytes, 25 in all.
        for (std::string &call : c.calls)
            if (call.rfind("C_RemoveContainerByID:", 0) == 0)
                call = std::string("C_RemoveContainerByID:\xAB\x00\x01", 25);
        FakeModule module;
        module.passwordRv = c.passwordRv;
        module.loginRv = c.loginRv;
        module.removeRv = c.removeRv;
        CryptokiStorage store(nullptr, module.calls());
        Recorder seen(store);
        store.removeCertificate(QByteArray("\xAB\x00\x01", 3), code);
        // Removal runs on the worker, so the test waits for its last call and then processes
        // events so that queued error signals reach the recorder.
        ASSERT_TRUE(waitFor([&] { return module.count("C_CloseSession") == 1; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(seen.events, c.events);
        EXPECT_EQ(withoutStart(module.log()), c.calls);
        // The code reaches the module as UTF-8.
        EXPECT_EQ(module.lastCode(), code.toUtf8().toStdString());
    }
}

TEST(CertificateStoreTest, ImportChecksAndModuleCalls)
{
    app();
    Key key = rsaKey();
    Cert valid = makeCert(key.get(), -60, 86400);
    const std::string validDer = derOf(valid.get());
    using E = FakeModule::Element;

    struct Case {
        const char *name;
        enum { kRsa, kEc, kNoKey } keyKind;
        enum { kValid, kExpired, kNone, kOnKey } certKind;
        std::vector<E> onKey;
        CK_RV publicRv, loginRv, importRv;
        std::vector<std::string> events;
        std::vector<std::string> calls;
    } cases[] = {
        {"imported",
         Case::kRsa,
         Case::kValid,
         {},
         CKR_OK,
         CKR_OK,
         CKR_OK,
         {"importFinished"},
         {"C_GetAvailableTokensCount", "C_GetPublicTokenData", "C_OpenSession", "C_SetTokenPassword", "C_Login",
          "C_ImportCertAndKey", "C_Logout", "C_CloseSession"}},
        {"expired is imported",
         Case::kRsa,
         Case::kExpired,
         {},
         CKR_OK,
         CKR_OK,
         CKR_OK,
         {"importFinished"},
         {"C_GetAvailableTokensCount", "C_GetPublicTokenData", "C_OpenSession", "C_SetTokenPassword", "C_Login",
          "C_ImportCertAndKey", "C_Logout", "C_CloseSession"}},
        {"EC key",
         Case::kEc,
         Case::kValid,
         {},
         CKR_OK,
         CKR_OK,
         CKR_OK,
         {"importFinished", "error 2 Incorrect key type = 408"},
         {}},
        {"no key",
         Case::kNoKey,
         Case::kValid,
         {},
         CKR_OK,
         CKR_OK,
         CKR_OK,
         {"importFinished", "error 2 No private key found"},
         {}},
        {"no certificate",
         Case::kRsa,
         Case::kNone,
         {},
         CKR_OK,
         CKR_OK,
         CKR_OK,
         {"importFinished", "error 2 No certificate found"},
         {}},
        {"duplicate",
         Case::kRsa,
         Case::kOnKey,
         {E{1, "x", 1, validDer, "", "", false, false, ""}},
         CKR_OK,
         CKR_OK,
         CKR_OK,
         {"importFinished", "error 2 Duplicate certificate"},
         {"C_GetAvailableTokensCount", "C_GetPublicTokenData"}},
        {"list unreadable",
         Case::kRsa,
         Case::kValid,
         {},
         0x30,
         CKR_OK,
         CKR_OK,
         {"error 0 Cannot get certificate information: vexlor-cryptoki error.", "importFinished"},
         {"C_GetAvailableTokensCount", "C_GetPublicTokenData", "C_OpenSession", "C_SetTokenPassword", "C_Login",
          "C_ImportCertAndKey", "C_Logout", "C_CloseSession"}},
        {"wrong code",
         Case::kRsa,
         Case::kValid,
         {},
         CKR_OK,
         0xA1,
         CKR_OK,
         {"error 2 Cannot login to token. Incorrect access code", "importFinished"},
         {"C_GetAvailableTokensCount", "C_GetPublicTokenData", "C_OpenSession", "C_SetTokenPassword", "C_Login",
          "C_Logout", "C_CloseSession"}},
        {"module refuses",
         Case::kRsa,
         Case::kValid,
         {},
         CKR_OK,
         CKR_OK,
         5,
         {"error 2 Cannot install certificate. Return code 5", "importFinished"},
         {"C_GetAvailableTokensCount", "C_GetPublicTokenData", "C_OpenSession", "C_SetTokenPassword", "C_Login",
          "C_ImportCertAndKey", "C_Logout", "C_CloseSession"}},
    };
    const QString friendlyName = QString::fromUtf8("Clé de Zoë");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module;
        module.setElements(c.onKey);
        module.publicRv = c.publicRv;
        module.loginRv = c.loginRv;
        module.importRv = c.importRv;
        // kNoKey leaves a null key; the RSA cases use the shared key that the certificate was also
        // made with.
        Key importKey = c.keyKind == Case::kEc ? Key(EVP_EC_gen("P-256")) : c.keyKind == Case::kRsa ? rsaKey() : Key();
        Cert cert;
        if (c.certKind == Case::kOnKey)
            cert = Cert(X509_dup(valid.get()));
        else if (c.certKind != Case::kNone)
            cert = c.certKind == Case::kExpired ? makeCert(key.get(), -7200, -3600) : makeCert(key.get(), -60, 86400);
        const std::string der = cert ? derOf(cert.get()) : std::string();
        CryptokiStorage store(nullptr, module.calls());
        Recorder seen(store);
        // Both pointers are released from their owners, so this test frees neither afterwards.
        store.addCertificate(importKey.release(), cert.release(), "1234", friendlyName);
        ASSERT_TRUE(seen.waitForEvents(c.events.size()));
        QCoreApplication::processEvents();
        EXPECT_EQ(seen.events, c.events);
        EXPECT_EQ(withoutStart(module.log()), c.calls);
        if (module.count("C_ImportCertAndKey") == 1) {
            EXPECT_EQ(module.importedDer, der);
            // The label is the friendly name's UTF-8 bytes, their count its length.
            EXPECT_EQ(module.importedLabel, friendlyName.toUtf8().toStdString());
            // "Clé de Zoë" has 10 characters; é and ë take 2 bytes each in UTF-8, so the label is
            // 12 bytes.
            EXPECT_EQ(module.importedLabel.size(), 12u);
            // Computed from the shared key, which is the same key importKey came from.
            const std::vector<std::string> parts{
                part(key.get(), OSSL_PKEY_PARAM_RSA_N),           part(key.get(), OSSL_PKEY_PARAM_RSA_E),
                part(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),     part(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
                part(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),   part(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
                part(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
            EXPECT_EQ(module.importedParts, parts);
            EXPECT_EQ(module.lastCode(), "1234");
        }
    }
}

TEST(CertificateStoreTest, ReleaseWaitsForTheRunningRequestThenFinalises)
{
    app();
    FakeModule module;
    module.holdLogin = true;
    std::vector<std::string> events;
    std::thread release;
    const pid_t testThread = halvane::test::currentThread();
    std::atomic<bool> leavingScope{false};
    {
        CryptokiStorage store(nullptr, module.calls());
        QObject::connect(&store, &CryptokiStorage::error,
                         [&](QString message, int) { events.push_back(message.toStdString()); });
        // The log-in fails, so each request ends with a log-out and a closed session and would
        // report an error.
        module.loginRv = 0xA1;
        store.removeCertificate("id", "code");
        // A second request queued behind the first still runs: it was asked for.
        store.removeCertificate("id", "code");
        ASSERT_TRUE(waitFor([&] { return module.count("C_Login") == 1; }));
        // The log-in ends only once the store is being destroyed: this
        // thread handles no event between here and the destructor, and past
        // the flag below the only thing it sleeps in is the destructor's
        // wait for the worker.
        release = std::thread([&] {
            EXPECT_TRUE(halvane::test::waitFor(
                [&] { return leavingScope && halvane::test::blockedOnALock(testThread); }, std::chrono::seconds(60)));
            module.holdLogin = false;
        });
        leavingScope = true;
    }
    release.join();
    QCoreApplication::processEvents();
    const std::vector<std::string> calls = module.log();
    ASSERT_FALSE(calls.empty());
    // Both requests ended (logged out, session closed) before the module
    // was finalised.
    EXPECT_EQ(calls.back(), "C_Finalize");
    EXPECT_EQ(module.count("C_Finalize"), 1u);
    EXPECT_EQ(module.count("C_Logout"), 2u);
    EXPECT_EQ(module.count("C_CloseSession"), 2u);
    // Their results are not delivered to a store that is gone.
    EXPECT_TRUE(events.empty());
}

namespace {

// The crypto library's allocations, each with the thread that made it, as
// far as they are still held. Only allocations made while `recording` is on
// are kept; frees always count. Never destroyed: frees come until exit.
struct CryptoAllocations {
    struct Made {
        std::thread::id thread;
        size_t size = 0;
    };
    std::mutex mutex;
    std::unordered_map<void *, Made> held;
    std::atomic<bool> recording{false};

    static CryptoAllocations &instance()
    {
        static auto *allocations = new CryptoAllocations;
        return *allocations;
    }
    void made(void *pointer, size_t size)
    {
        // Allocations made before recording starts, and null results, are not kept.
        if (!pointer || !recording)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        held[pointer] = Made{std::this_thread::get_id(), size};
    }
    void freed(void *pointer)
    {
        // Frees erase whether or not the block was recorded; erasing an address that isn't held
        // changes nothing.
        if (!pointer)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        held.erase(pointer);
    }
    // Bytes and blocks still held that the given thread made.
    std::pair<size_t, size_t> heldBy(std::thread::id thread)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t bytes = 0, blocks = 0;
        for (const auto &entry : held)
            if (entry.second.thread == thread) {
                bytes += entry.second.size;
                ++blocks;
            }
        return {bytes, blocks};
    }
};

// The file and line arguments from the crypto library are ignored.
void *cryptoMalloc(size_t size, const char *, int)
{
    void *pointer = malloc(size);
    CryptoAllocations::instance().made(pointer, size);
    return pointer;
}

void *cryptoRealloc(void *old, size_t size, const char *, int)
{
    CryptoAllocations &allocations = CryptoAllocations::instance();
    // Takes the lock itself instead of calling made and freed, because those lock the same
    // non-recursive mutex. Holding it across realloc keeps the lookup and the move consistent.
    std::lock_guard<std::mutex> lock(allocations.mutex);
    const auto found = allocations.held.find(old);
    void *pointer = realloc(old, size);
    // On failure the old block is unchanged and stays recorded as it was.
    if (!pointer)
        return nullptr;
    // A recorded block keeps the thread that first made it and takes its new size. A realloc of
    // null while recording counts as a new allocation, and an unrecorded block stays unrecorded.
    if (found != allocations.held.end()) {
        const CryptoAllocations::Made made{found->second.thread, size};
        allocations.held.erase(found);
        allocations.held[pointer] = made;
    } else if (!old && allocations.recording) {
        allocations.held[pointer] = CryptoAllocations::Made{std::this_thread::get_id(), size};
    }
    return pointer;
}

void cryptoFree(void *pointer, const char *, int)
{
    // Forgotten before it is freed, so once another thread reuses the address, that new block is
    // not mistaken for this one.
    CryptoAllocations::instance().freed(pointer);
    free(pointer);
}

// Holds the thread that makes it, once that thread's own work is over, until
// the test opens it (or a generous limit passes): the thread's end is then
// as late as a loaded machine may make it.
struct ThreadEndGate {
    static std::atomic<bool> &open()
    {
        // A function-local static, so every thread shares one flag that is created on first use.
        static std::atomic<bool> value{false};
        return value;
    }
    ~ThreadEndGate()
    {
        // Waits at most 6000 × 5 ms, which is 30 s.
        for (int i = 0; !open() && i < 6000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

// The child process of the test below: lists through one store, ends it, and
// exits with 0 when nothing its worker made is still held (the leak check
// runs at that exit too).
[[noreturn]] void listAndEndAStoreThenExit()
{
    // Fails once the crypto library has allocated anything, so the hooks must be set before any
    // crypto call; that case exits with 2.
    if (CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) != 1) {
        fprintf(stderr, "the crypto library allocated before the test began\n");
        exit(2);
    }
    app();
    const std::string der = readFile(fixture("rsa.der"));
    FakeModule module;
    // Exit codes: 1 for blocks left by the worker, 2 for allocations made too early, 3 for a
    // listing that failed.
    module.setElements({FakeModule::Element{1, "\x01", StorageItem_PR_x509pair, der, "", "", false, false, ""}});
    // What the crypto library makes once per process is made by a
    // first store's listing, before the counting starts.
    int listed = 0;
    {
        CryptokiStorage store(nullptr, module.calls());
        QObject::connect(&store, &CryptokiStorage::certificates, [&] { ++listed; });
        emit store.getCertificates();
        if (!waitFor([&] { return listed == 1; }))
            exit(3);
    }
    CryptoAllocations::instance().recording = true;
    std::atomic<bool> workerKnown{false};
    std::thread::id worker;
    CryptokiCalls calls = module.calls();
    // The original callback is copied into the wrapper first, because calls.keyStatus is replaced
    // by the wrapper itself. The worker's first status call creates its thread-local gate, so the
    // worker stays in the gate's destructor until the gate opens.
    calls.keyStatus = [&, status = calls.keyStatus] {
        thread_local ThreadEndGate gate;
        (void)gate;
        worker = std::this_thread::get_id();
        workerKnown = true;
        return status();
    };
    {
        CryptokiStorage store(nullptr, calls);
        QObject::connect(&store, &CryptokiStorage::certificates, [&] { ++listed; });
        emit store.getCertificates();
        if (!waitFor([&] { return listed == 2; }) || !workerKnown)
            exit(3);
    }
    // Counted after the second store is gone but while its worker is still held at the gate.
    // Anything the worker would release only on ending is therefore still counted.
    const auto [bytes, blocks] = CryptoAllocations::instance().heldBy(worker);
    // Opened before exiting, so the held worker can end.
    ThreadEndGate::open() = true;
    if (blocks != 0) {
        fprintf(stderr, "the worker's crypto state outlives the store: %zu bytes in %zu blocks\n", bytes, blocks);
        exit(1);
    }
    // The leak check runs at this exit.
    exit(0);
}

}  // namespace

// The worker thread parses certificates, so the crypto library keeps state
// for it (its error queue at least) that it would free only when the thread
// itself ends. The store's destructor may return before that: the program
// may then exit while the worker is still ending, and the library's exit
// clean-up races the worker's release of that state (a leak or a double
// free). Whatever the worker made must be released when the store is gone.
TEST(CertificateStoreTest, NothingTheWorkerMadeOutlivesTheStore)
{
    // A process of its own: the allocations are counted from its first one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for the child, so the child starts before
    // the crypto library has allocated anything.
    EXPECT_EXIT(listAndEndAStoreThenExit(), ::testing::ExitedWithCode(0), "");
}

namespace {

// Answers the next modal input dialog with a text (or cancels it), the way
// a user would.
void answerDialog(std::vector<std::string> *asked, const QString &text, bool accept)
{
    // Captures by value because it fires after the caller has moved on; asked must stay alive
    // until then. It re-arms itself every 20 ms until an input dialog is the active modal widget.
    QTimer::singleShot(20, [=] {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            answerDialog(asked, text, accept);
            return;
        }
        asked->push_back(dialog->labelText().toStdString());
        dialog->setTextValue(text);
        if (accept)
            dialog->accept();
        else
            dialog->reject();
    });
}

}  // namespace

TEST(CertificateImportTest, ReadsPkcs12FilesWithTheirPasswords)
{
    app();
    const std::string fileQuestion = "Please enter the password that was used to encrypt this certificate:";
    struct Case {
        const char *file;
        const char *answer;  // nullptr: no question expected
        bool accept;
        bool ok;
        std::string error;
        QString friendlyName;
    } cases[] = {
        {"empty.p12", nullptr, false, true, "", "Empty Password"},
        {"password.p12", "Pässwörd-1", true, true, "", "With Password"},
        {"password.p12", "Passwort", true, false, "Error reading file %1\nWrong password", "With Password"},
        {"password.p12", "Pässwörd-1", false, false, "", "With Password"},
        {"password.p12", "", true, false, "", "With Password"},
        {"legacy.p12", "legacy-pass", true, true, "", "Legacy File"},
        {"ec.p12", nullptr, false, true, "", "EC Key"},
        {"garbage.p12", nullptr, false, false, "Error reading PKCS#12 file %1", QString()},
        {"missing.p12", nullptr, false, false, "Error opening file %1", QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + (c.answer ? c.answer : "-"));
        const QString path = QString::fromStdString(fixture(c.file));
        std::vector<std::string> asked;
        int questions = 0;
        if (c.answer)
            answerDialog(&asked, QString::fromUtf8(c.answer), c.accept);
        // The real question, counted; a question nobody expects is cancelled
        // rather than left waiting for a user.
        const auto question = CryptokiInterface::filePasswordQuestion();
        // Replaces the shared question hook to count its calls. Without an expected answer it
        // returns false without showing a dialog, so no dialog waits for a user.
        CryptokiInterface::filePasswordQuestion() = [&](QWidget *parent, QString *password) {
            ++questions;
            return c.answer ? question(parent, password) : false;
        };
        EVP_PKEY *key = nullptr;
        X509 *cert = nullptr;
        QString name, error;
        const bool ok = CryptokiInterface::readP12(path, &key, &cert, &name, nullptr, &error);
        // Restored right after the read, so later cases and tests see the real question.
        CryptokiInterface::filePasswordQuestion() = question;
        EXPECT_EQ(questions, c.answer ? 1 : 0);
        // The owners take the results at once, so key and certificate are freed whatever the
        // checks find.
        Key ownedKey(key);
        Cert ownedCert(cert);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(error, c.error.empty() ? QString() : QString::fromStdString(c.error).arg(path));
        EXPECT_EQ(name, c.friendlyName);
        EXPECT_EQ(asked, c.answer ? std::vector<std::string>{fileQuestion} : std::vector<std::string>{});
        // A key and a certificate are handed out exactly when the read succeeds.
        EXPECT_EQ(ok, key != nullptr);
        EXPECT_EQ(ok, cert != nullptr);
        if (ok && std::string(c.file) != "ec.p12") {
            EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
        }
        if (std::string(c.file) == "empty.p12") {
            EXPECT_EQ(derOf(cert), readFile(fixture("rsa.der")));
        }
    }
}

TEST(CertificateImportTest, AccessCodeQuestion)
{
    app();
    // A parent that keeps a key watch, as the main window does.
    QWidget window;
    // Owned by the window, which is a parent that keeps a key watch the same way the main window
    // does.
    auto *watch = new KeyWatch(&window);
    std::vector<std::string> asked;
    answerDialog(&asked, QString::fromUtf8("Geheim-ß"), true);
    QString code;
    EXPECT_TRUE(CryptokiStorage::askTokenPassword(&window, &code));
    EXPECT_EQ(code, QString::fromUtf8("Geheim-ß"));
    EXPECT_EQ(asked, std::vector<std::string>{"Please enter access code for your Tessivo:"});

    // Taking the key out closes the question as cancelled.
    QTimer::singleShot(50, [&] {
        if (auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget()))
            dialog->setTextValue("12");
        emit watch->noToken();
    });
    EXPECT_FALSE(CryptokiStorage::askTokenPassword(&window, &code));
    EXPECT_EQ(code, "12");
}
