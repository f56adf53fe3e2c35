// The mechanism tables and the rules for operations on the key that hold
// without a key: what each mechanism is offered for, how input is cut for
// the key, and the refusals before anything reaches the key.
#include <gtest/gtest.h>

#include <vector>

#include "Mechanisms.h"
#include "Session.h"
#include "Slot.h"

namespace {

using namespace cryptoki;

// getMechanismList follows the two-call size pattern: a null list only reports the count, a count
// too small for the list is refused but rewritten with the needed count, and a null count pointer
// is refused outright.
TEST(Mechanisms, ListInOrderWithSizeQueryAndShortBuffer)
{
    CK_ULONG count = 0;
    ASSERT_EQ(getMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 7u);

    CK_MECHANISM_TYPE list[7] = {};
    // Claiming room for 3 of the 7 types fails with CKR_BUFFER_TOO_SMALL and sets count back to 7,
    // so the next call on the same variable has room for all of them.
    count = 3;
    EXPECT_EQ(getMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 7u);

    ASSERT_EQ(getMechanismList(list, &count), CKR_OK);
    // The order is fixed, so a host walking the list always sees the same sequence; comparing
    // whole vectors shows every position that differs.
    std::vector<CK_MECHANISM_TYPE> expected{CKM_DES3_CBC,     CKM_DES3_CBC_PAD,          CKM_DES3_ECB,
                                            CKM_DES3_KEY_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS,
                                            CKM_SHA1_RSA_PKCS};
    EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(list, list + 7), expected);
    // The standard value of SHA-1 with RSA, which hosts ask for by name.
    EXPECT_EQ(list[6], 0x6u);
    EXPECT_EQ(getMechanismList(list, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Mechanisms, InfoFlagsPerMechanism)
{
    // Each row pairs a mechanism with the exact flags word it must report; the word is compared
    // whole, so one extra or missing bit fails the row.
    struct Case {
        CK_MECHANISM_TYPE type;
        CK_FLAGS flags;
    } cases[] = {
        {CKM_DES3_CBC, 0x301},       {CKM_DES3_CBC_PAD, 0xE0301},          {CKM_DES3_ECB, 0x301},
        {CKM_DES3_KEY_GEN, 0x8001},  {CKM_RSA_PKCS_KEY_PAIR_GEN, 0x10001}, {CKM_RSA_PKCS, 0x301},
        {CKM_SHA1_RSA_PKCS, 0x2801},
    };
    for (const Case &c : cases) {
        // Failures are tagged with the mechanism value of the row.
        SCOPED_TRACE(c.type);
        // The key sizes start at 1, so reading back zero proves getMechanismInfo wrote them rather
        // than leaving them alone.
        CK_MECHANISM_INFO info{1, 1, 0};
        ASSERT_EQ(getMechanismInfo(c.type, &info), CKR_OK);
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.ulMinKeySize, 0u);
        EXPECT_EQ(info.ulMaxKeySize, 0u);
    }
    CK_MECHANISM_INFO info;
    // A value outside the seven listed types is refused as an unknown mechanism.
    EXPECT_EQ(getMechanismInfo(0x301, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(getMechanismInfo(CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Mechanisms, AlgorithmOnTheKeyByOperation)
{
    // Each row gives a mechanism and an operation flag, the result getCipherAlgoritm must return
    // and, on success, the algorithm numbers and block size of the entry it points to.
    struct Case {
        CK_MECHANISM_TYPE type;
        CK_FLAGS operation;
        CK_RV rv;
        // A zero marks the number a row expects to be unset, for example the cipher of the signing
        // row.
        uint32_t cipher, signature;
        // 8 for the DES3 rows, 0 for the RSA rows.
        uint64_t block;
    } cases[] = {
        {CKM_DES3_CBC, CKF_ENCRYPT, CKR_OK, 1, 0, 8},
        {CKM_DES3_CBC_PAD, CKF_DECRYPT, CKR_OK, 3, 0, 8},
        {CKM_DES3_ECB, CKF_ENCRYPT, CKR_OK, 5, 0, 8},
        {CKM_RSA_PKCS, CKF_DECRYPT, CKR_OK, 10, 0, 0},
        {CKM_SHA1_RSA_PKCS, CKF_SIGN, CKR_OK, 0, 11, 0},
        // A CKM_RSA_PKCS signature is set up as an encryption, not a signature.
        {CKM_RSA_PKCS, CKF_SIGN, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKM_SHA1_RSA_PKCS, CKF_ENCRYPT, CKR_MECHANISM_INVALID, 0, 0, 0},
        // Offered, but not an operation on the key.
        {CKM_DES3_KEY_GEN, CKF_GENERATE, CKR_MECHANISM_INVALID, 0, 0, 0},
        {0x301, CKF_ENCRYPT, CKR_MECHANISM_INVALID, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.operation);
        // Starts null; rows that expect a refusal skip the field checks, so the pointer is never
        // read for them.
        const CipherAlgorithmInfo *entry = nullptr;
        ASSERT_EQ(getCipherAlgoritm(c.type, c.operation, &entry), c.rv);
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(entry->cipherAlgorithm, c.cipher);
        EXPECT_EQ(entry->signatureAlgorithm, c.signature);
        EXPECT_EQ(entry->blockSize, c.block);
    }
    // A null out pointer is refused even for a pair that is valid.
    EXPECT_EQ(getCipherAlgoritm(CKM_DES3_CBC, CKF_ENCRYPT, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Mechanisms, InputPerProcessCommand)
{
    // For blocks of 8 and 16 the chunk is the largest multiple of the block not above 255 (31 x 8
    // = 248, 15 x 16 = 240); a block of 250 fits whole, while 256 and 0 both give 255.
    EXPECT_EQ(tokenChunkSize(8), 248u) << "600 bytes go as 248, 248 and 104";
    EXPECT_EQ(tokenChunkSize(16), 240u);
    EXPECT_EQ(tokenChunkSize(250), 250u);
    EXPECT_EQ(tokenChunkSize(256), 255u) << "an RSA-2048 block";
    EXPECT_EQ(tokenChunkSize(0), 255u);
}

// Without a key attached nothing reaches a key: every operation is refused
// before, with the result that tells the host why.
TEST(KeyOperationsWithoutKey, RefusedBeforeTheKey)
{
    // A slot with no token behind it: each refusal below ends at the point where the token would
    // be needed.
    Slot slot;
    Session session{1, &slot, Session::kReadWriteUser};
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    unsigned char buffer[256];
    // Reused as the in/out output size across the calls below.
    CK_ULONG length = sizeof buffer;

    // The handle is checked before the token: an unissued handle is invalid, and only after issue
    // does signInit reach the token-not-present refusal.
    EXPECT_EQ(session.signInit(&sha1, HandleRegistry::kPrivateKeyBase), CKR_OBJECT_HANDLE_INVALID) << "never issued";
    slot.handles().issue(HandleRegistry::kPrivateKeyBase);
    EXPECT_EQ(session.signInit(&sha1, HandleRegistry::kPrivateKeyBase), CKR_TOKEN_NOT_PRESENT);

    // signInit failed, so no sign, encrypt or decrypt operation is active, and each continuation
    // call is refused as not initialized.
    EXPECT_EQ(session.sign(buffer, 20, buffer, &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(session.signUpdate(buffer, 20), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(session.signFinal(buffer, &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(session.encryptUpdate(buffer, 8, buffer, &length, true), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(session.decryptFinal(buffer, &length), CKR_OPERATION_NOT_INITIALIZED);

    // Asking for random bytes needs the token; a zero length returns CKR_OK first, and a null
    // buffer with a length is bad arguments.
    EXPECT_EQ(session.getRandom(buffer, 16), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(session.getRandom(buffer, 0), CKR_OK) << "nothing asked, nothing to refuse";
    EXPECT_EQ(session.getRandom(nullptr, 16), CKR_ARGUMENTS_BAD);

    CK_MECHANISM keyGen{CKM_DES3_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    char label[] = "x";
    CK_ATTRIBUTE withLabel{CKA_LABEL, label, 1};
    // A key-slot key has no label: the template cannot describe it.
    EXPECT_EQ(session.generateKey(&keyGen, &withLabel, 1, &key), CKR_TEMPLATE_INCONSISTENT);
    // A signature mechanism cannot generate a key; only the right mechanism with an empty template
    // gets as far as the token.
    EXPECT_EQ(session.generateKey(&sha1, nullptr, 0, &key), CKR_MECHANISM_INVALID);
    EXPECT_EQ(session.generateKey(&keyGen, nullptr, 0, &key), CKR_TOKEN_NOT_PRESENT);

    CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // A null public handle pointer is refused even with the pair mechanism.
    EXPECT_EQ(session.generateKeyPair(&pairGen, nullptr, 0, nullptr, &priv), CKR_ARGUMENTS_BAD);
    // DES3 key generation is not a key pair mechanism.
    EXPECT_EQ(session.generateKeyPair(&keyGen, nullptr, 0, &pub, &priv), CKR_MECHANISM_INVALID);
    EXPECT_EQ(session.generateKeyPair(&pairGen, nullptr, 0, &pub, &priv), CKR_TOKEN_NOT_PRESENT);

    CK_MECHANISM wrap{CKM_DES3_CBC_PAD, nullptr, 0};
    // Neither handle is issued yet, so the handle check refuses first.
    EXPECT_EQ(session.wrapKey(&wrap, HandleRegistry::kUserKeyHandle, 1, nullptr, &length), CKR_OBJECT_HANDLE_INVALID);
    // Both handles are issued so the calls below get past the handle check to the mechanism and
    // key checks.
    slot.handles().issue(HandleRegistry::kUserKeyHandle);
    slot.handles().issue(1);
    EXPECT_EQ(session.wrapKey(&sha1, HandleRegistry::kUserKeyHandle, 1, nullptr, &length), CKR_MECHANISM_INVALID);
    EXPECT_EQ(session.wrapKey(&wrap, 1, 1, nullptr, &length), CKR_KEY_FUNCTION_NOT_PERMITTED)
        << "only the user key wraps";
    // A signature mechanism cannot derive; with the DES3 mechanism, handle 2, never issued, is
    // refused as invalid.
    EXPECT_EQ(session.deriveKey(&sha1, 1, &key), CKR_MECHANISM_INVALID);
    EXPECT_EQ(session.deriveKey(&wrap, 2, &key), CKR_OBJECT_HANDLE_INVALID);
}

}  // namespace
