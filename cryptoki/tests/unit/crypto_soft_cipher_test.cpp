// Triple-DES with temporary keys, run in the module: known answers (the
// three-key ECB vector of NIST SP 800-67, the others cross-checked with
// `openssl enc`), multi-part feeding, size queries that consume nothing,
// and the refusals.
#include <gtest/gtest.h>

#include <halvane/hex_text.h>

#include <cstring>
#include <string>
#include <vector>

#include "Session.h"
#include "Slot.h"
#include "SoftCipher.h"

namespace {

using cryptoki::Session;
using cryptoki::Slot;
using Bytes = std::vector<unsigned char>;

using halvane::test::hexBytes;

// Bytes of a C string without its terminating zero.
Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

// 24 bytes, three 8-byte parts; kKey2 is its first 16 bytes.
const Bytes kKey3 = hexBytes("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
const Bytes kKey2 = hexBytes("0123456789ABCDEF23456789ABCDEF01");
// 24 characters, exactly three 8-byte blocks, so the unpadded ECB and CBC modes take it whole.
const Bytes kFox = text("The qufck brown fox jump");

struct KnownAnswer {
    const char *name;
    CK_MECHANISM_TYPE mechanism;
    Bytes key;
    // An empty value becomes a null parameter in mechanism().
    Bytes iv;  // the mechanism parameter
    Bytes plain;
    Bytes cipher;
};

// With a zero IV the first CBC block equals the first ECB block under the same key, as both
// two-key rows show; the padded rows grow by one block (24 plain bytes give 32).
const KnownAnswer kAnswers[] = {
    {"ecb three keys", CKM_DES3_ECB, kKey3, {}, kFox, hexBytes("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900")},
    {"ecb two keys", CKM_DES3_ECB, kKey2, {}, kFox, hexBytes("c44862f70cf2fbdc9077d0909fa91b884cabd61fc58e0cbb")},
    {"cbc three keys", CKM_DES3_CBC, kKey3, hexBytes("1122334455667788"), kFox,
     hexBytes("d9da2d29b4b07dc3681c146d283220d4a5cd0696ce2b3d42")},
    // No IV given: eight zero bytes.
    {"cbc two keys, zero iv",
     CKM_DES3_CBC,
     kKey2,
     {},
     kFox,
     hexBytes("c44862f70cf2fbdc3c73e663f3d23cf4ff7318fd670f51d9")},
    {"cbc pad three keys", CKM_DES3_CBC_PAD, kKey3, hexBytes("0001020304050607"), kFox,
     hexBytes("f368d06f3bbd614e60f2d0245cad3f818d5c69f2cb3fd5c7efa5066e2c4e03b9")},
    // 20 bytes become 24; a 24-byte parameter gives its first 8 as the IV.
    {"cbc pad two keys", CKM_DES3_CBC_PAD, kKey2, hexBytes("000102030405060708090a0b0c0d0e0f1011121314151617"),
     text("twenty bytes of data"), hexBytes("960a2b3a294a1a01635aeab10383f748396fc9d25f00a49c")},
};

// Each test gets a fresh Slot and a session in the public read-write state; keys are added as
// temporary objects of that slot.
class SoftCipherSession : public ::testing::Test {
protected:
    // Each call makes a new DES3 secret key object from class, type and value attributes and
    // issues its handle; without the issue the session refuses the handle as invalid.
    CK_OBJECT_HANDLE addKey(const Bytes &value)
    {
        CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = CKK_DES3;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &objectClass, sizeof objectClass},
            {CKA_KEY_TYPE, &keyType, sizeof keyType},
            {CKA_VALUE, const_cast<unsigned char *>(value.data()), value.size()},
        };
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(slot.addNewCert(1, t, 3, &handle), CKR_OK);
        slot.handles().issue(handle);
        return handle;
    }

