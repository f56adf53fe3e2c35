// Registering the key's owner and deleting the user against the simulated
// server, which checks the public key the key made; the public key blob's
// form.
#include "storage_user_rig.h"

#include "requests/users/users.h"

#include <cryptopp/integer.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "requests/sharing/sharing_support.h"

using namespace rig;

namespace {

// A blob of the key's form: exponent 65537 in l1 bytes, a modulus of l2.
std::vector<unsigned char> blob(size_t l1, size_t l2, size_t extra = 0, unsigned bits = 2048, unsigned char tag = 4)
{
    std::vector<unsigned char> b = {tag, static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits),
                                    static_cast<unsigned char>(l1 >> 8), static_cast<unsigned char>(l1)};
    std::vector<unsigned char> exponent(l1, 0);
    if (l1 >= 3) {
        exponent[l1 - 3] = 0x01;
        exponent[l1 - 1] = 0x01;
    }
    b.insert(b.end(), exponent.begin(), exponent.end());
    b.push_back(static_cast<unsigned char>(l2 >> 8));
    b.push_back(static_cast<unsigned char>(l2));
    for (size_t i = 0; i < l2; ++i)
        b.push_back(i == 0 ? 0xC5 : static_cast<unsigned char>(i * 7 + 1));
    b.insert(b.end(), extra, 0);
    return b;
}

class XtarvoUsers : public UserRig {};

}  // namespace

TEST(XtarvoUserKeyBlob, OnlyAWellFormed2048BitBlobBecomesAPublicKey)
{
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        int expected;
    };
    std::vector<Case> cases = {
        {"266 bytes, L1 3, L2 256", blob(3, 256), 0},
        {"one byte more", blob(3, 256, 1), -3},
        {"one byte less",
         [] {
             auto b = blob(3, 256);
             b.pop_back();
             return b;
         }(),
         -3},
        {"first byte not 4", blob(3, 256, 0, 2048, 5), -3},
        {"1024 bits", blob(3, 256, 0, 1024), -3},
        {"L1 beyond the blob",
         [] {
             auto b = blob(3, 256);
             b[3] = 0x7F;
             return b;
         }(),
         -3},
        {"too short for a header", {4, 8, 0}, -3},
    };
    for (const Case &k : cases) {
        std::string der, why;
        EXPECT_EQ(xtarvo_public_key_der(k.bytes.data(), k.bytes.size(), der, why), k.expected) << k.what;
        if (k.expected == 0) {
            // A SubjectPublicKeyInfo: a SEQUENCE holding the RSA algorithm.
            ASSERT_GT(der.size(), 270u);
            EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
            EXPECT_NE(der.find(std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9)), std::string::npos);
        }
    }
}

namespace {

// A user's public key as the service sends it (DER SubjectPublicKeyInfo),
// with a modulus and a public exponent of the given lengths.
std::vector<unsigned char> publicKeyInfo(unsigned modulusBits, unsigned exponentBits)
{
    CryptoPP::Integer n = CryptoPP::Integer::Power2(modulusBits - 1) + 0x3B;  // odd, that many bits
    CryptoPP::Integer e = CryptoPP::Integer::Power2(exponentBits - 1) + 1;
    CryptoPP::RSAFunction key;
    key.Initialize(n, e);
    CryptoPP::ByteQueue queue;
    key.DEREncode(queue);
    std::vector<unsigned char> der(static_cast<size_t>(queue.CurrentSize()));
    queue.Get(der.data(), der.size());
    return der;
}

}  // namespace

