// Operations on the key through the module's function list, with a
// logged-in user: the ways a host may call C_Sign, the key's copy of a
// stored private key, Triple-DES with key-slot keys, key generation,
// wrapping and derivation.
#include <gtest/gtest.h>

#include <string>

#include "crypto_support.h"
#include "login_rig.h"

namespace {

using namespace cryptotest;
using logintest::LoginRig;

struct Pair {
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
};

Pair generatePair(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> publicTemplate)
{
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Pair pair;
    EXPECT_EQ(p11->C_GenerateKeyPair(s, &m, publicTemplate.data(), publicTemplate.size(), nullptr, 0, &pair.publicKey,
                                     &pair.privateKey),
              CKR_OK);
    return pair;
}

Bytes signWith(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
               const Bytes &data)
{
    CK_MECHANISM m{mechanism, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(s, &m, key), CKR_OK);
    Bytes signature(1024);
    CK_ULONG length = signature.size();
    EXPECT_EQ(p11->C_Sign(s, const_cast<unsigned char *>(data.data()), data.size(), signature.data(), &length), CKR_OK);
    signature.resize(length);
    return signature;
}

TEST(CryptoOperations, SignOnceWhicheverWayTheHostCallsAndKeepTheKeyCopyHonest)
{
    logintest::runWithRig([](LoginRig &rig) {
        CK_FUNCTION_LIST *p11 = rig.module().list();
        CK_SESSION_HANDLE s = rig.openAndLogin();
        const TempFolder scratch;
        const std::string folder = scratch.path();

        // No size and no id: 1024 bits and the 20-byte key identifier.
        char label[] = "api-key";
        Pair pair = generatePair(p11, s, {{CKA_LABEL, label, sizeof label - 1}});
        ASSERT_NE(pair.privateKey, CK_INVALID_HANDLE) << rig.logs();
        EXPECT_EQ(pair.publicKey - 6400, pair.privateKey - 2304);
        Bytes bits = attribute(p11, s, pair.publicKey, CKA_MODULUS_BITS);
        ASSERT_EQ(bits.size(), sizeof(CK_ULONG));
        EXPECT_EQ(*reinterpret_cast<CK_ULONG *>(bits.data()), 1024u);
        EXPECT_EQ(attribute(p11, s, pair.publicKey, CKA_ID).size(), 20u);
        EXPECT_EQ(attribute(p11, s, pair.privateKey, CKA_LABEL), Bytes(label, label + 7));
        std::string pem = publicKeyPem(rig, s, pair.publicKey, folder);
        ASSERT_FALSE(pem.empty());

        Bytes data(300);  // two signature commands' worth
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i);
        writeFile(folder + "/data", data);
        CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};

        // One call with room: the data is signed, once.
        Bytes once = signWith(p11, s, CKM_SHA1_RSA_PKCS, pair.privateKey, data);
        ASSERT_EQ(once.size(), 128u);
        writeFile(folder + "/sig", once);
        std::string out;
        EXPECT_EQ(
            rig.runTool({"openssl", "dgst", "-sha1", "-verify", pem, "-signature", folder + "/sig", folder + "/data"},
                        &out),
            0)
            << out;

        // Size first (nothing fed), then the data.
        ASSERT_EQ(p11->C_SignInit(s, &sha1, pair.privateKey), CKR_OK);
        CK_ULONG length = 0;
        ASSERT_EQ(p11->C_Sign(s, data.data(), data.size(), nullptr, &length), CKR_OK);
        EXPECT_EQ(length, 128u);
        Bytes small(10);
        length = small.size();
        ASSERT_EQ(p11->C_Sign(s, data.data(), data.size(), small.data(), &length), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 128u);
        Bytes second(length);
        ASSERT_EQ(p11->C_Sign(s, data.data(), data.size(), second.data(), &length), CKR_OK);
        EXPECT_EQ(second, once) << "the data counted once after the size query and the short buffer";
        // The operation is over.
        EXPECT_EQ(p11->C_Sign(s, data.data(), data.size(), second.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

        // In parts.
        ASSERT_EQ(p11->C_SignInit(s, &sha1, pair.privateKey), CKR_OK);
        ASSERT_EQ(p11->C_SignUpdate(s, data.data(), 100), CKR_OK);
        ASSERT_EQ(p11->C_SignUpdate(s, data.data() + 100, data.size() - 100), CKR_OK);
        Bytes parts(128);
        length = parts.size();
        ASSERT_EQ(p11->C_SignFinal(s, parts.data(), &length), CKR_OK);
        EXPECT_EQ(parts, once);

        // The raw private-key operation over the DigestInfo gives the same.
        Bytes info = digestInfo(rig, "sha1", folder + "/data", folder);
        ASSERT_EQ(info.size(), 35u);
        EXPECT_EQ(signWith(p11, s, CKM_RSA_PKCS, pair.privateKey, info), once);
        // Data that leaves no room for the padding ends the operation.
        CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(p11->C_SignInit(s, &raw, pair.privateKey), CKR_OK);
        Bytes tooLong(118, 1);
        length = 128;
        EXPECT_EQ(p11->C_Sign(s, tooLong.data(), tooLong.size(), parts.data(), &length), CKR_DATA_INVALID);
        EXPECT_EQ(p11->C_Sign(s, info.data(), info.size(), parts.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

        // The key runs one operation at a time, for whichever session.
        CK_SESSION_HANDLE other = rig.openSession();
        ASSERT_EQ(p11->C_SignInit(s, &sha1, pair.privateKey), CKR_OK);
        EXPECT_EQ(p11->C_SignInit(other, &sha1, pair.privateKey), CKR_OPERATION_ACTIVE);
        EXPECT_EQ(p11->C_SignFinal(other, parts.data(), &length), CKR_OPERATION_NOT_INITIALIZED)
            << "another session's operation";
        // Closing the session ends its operation.
        ASSERT_EQ(p11->C_CloseSession(s), CKR_OK);
        EXPECT_EQ(signWith(p11, other, CKM_SHA1_RSA_PKCS, pair.privateKey, data), once);

        // The key reports the key in the operation's slot unusable: the
        // module's copy of a stored key is given up and uploaded again
        // next time.
        ASSERT_EQ(rig.key().control("fault F4 01 9105 1").rfind("ok", 0), 0u);
        ASSERT_EQ(p11->C_SignInit(other, &sha1, pair.privateKey), CKR_OK);
        Bytes failed(128);
        length = failed.size();
        EXPECT_EQ(p11->C_Sign(other, data.data(), data.size(), failed.data(), &length), CKR_DEVICE_ERROR);
        CK_SESSION_INFO sessionInfo{};
        ASSERT_EQ(p11->C_GetSessionInfo(other, &sessionInfo), CKR_OK);
        EXPECT_EQ(sessionInfo.ulDeviceError, 0x9105u);
        std::string log = rig.key().keyLog();
        size_t hit = log.find("fault switch hit");
        ASSERT_NE(hit, std::string::npos) << log;
        EXPECT_NE(log.find("DELETE KEY", hit), std::string::npos) << log.substr(hit);
        EXPECT_EQ(signWith(p11, other, CKM_SHA1_RSA_PKCS, pair.privateKey, data), once);
        log = rig.key().keyLog();
        EXPECT_NE(log.find("LOAD FROM BLOB", hit), std::string::npos) << "uploaded again\n" << log.substr(hit);

        // Logged out, nothing is generated.
        ASSERT_EQ(p11->C_Logout(other), CKR_OK);
        CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Pair none;
        EXPECT_EQ(p11->C_GenerateKeyPair(other, &gen, nullptr, 0, nullptr, 0, &none.publicKey, &none.privateKey),
                  CKR_USER_NOT_LOGGED_IN);
    });
}

TEST(CryptoOperations, TripleDesWithKeySlotKeysWrapDeriveAndRandom)
{
    logintest::runWithRig([](LoginRig &rig) {
        CK_FUNCTION_LIST *p11 = rig.module().list();
        CK_SESSION_HANDLE s = rig.openAndLogin();

        CK_MECHANISM keyGen{CKM_DES3_KEY_GEN, nullptr, 0};
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        ASSERT_EQ(p11->C_GenerateKey(s, &keyGen, nullptr, 0, &key), CKR_OK) << rig.logs();
        ASSERT_GE(key, 1u);
        ASSERT_LE(key, 16u);

        Bytes plain(600);
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<unsigned char>(i * 13 + 1);
        unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        struct Case {
            const char *name;
            CK_MECHANISM_TYPE mechanism;
            bool withIv;
            size_t cipherLength;
        } cases[] = {
            {"cbc", CKM_DES3_CBC, true, 600},
            {"cbc pad", CKM_DES3_CBC_PAD, true, 608},
            {"ecb", CKM_DES3_ECB, false, 600},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            CK_MECHANISM m{c.mechanism, c.withIv ? iv : nullptr, c.withIv ? sizeof iv : 0u};
            ASSERT_EQ(p11->C_EncryptInit(s, &m, key), CKR_OK);
            CK_ULONG length = 0;
            ASSERT_EQ(p11->C_Encrypt(s, plain.data(), plain.size(), nullptr, &length), CKR_OK);
            EXPECT_EQ(length, 608u);
            Bytes cipher(length);
            ASSERT_EQ(p11->C_Encrypt(s, plain.data(), plain.size(), cipher.data(), &length), CKR_OK) << rig.logs();
            cipher.resize(length);
            EXPECT_EQ(cipher.size(), c.cipherLength);

            // Decryption with the same IV gives back every block, the first one too.
            ASSERT_EQ(p11->C_DecryptInit(s, &m, key), CKR_OK);
            Bytes back(cipher.size() + 8);
            length = back.size();
            ASSERT_EQ(p11->C_Decrypt(s, cipher.data(), cipher.size(), back.data(), &length), CKR_OK);
            back.resize(length);
            EXPECT_EQ(back, plain);

            // In parts, with the last part from the Final call.
            ASSERT_EQ(p11->C_DecryptInit(s, &m, key), CKR_OK);
            Bytes parts(cipher.size() + 8);
            CK_ULONG first = parts.size();
            ASSERT_EQ(p11->C_DecryptUpdate(s, cipher.data(), 304, parts.data(), &first), CKR_OK);
            CK_ULONG second = parts.size() - first;
            ASSERT_EQ(p11->C_DecryptUpdate(s, cipher.data() + 304, cipher.size() - 304, parts.data() + first, &second),
                      CKR_OK);
            CK_ULONG last = parts.size() - first - second;
            ASSERT_EQ(p11->C_DecryptFinal(s, parts.data() + first + second, &last), CKR_OK);
            parts.resize(first + second + last);
            EXPECT_EQ(parts, plain);
        }
        // 600 bytes in 8-byte blocks went to the key as 248, 248 and 104.
        std::string log = rig.key().keyLog();
        EXPECT_GE(countInLog(log, "len=253"), 2) << log;
        EXPECT_GE(countInLog(log, "len=109"), 1);

        // Refusals before the key.
        CK_MECHANISM unknown{0x301, nullptr, 0};
        EXPECT_EQ(p11->C_EncryptInit(s, &unknown, key), CKR_MECHANISM_INVALID);
        CK_MECHANISM cbc{CKM_DES3_CBC, iv, sizeof iv};
        CK_SESSION_HANDLE other = rig.openSession();
        ASSERT_EQ(p11->C_EncryptInit(s, &cbc, key), CKR_OK);
        EXPECT_EQ(p11->C_EncryptInit(other, &cbc, key), CKR_OPERATION_ACTIVE);
        CK_ULONG length = 0;
        EXPECT_EQ(p11->C_EncryptFinal(s, nullptr, &length), CKR_OK);
        EXPECT_EQ(length, 0u) << "nothing pads, nothing is left";
        Bytes rest(8);
        length = rest.size();
        ASSERT_EQ(p11->C_EncryptFinal(s, rest.data(), &length), CKR_OK);

        // A user's key in a slot survives the key refusing it.
        ASSERT_EQ(rig.key().control("fault F4 01 9105 1").rfind("ok", 0), 0u);
        ASSERT_EQ(p11->C_EncryptInit(s, &cbc, key), CKR_OK);
        Bytes out(608);
        length = out.size();
        EXPECT_EQ(p11->C_Encrypt(s, plain.data(), 64, out.data(), &length), CKR_DEVICE_ERROR);
        ASSERT_EQ(p11->C_EncryptInit(s, &cbc, key), CKR_OK) << "the key is still in its slot";
        length = out.size();
        EXPECT_EQ(p11->C_Encrypt(s, plain.data(), 64, out.data(), &length), CKR_OK);

        // The user key wraps a slot key; the size asked first is the real one.
        std::vector<CK_OBJECT_HANDLE> all = rig.find(s, {});
        ASSERT_NE(std::find(all.begin(), all.end(), 17u), all.end());
        CK_MECHANISM pad{CKM_DES3_CBC_PAD, nullptr, 0};
        CK_ULONG wrappedLength = 0;
        ASSERT_EQ(p11->C_WrapKey(s, &pad, 17, key, nullptr, &wrappedLength), CKR_OK);
        Bytes wrapped(wrappedLength);
        ASSERT_EQ(p11->C_WrapKey(s, &pad, 17, key, wrapped.data(), &wrappedLength), CKR_OK);
        EXPECT_EQ(wrappedLength, wrapped.size());
        EXPECT_GT(wrappedLength, 16u);
        EXPECT_EQ(p11->C_WrapKey(s, &pad, 17, 17, nullptr, &wrappedLength), CKR_INFORMATION_SENSITIVE);
        EXPECT_EQ(p11->C_WrapKey(s, &pad, key, key, nullptr, &wrappedLength), CKR_KEY_FUNCTION_NOT_PERMITTED);

        // The same parameter always gives the same key.
        unsigned char parameter[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        CK_MECHANISM derive{CKM_DES3_CBC_PAD, parameter, sizeof parameter};
        CK_OBJECT_HANDLE derived1 = 0, derived2 = 0;
        ASSERT_EQ(p11->C_DeriveKey(s, &derive, key, nullptr, 0, &derived1), CKR_OK);
        ASSERT_EQ(p11->C_DeriveKey(s, &derive, key, nullptr, 0, &derived2), CKR_OK);
        EXPECT_EQ(derived1, derived2);
        EXPECT_NE(derived1, key);

        // No template may describe more than a slot key has.
        char label[] = "x";
        CK_ATTRIBUTE withLabel{CKA_LABEL, label, 1};
        EXPECT_EQ(p11->C_GenerateKey(s, &keyGen, &withLabel, 1, &key), CKR_TEMPLATE_INCONSISTENT);
        // A template that is announced must be there, the private key's too.
        CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        EXPECT_EQ(p11->C_GenerateKeyPair(s, &pairGen, nullptr, 2, nullptr, 0, &publicKey, &privateKey),
                  CKR_ARGUMENTS_BAD);
        EXPECT_EQ(p11->C_GenerateKeyPair(s, &pairGen, nullptr, 0, nullptr, 3, &publicKey, &privateKey),
                  CKR_ARGUMENTS_BAD);
        EXPECT_EQ(rig.key().keyLog().find("GENERATE PAIR"), std::string::npos) << "nothing reached the key";
        EXPECT_EQ(p11->C_UnwrapKey(s, &pad, 17, wrapped.data(), wrapped.size(), nullptr, 0, &key),
                  CKR_FUNCTION_NOT_SUPPORTED);

        Bytes random(600);
        ASSERT_EQ(p11->C_GenerateRandom(s, random.data(), random.size()), CKR_OK);
        EXPECT_NE(random, Bytes(600, 0));

        // The key's own slots serve the logged-in user only.
        ASSERT_EQ(p11->C_Logout(s), CKR_OK);
        EXPECT_EQ(p11->C_EncryptInit(s, &cbc, key), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(p11->C_GenerateKey(s, &keyGen, nullptr, 0, &key), CKR_USER_NOT_LOGGED_IN);
    });
}

TEST(CryptoOperations, AKeyTakenOutDuringASignatureEndsItAsNotPresent)
{
    // The steps after C_SignInit run inside the card transaction the Init
    // started and leave the key's presence to the key commands: a key taken
    // out meanwhile must still end the signature, never sign or report a
    // device fault.
    logintest::runWithRig([](LoginRig &rig) {
        CK_FUNCTION_LIST *p11 = rig.module().list();
        CK_SESSION_HANDLE s = rig.openAndLogin();
        Pair pair = generatePair(p11, s, {});
        ASSERT_NE(pair.privateKey, CK_INVALID_HANDLE) << rig.logs();
        Bytes data(300, 0x5a);
        CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};

        // Present throughout: the steps sign as before.
        ASSERT_EQ(p11->C_SignInit(s, &sha1, pair.privateKey), CKR_OK);
        ASSERT_EQ(p11->C_SignUpdate(s, data.data(), 100), CKR_OK);
        Bytes signature(128);
        CK_ULONG length = signature.size();
        ASSERT_EQ(p11->C_SignUpdate(s, data.data() + 100, 200), CKR_OK);
        ASSERT_EQ(p11->C_SignFinal(s, signature.data(), &length), CKR_OK);

        ASSERT_EQ(p11->C_SignInit(s, &sha1, pair.privateKey), CKR_OK);
        ASSERT_EQ(p11->C_SignUpdate(s, data.data(), 100), CKR_OK);
        ASSERT_TRUE(rig.key().eject()) << rig.logs();
        CK_RV update = p11->C_SignUpdate(s, data.data() + 100, 200);
        length = signature.size();
        CK_RV final = update == CKR_OK ? p11->C_SignFinal(s, signature.data(), &length) : update;
        // Either the step found the key gone, or the module had already
        // closed the session on the removal.
        EXPECT_TRUE(final == CKR_TOKEN_NOT_PRESENT || final == CKR_SESSION_HANDLE_INVALID ||
                    final == CKR_SESSION_CLOSED || final == CKR_DEVICE_REMOVED)
            << std::hex << final;
    });
}

}  // namespace