    // An empty parameter becomes a null pointer with length 0, not a pointer into an empty vector.
    static CK_MECHANISM mechanism(CK_MECHANISM_TYPE type, const Bytes &parameter)
    {
        return {type, parameter.empty() ? nullptr : const_cast<unsigned char *>(parameter.data()), parameter.size()};
    }

    // Runs one single-part encryption with a fresh key; the output buffer is 16 bytes longer than
    // the input to leave room for padding, then is cut to the length written.
    Bytes encrypt(const KnownAnswer &k, const Bytes &input)
    {
        CK_MECHANISM m = mechanism(k.mechanism, k.iv);
        EXPECT_EQ(session.encryptInit(&m, addKey(k.key)), CKR_OK);
        Bytes out(input.size() + 16);
        CK_ULONG length = out.size();
        // The final flag true makes this a single-part call that also ends the operation.
        EXPECT_EQ(session.encryptUpdate(input.data(), input.size(), out.data(), &length, true), CKR_OK);
        out.resize(length);
        return out;
    }

    Slot slot;
    Session session{1, &slot, Session::kReadWritePublic};
};

TEST_F(SoftCipherSession, SinglePartKnownAnswersBothWays)
{
    // Each answer is checked both ways, the decryption with a second key object of the same value.
    for (const KnownAnswer &k : kAnswers) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(encrypt(k, k.plain), k.cipher);

        CK_MECHANISM m = mechanism(k.mechanism, k.iv);
        ASSERT_EQ(session.decryptInit(&m, addKey(k.key)), CKR_OK);
        Bytes out(k.cipher.size());
        CK_ULONG length = out.size();
        ASSERT_EQ(session.decryptUpdate(k.cipher.data(), k.cipher.size(), out.data(), &length, true), CKR_OK);
        out.resize(length);
        EXPECT_EQ(out, k.plain);
        // The single-part call ended the operation.
        EXPECT_EQ(session.decryptFinal(out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    }
}

// Pieces of 5, 11 and up to 100 bytes split the input off block boundaries: 24 bytes go as 5, 11,
// 8 and 32 bytes as 5, 11, 16, and the pieces plus the final output must equal the single-part
// answer.
TEST_F(SoftCipherSession, MultiPartInUnevenPiecesGivesTheSameAnswer)
{
    for (const KnownAnswer &k : kAnswers) {
        SCOPED_TRACE(k.name);
        for (bool encrypting : {true, false}) {
            const Bytes &input = encrypting ? k.plain : k.cipher;
            const Bytes &expected = encrypting ? k.cipher : k.plain;
            CK_MECHANISM m = mechanism(k.mechanism, k.iv);
            CK_OBJECT_HANDLE key = addKey(k.key);
            ASSERT_EQ(encrypting ? session.encryptInit(&m, key) : session.decryptInit(&m, key), CKR_OK);
            Bytes all;
            size_t position = 0;
            for (size_t piece : {5u, 11u, 100u}) {
                // The last piece is cut to what is left; 116 bytes in total covers every input
                // here (at most 32).
                size_t n = std::min(piece, input.size() - position);
                // Room for any update output here.
                unsigned char out[64];
                CK_ULONG length = sizeof out;
                CK_RV rv = encrypting ? session.encryptUpdate(input.data() + position, n, out, &length, false)
                                      : session.decryptUpdate(input.data() + position, n, out, &length, false);
                ASSERT_EQ(rv, CKR_OK);
                all.insert(all.end(), out, out + length);
                position += n;
            }
            // The final call gives at most one block, so 16 bytes is enough.
            unsigned char out[16];
            CK_ULONG length = sizeof out;
            ASSERT_EQ(encrypting ? session.encryptFinal(out, &length) : session.decryptFinal(out, &length), CKR_OK);
            all.insert(all.end(), out, out + length);
            EXPECT_EQ(all, expected) << (encrypting ? "encrypting" : "decrypting");
        }
    }
}

TEST_F(SoftCipherSession, SizeQueryReportsTheRealLengthAndConsumesNothing)
{
    // The two-key padded CBC row: 20 bytes in, 24 out.
    const KnownAnswer &k = kAnswers[5];  // 20 bytes padded to 24
    CK_MECHANISM m = mechanism(k.mechanism, k.iv);
    ASSERT_EQ(session.encryptInit(&m, addKey(k.key)), CKR_OK);

    CK_ULONG length = 0;
    // A null output buffer asks only for the size: 20 bytes rounded up to the next multiple of 8
    // is 24.
    ASSERT_EQ(session.encryptUpdate(k.plain.data(), k.plain.size(), nullptr, &length, true), CKR_OK);
    EXPECT_EQ(length, 24u);
    // A buffer too small is told the size; the same call again with room
    // gives the answer, so the data was not fed twice.
    Bytes out(23);
    length = out.size();
    ASSERT_EQ(session.encryptUpdate(k.plain.data(), k.plain.size(), out.data(), &length, true), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 24u);
    out.resize(length);
    ASSERT_EQ(session.encryptUpdate(k.plain.data(), k.plain.size(), out.data(), &length, true), CKR_OK);
    EXPECT_EQ(out, k.cipher);

    // Sizes of the parts: whole blocks only, the padded last block at the end;
    // a padded decryption keeps its last block back until the final call.
    struct Case {
        // Each row: direction, bytes fed in one non-final update, then the sizes that update and
        // the final call must give. Encrypting 21 bytes gives 16 now and 8 at the end (5 left plus
        // 3 of padding); decrypting 24 gives 16 and holds 8 back.
        bool encrypting;
        size_t fed;
        CK_ULONG update, final;
    } cases[] = {{true, 3, 0, 8}, {true, 8, 8, 8}, {true, 21, 16, 8}, {false, 8, 0, 8}, {false, 24, 16, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.encrypting << " " << c.fed);
        CK_OBJECT_HANDLE key = addKey(k.key);
        ASSERT_EQ(c.encrypting ? session.encryptInit(&m, key) : session.decryptInit(&m, key), CKR_OK);
        // For decryption the input is the first bytes of real ciphertext, so it is whole blocks of
        // this key.
        Bytes input(c.fed, 0x41);
        if (!c.encrypting)
            input.assign(k.cipher.begin(), k.cipher.begin() + static_cast<std::ptrdiff_t>(c.fed));
        CK_ULONG size = 0;
        // The size query is answered without consuming: the same input fed next must give exactly
        // that size.
        ASSERT_EQ(c.encrypting ? session.encryptUpdate(input.data(), input.size(), nullptr, &size, false)
                               : session.decryptUpdate(input.data(), input.size(), nullptr, &size, false),
                  CKR_OK);
        EXPECT_EQ(size, c.update);
        Bytes out(64);
        CK_ULONG got = out.size();
        ASSERT_EQ(c.encrypting ? session.encryptUpdate(input.data(), input.size(), out.data(), &got, false)
                               : session.decryptUpdate(input.data(), input.size(), out.data(), &got, false),
                  CKR_OK);
        EXPECT_EQ(got, c.update);
        size = 0;
        ASSERT_EQ(c.encrypting ? session.encryptFinal(nullptr, &size) : session.decryptFinal(nullptr, &size), CKR_OK);
        EXPECT_EQ(size, c.final);
        // Leave nothing running for the next case.
        got = out.size();
        // Ends the operation so the next init is not refused as an operation already active.
        c.encrypting ? session.encryptFinal(out.data(), &got) : session.decryptFinal(out.data(), &got);
    }
}

TEST_F(SoftCipherSession, RefusalsAndTheirEffectOnTheOperation)
{
    // Empty parameters: no IV, which kAnswers shows means eight zero bytes.
    CK_MECHANISM cbc = mechanism(CKM_DES3_CBC, {});
    CK_MECHANISM pad = mechanism(CKM_DES3_CBC_PAD, {});
    CK_OBJECT_HANDLE key = addKey(kKey3);
    unsigned char out[64];
    CK_ULONG length = sizeof out;

    // Not whole blocks where nothing pads: the cipher refuses, the
    // operation is over.
    ASSERT_EQ(session.encryptInit(&cbc, key), CKR_OK);
    // 20 bytes are not whole blocks for unpadded CBC.
    EXPECT_EQ(session.encryptUpdate(kFox.data(), 20, out, &length, true), CKR_ARGUMENTS_BAD);
    length = sizeof out;
    // The refusal ended the operation, so even whole blocks are now refused as not initialized.
    EXPECT_EQ(session.encryptUpdate(kFox.data(), 24, out, &length, true), CKR_OPERATION_NOT_INITIALIZED);

    // Bad padding: a block that decrypts to anything but valid padding.
    ASSERT_EQ(session.decryptInit(&pad, key), CKR_OK);
    length = sizeof out;
    // kFox is plaintext, not ciphertext of this key.
    EXPECT_EQ(session.decryptUpdate(kFox.data(), 24, out, &length, true), CKR_ARGUMENTS_BAD);

    // One software operation per session.
    ASSERT_EQ(session.encryptInit(&pad, key), CKR_OK);
    // The second init fails whether it is encryption or decryption.
    EXPECT_EQ(session.encryptInit(&pad, key), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(session.decryptInit(&pad, key), CKR_OPERATION_ACTIVE);
    length = sizeof out;
    // A final call with nothing fed still succeeds.
    EXPECT_EQ(session.encryptFinal(out, &length), CKR_OK);
    EXPECT_EQ(length, 8u) << "an empty message still gets its padding block";

    // Keys and mechanisms the software path does not take.
    CK_MECHANISM rsa = mechanism(CKM_RSA_PKCS, {});
    // RSA cannot run on a temporary DES3 key.
    EXPECT_EQ(session.encryptInit(&rsa, key), CKR_ARGUMENTS_BAD);
    // An 8-byte value is too short for a DES3 key.
    EXPECT_EQ(session.encryptInit(&pad, addKey(hexBytes("0011223344556677"))), CKR_ARGUMENTS_BAD) << "8-byte key";
    // A cipher is no signature mechanism, whatever the key; a signature
    // mechanism cannot use a temporary key.
    EXPECT_EQ(session.signInit(&pad, key), CKR_MECHANISM_INVALID);
    CK_MECHANISM sha1 = mechanism(CKM_SHA1_RSA_PKCS, {});
    EXPECT_EQ(session.signInit(&sha1, key), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // key + 100 was never issued.
    EXPECT_EQ(session.encryptInit(&pad, key + 100), CKR_OBJECT_HANDLE_INVALID) << "not issued";
    EXPECT_EQ(session.encryptInit(nullptr, key), CKR_ARGUMENTS_BAD);
}

// make returns null where it cannot build a cipher: 24- and 16-byte keys are accepted, 15 bytes, a
// key generation mechanism or a null key are refused.
TEST(SoftCipherDirect, FactoryRefusesWhatItCannotRun)
{
    const unsigned char key[24] = {1};
    EXPECT_NE(cryptoki::SoftCipher::make(CKM_DES3_ECB, nullptr, 0, key, 24, true), nullptr);
    EXPECT_NE(cryptoki::SoftCipher::make(CKM_DES3_CBC, nullptr, 0, key, 16, false), nullptr);
    EXPECT_EQ(cryptoki::SoftCipher::make(CKM_DES3_CBC, nullptr, 0, key, 15, true), nullptr);
    EXPECT_EQ(cryptoki::SoftCipher::make(CKM_DES3_KEY_GEN, nullptr, 0, key, 24, true), nullptr);
    EXPECT_EQ(cryptoki::SoftCipher::make(CKM_DES3_ECB, nullptr, 0, nullptr, 24, true), nullptr);
}

}  // namespace