TEST(XtarvoUserPublicKeys, KeysBeyondAnyInUseAreRefusedBeforeAnythingIsWrappedWithThem)
{
    // Wrapping with a key takes the exponent's power modulo the modulus on
    // the agent thread: a 32768-bit key with a 32760-bit exponent held it
    // for many seconds, one far longer for hours.
    const struct {
        const char *what;
        unsigned modulusBits;
        unsigned exponentBits;
        bool taken;
    } cases[] = {
        {"2048 bits, exponent 65537", 2048, 17, true}, {"16384 bits, 64-bit exponent", 16384, 64, true},
        {"16392-bit modulus", 16392, 17, false},       {"32768-bit modulus", 32768, 17, false},
        {"65-bit exponent", 2048, 65, false},          {"exponent as long as the modulus", 2048, 2047, false},
    };
    const unsigned char value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> der = publicKeyInfo(c.modulusBits, c.exponentBits);
        OCTET_STRING_t o{};
        o.buf = der.data();
        o.size = static_cast<int>(der.size());
        CryptoPP::RSAFunction key;
        char fingerprint[kKeyFingerprintSize] = {};
        std::string reported;
        const int rc =
            sharing_support::decodePublicKey(o, key, fingerprint, [&](int, const char *format, const char *what) {
                reported = std::string(format) + what;
            });
        if (c.taken) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(reported, "");
            EXPECT_EQ(std::strlen(fingerprint), kKeyFingerprintSize - 1);
            SecretKey secret(value, sizeof value);
            OCTET_STRING_t wrapped{};
            EXPECT_EQ(secret.encrypt_key_pk(key, wrapped), 0);
            EXPECT_EQ(static_cast<unsigned>(wrapped.size), (c.modulusBits + 7) / 8);
            std::free(wrapped.buf);
        } else {
            EXPECT_EQ(rc, XTARVO_E_BROKEN_DATA);
            EXPECT_NE(reported.find("too long"), std::string::npos) << reported;
        }
    }
}

TEST_F(XtarvoUsers, RegistersWithAKeyPairMadeOnTheKeyThenDeletesTheUser)
{
    LogCopy log;
    dialogTicket = "TICKET-NEW";
    std::vector<unsigned char> puid;
    Call c = once([](xtarvo_session **s) { return xtarvo_create_user(s, nullptr, "newbie", "s3cr3t-pw"); },
                  [&](xtarvo_session *s) {
                      auto *r = static_cast<xtarvo_auth_result_t *>(s->result);
                      puid.assign(r->puid.data, r->puid.data + r->puid.size);
                  });
    // The server refuses a public key that is no 2048-bit RSA key.
    ASSERT_EQ(c.code, XTARVO_OK_LOGIN) << c.text;
    EXPECT_EQ(puid.size(), 2u);
    EXPECT_EQ(xtarvo_get_login_state(), 1);
    EXPECT_EQ(login->registrations(), (std::vector<std::string>{"ldap:newbie"}));
    EXPECT_EQ(login->users().count("TICKET-NEW"), 1u);
    EXPECT_EQ(log.text().find("s3cr3t-pw"), std::string::npos);

    // A user is logged in: no deletion.
    xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
    EXPECT_EQ(xtarvo_destroy_user(&s, nullptr), XTARVO_E_STATE);
    EXPECT_EQ(s, nullptr);
    logOut();
    c = once([](xtarvo_session **h) { return xtarvo_destroy_user(h, nullptr); });
    EXPECT_EQ(c.code, XTARVO_E_USER_DELETED);
    EXPECT_EQ(c.text, "The user was deleted");
    EXPECT_EQ(xtarvo_get_login_state(), 0);
    EXPECT_EQ(login->users().count("TICKET-NEW"), 0u);

    // Without a password the text is a user ticket, as by ticket.
    dialogTicket = "TICKET-TWO";
    c = once([](xtarvo_session **h) { return xtarvo_create_user_by_ticket(h, nullptr, "EXT-7"); });
    ASSERT_EQ(c.code, XTARVO_OK_LOGIN) << c.text;
    logOut();
    dialogTicket = "TICKET-THREE";
    c = once([](xtarvo_session **h) { return xtarvo_create_user(h, nullptr, "EXT-8", nullptr); });
    ASSERT_EQ(c.code, XTARVO_OK_LOGIN) << c.text;
    EXPECT_EQ(login->registrations(), (std::vector<std::string>{"ldap:newbie", "ticket:EXT-7", "ticket:EXT-8"}));
}
