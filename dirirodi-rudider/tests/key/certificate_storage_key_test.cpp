// The certificate store on the simulated key through the real PKCS#11
// module: the key in the reader of a private pcscd, the key's user enrolled
// on the simulated front end, everything in namespaces of the test's own.
#include <stdlib.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <halvane/key_rig.h>

#include "key/certificate_storage.h"
#include "store_recorder.h"
#include "key/tokenstatus.h"

namespace {

constexpr char kCode[] = "Zugang-2468";

std::string fixture(const std::string &name) { return std::string(P12_FIXTURES) + "/" + name; }

// The key's commands through the module take their time under the sanitizers.
template <typename Done> bool waitFor(Done done, int limitMs = 60000)
{
    return dashboard::test::waitFor(done, limitMs);
}

using Recorder = dashboard::test::StoreRecorder;

// The events of one import of a PKCS#12 file (read without a password
// question unless one is given). A refusal before the log-in signals its end
// first and its error after it, from the worker thread: a caller that expects
// such a pair waits for both events.
std::vector<std::string> importFile(CryptokiStorage &store, Recorder &seen, const std::string &file,
                                    const std::string &code, const char *filePassword = nullptr, std::size_t events = 1)
{
    const auto question = CryptokiInterface::filePasswordQuestion();
    CryptokiInterface::filePasswordQuestion() = [&](QWidget *, QString *password) {
        *password = QString::fromUtf8(filePassword ? filePassword : "");
        return filePassword != nullptr;
    };
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    QString name, error;
    const bool read =
        CryptokiInterface::readP12(QString::fromStdString(fixture(file)), &key, &cert, &name, nullptr, &error);
    CryptokiInterface::filePasswordQuestion() = question;
    if (!read)
        return {"not read: " + error.toStdString()};
    seen.events.clear();
    store.addCertificate(key, cert, QString::fromUtf8(code.c_str()), name);
    waitFor([&] {
        for (const std::string &e : seen.events)
            if (e == "importFinished")
                return seen.events.size() >= events;
        return false;
    });
    QCoreApplication::processEvents();
    return seen.events;
}

// An RSA key pair made on the key through the standard calls (a key pair
// without a certificate).
CK_RV generateKeyPair(const std::string &code)
{
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (CK_RV rv = C_GetFunctionList(&f); rv != CKR_OK)
        return rv;
    CK_SESSION_HANDLE s = 0;
    if (CK_RV rv = f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s); rv != CKR_OK)
        return rv;
    std::string pin = code;
    CK_RV rv = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    if (rv == CKR_OK) {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 2048;
        CK_BYTE exponent[] = {1, 0, 1};
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE id[] = {0x5A, 0x01};
        char label[] = "pair";
        CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                              {CKA_TOKEN, &yes, sizeof yes},
                              {CKA_ID, id, sizeof id},
                              {CKA_LABEL, label, sizeof label - 1}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_PRIVATE, &yes, sizeof yes},
                               {CKA_SIGN, &yes, sizeof yes},
                               {CKA_ID, id, sizeof id},
                               {CKA_LABEL, label, sizeof label - 1}};
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        rv = f->C_GenerateKeyPair(s, &mechanism, pub, 5, priv, 5, &hPub, &hPriv);
        f->C_Logout(s);
    }
    f->C_CloseSession(s);
    return rv;
}

std::string derOfFile(const std::string &file)
{
    std::string der;
    if (FILE *in = fopen(fixture(file).c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
            der.append(buffer, n);
        fclose(in);
    }
    return der;
}

}  // namespace

TEST(CertificateStoreKeyTest, ImportsListsAndDeletesOnTheSimulatedKey)
{
    halvane::test::runWithKeyRig([](const std::string &) {
        halvane::test::KeyRig::Options options;
        options.accessCode = kCode;
        halvane::test::KeyRig rig(options);
        ASSERT_TRUE(rig.ready());
        int argc = 1;
        char name[] = "certstore";
        char *argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);

        // The simulated key is active and working.
        ASSERT_EQ(TokenStatus::getStatusFromToken(), 7) << rig.logs();
        {
            CryptokiStorage store(nullptr);
            Recorder seen(store);

            // A new user has nothing on the key.
            emit store.getCertificates();
            EXPECT_EQ(seen.until("c"), std::vector<std::string>{"cannot 4 0"}) << rig.logs();

            // A wrong access code: refused at the log-in, nothing stored.
            EXPECT_EQ(
                importFile(store, seen, "empty.p12", "Falsch-1357"),
                (std::vector<std::string>{"error 2 Cannot login to token. Incorrect access code", "importFinished"}))
                << rig.logs();
            emit store.getCertificates();
            EXPECT_EQ(seen.until("c"), std::vector<std::string>{"cannot 4 0"});

            // The file without a password, then the old-format file with one.
            EXPECT_EQ(importFile(store, seen, "empty.p12", kCode), std::vector<std::string>{"importFinished"})
                << rig.logs();
            EXPECT_EQ(importFile(store, seen, "legacy.p12", kCode, "legacy-pass"),
                      std::vector<std::string>{"importFinished"})
                << rig.logs();
            // The same certificate again is refused before any log-in.
            EXPECT_EQ(importFile(store, seen, "empty.p12", kCode, nullptr, 2),
                      (std::vector<std::string>{"importFinished", "error 2 Duplicate certificate"}));

            // A key pair without a certificate, made by another host.
            ASSERT_EQ(generateKeyPair(kCode), CKR_OK) << rig.logs();

            emit store.getCertificates();
            ASSERT_EQ(seen.until("c"), std::vector<std::string>{"certificates 3"}) << rig.logs();
            QByteArray first;
            std::vector<std::string> seenLabels;
            int pairs = 0;
            for (const CryptokiStorageItem &item : seen.items) {
                seenLabels.push_back(item.label.toStdString());
                if (item.type == 1 && item.label == "Empty Password") {
                    first = item.pkcs11Id;
                    EXPECT_EQ(item.certificate.toDer().toStdString(), derOfFile("rsa.der"));
                    EXPECT_EQ(CryptokiStorage::getEKU(item.certificate.toDer()),
                              "TLS Web Client Authentication;E-mail Protection");
                }
                if (item.type == 1 && item.label == "Legacy File") {
                    EXPECT_EQ(item.certificate.toDer().toStdString(), derOfFile("plain.der"));
                }
                if (item.type == 2) {
                    ++pairs;
                    EXPECT_EQ(item.RSALength(), 2048);
                    EXPECT_EQ(item.exponent, QByteArray::fromHex("010001"));
                    EXPECT_EQ(item.pkcs11Id, QByteArray::fromHex("5a01"));
                }
            }
            EXPECT_EQ(pairs, 1);
            ASSERT_FALSE(first.isEmpty()) << testing::PrintToString(seenLabels);

            // Deleting needs the access code.
            seen.events.clear();
            store.removeCertificate(first, "Falsch-1357");
            EXPECT_EQ(seen.until("error"), std::vector<std::string>{"error 2 Incorrect access code"});
            store.removeCertificate(first, kCode);
            // Success is silent: the next list shows it.
            emit store.getCertificates();
            ASSERT_EQ(seen.until("c"), std::vector<std::string>{"certificates 2"}) << rig.logs();
            for (const CryptokiStorageItem &item : seen.items)
                EXPECT_NE(item.pkcs11Id, first);
            // An entry that is gone cannot be deleted again.
            store.removeCertificate(first, kCode);
            EXPECT_EQ(seen.until("error"),
                      std::vector<std::string>{"error 2 Cannot delete certificate. Object not found on key"});
        }
    });
}
