// The exact APDUs of a derivation, of a cipher and a signature fed in
// pieces, and of the two repairs, recorded where the library hands them to
// the key and compared with traces written out from the key's command table.
// "[" and "]" mark where the library opens and closes the key's transaction;
// "> " is an APDU sent, "< " the status word it got back.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/hex.h>

#include "TokenHandle.h"
#include "keysim_token.h"
#include "vxtoken/keys.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Passes every call through to the simulated key and records it in trace, so a test can compare
// the exact command stream the library produced with a written-out transcript.
class TracingToken : public tokentest::KeysimToken {
public:
    using KeysimToken::KeysimToken;

    int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) override
    {
        // The command is recorded before it is sent, so a command the key rejects still appears in
        // the trace.
        trace += "> " +
            halvane::hex::encode(static_cast<const unsigned char *>(apdu), length, halvane::hex::Case::Upper) + "\n";
        int result = KeysimToken::send_impl(apdu, length, reply, replyLength);
        // Only the last two reply bytes, the status word, are recorded. A nonzero result, or a
        // reply shorter than two bytes, is logged as a transport failure instead. The result is
        // returned unchanged, so the library sees the same outcome as it would without tracing.
        if (result == 0 && *replyLength >= 2)
            trace += "< " +
                halvane::hex::encode(static_cast<const unsigned char *>(reply) + *replyLength - 2, 2,
                                     halvane::hex::Case::Upper) +
                "\n";
        else
            trace += "< transport failure\n";
        return result;
    }
    int _startTransaction() override
    {
        trace += "[\n";
        return KeysimToken::_startTransaction();
    }
    int _endTransaction(bool reset) override
    {
        // The reset flag stays visible, so a transcript ending in "] reset" differs from one
        // ending in "]".
        trace += reset ? "] reset\n" : "]\n";
        return KeysimToken::_endTransaction(reset);
    }

    // Grows across calls until a test clears it.
    std::string trace;
};

// Lines joined as the token records them.
std::string lines(const std::vector<std::string> &expected)
{
    std::string out;
    for (const std::string &line : expected)
        out += line + "\n";
    return out;
}

// Counts up from first and wraps modulo 256 through the cast; sequence(0xA0, 8) gives A0 A1 .. A7.
Bytes sequence(unsigned char first, size_t length)
{
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<unsigned char>(first + i);
    return out;
}

class KeyCommandTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        key = tokentest::makeKey();
        token = std::make_unique<TracingToken>(key);
        ASSERT_EQ(token->connect(nullptr), 0);
        ASSERT_EQ(token->selectAID(), 0);
        // The library reaches the key only through this handle, so every command it sends passes
        // through TracingToken.
        handle.token = token.get();
        // The connect and application-select APDUs are dropped here, so each transcript starts at
        // the library call under test.
        token->trace.clear();
    }
    _TokenHandle *h() { return &handle; }
    // Arms the simulated key to answer a command with instruction ins and first parameter p1 with
    // status sw. It matches once (remaining 1), so the command the library sends again gets 9000.
    void addFault(int ins, int p1, uint16_t sw)
    {
        keysim::FaultRule rule;
        rule.ins = ins;
        rule.p1 = p1;
        rule.sw = sw;
        rule.remaining = 1;
        key->engine().faults().add(rule);
    }

    // Shared with the TracingToken built from it, so faults added here apply to the key the token
    // talks to.
    std::shared_ptr<keysim::InProcessKey> key;
    std::unique_ptr<TracingToken> token;
    _TokenHandle handle{};
};

// Derivation input 00 01 .. 17; its first 16 bytes are the key, named by
// their SHA-1 digest, and its first 8 bytes the IV.
const char kDigest[] = "56178B86A57FAC22899A9964185C2CC96E7DA589";
// Lc 0x14 is 20, the byte length of the SHA-1 digest (40 hex digits) that names the key.
const std::string kLookup = std::string("> 00F03A0014") + kDigest;
// In the select command, P1 03 is cipher 3 and P2 00 is slot 0. Lc 8 carries the IV, which is the
// input's first 8 bytes.
const std::string kSelect = "> 00F2030008"
                            "0001020304050607";
// In the process command, P1 01 marks the final piece and P2 00 means encryption. Lc 0x18 covers
// the whole 24-byte input.
const std::string kProcess = "> 00F4010018"
                             "000102030405060708090A0B0C0D0E0F1011121314151617";

TEST_F(KeyCommandTrace, DerivationImportsNamesSelectsAndProcessesInOneTransaction)
{
    const Bytes data = sequence(0x00, 24);
    unsigned char out[16];

    // First time: no key of that name; imported into a slot the key
    // chooses (type 1, 128 bits), named, selected with cipher 3, and the
    // whole input processed as one final encryption.
    ASSERT_EQ(vxtoken_deriveKey(h(), data.data(), 24, out, 16), 0u);
    // The import's Lc 0x13 is 19: one type byte (01), two bytes of key size (0080, 128 bits) and
    // the 16 key bytes. P2 FF leaves the slot to the key. The naming command then carries the
    // 20-byte digest, and all of it sits between one "[" and "]".
    EXPECT_EQ(token->trace,
              lines({
                  "[",
                  kLookup,
                  "< 6A82",
                  "> 00F036FF13"
                  "01"
                  "0080"
                  "000102030405060708090A0B0C0D0E0F",
                  "< 9000",
                  std::string("> 00F0370014") + kDigest,
                  "< 9000",
                  kSelect,
                  "< 9000",
                  kProcess,
                  "< 9000",
                  "]",
              }));

    // Again: the lookup finds the key in slot 0.
    token->trace.clear();
    ASSERT_EQ(vxtoken_deriveKey(h(), data.data(), 24, out, 16), 0u);
    // With the name found (9000), import and naming are skipped; only select and process follow.
    EXPECT_EQ(token->trace, lines({"[", kLookup, "< 9000", kSelect, "< 9000", kProcess, "< 9000", "]"}));

    // The key asks for the key to be imported again: blank name, delete,
    // and the whole import, select and process once more.
    addFault(0xF4, -1, 0x9101);
    token->trace.clear();
    ASSERT_EQ(vxtoken_deriveKey(h(), data.data(), 24, out, 16), 0u);
    // After 9101 the library blanks the name with 20 zero bytes and deletes with a header-only
    // command that has no Lc. It then finds the name gone (6A82) and repeats the first run's
    // import, naming, select and process, all inside the same transaction.
    EXPECT_EQ(token->trace,
              lines({
                  "[",
                  kLookup,
                  "< 9000",
                  kSelect,
                  "< 9000",
                  kProcess,
                  "< 9101",
                  "> 00F0370014"
                  "0000000000000000000000000000000000000000",
                  "< 9000",
                  "> 00F03400",
                  "< 9000",
                  kLookup,
                  "< 6A82",
                  "> 00F036FF13"
                  "01"
                  "0080"
                  "000102030405060708090A0B0C0D0E0F",
                  "< 9000",
                  std::string("> 00F0370014") + kDigest,
                  "< 9000",
                  kSelect,
                  "< 9000",
                  kProcess,
                  "< 9000",
                  "]",
              }));
}

TEST_F(KeyCommandTrace, CipherSelectThenProcessInPieces)
{
    const Bytes keyValue = sequence(0x40, 16);
    // The returned slot 2 becomes P2 of the select below.
    ASSERT_EQ(vxtoken_createKey(h(), 2, VXTOKEN_KEY_TYPE_SECRET_128, 128, keyValue.data(), 16), 2u);
    token->trace.clear();

    const Bytes iv = sequence(0xA0, 8);
    const Bytes first = sequence(0x10, 16), last = sequence(0x20, 5);
    unsigned char out[64];
    unsigned long outLength = sizeof out;
    // Select header 00F20302: P1 03 is the padded CBC cipher and P2 02 is the slot. Lc 8 carries
    // the IV A0..A7.
    ASSERT_EQ(vxtoken_cipherSelect(h(), 2, VXTOKEN_CIPHER_DES3_CBC_PAD, iv.data(), 8), 0u);
    // The final flag is 0, so P1 is 00; P2 00 is the encrypt job and Lc 0x10 covers 16 bytes.
    ASSERT_EQ(vxtoken_cipherProcess(h(), VXTOKEN_JOB_ENCRYPT, first.data(), 16, out, &outLength, 0), 0u);
    // outLength is passed by pointer, so it is set back to the buffer size before each process
    // call.
    outLength = sizeof out;
    // Final flag 1 gives P1 01, and the 5 remaining bytes go with Lc 05.
    ASSERT_EQ(vxtoken_cipherProcess(h(), VXTOKEN_JOB_ENCRYPT, last.data(), 5, out, &outLength, 1), 0u);
    // Select of ECB without an IV: Lc 0. Decryption is job 1.
    ASSERT_EQ(vxtoken_cipherSelect(h(), 2, VXTOKEN_CIPHER_DES3_ECB, nullptr, 0), 0u);
    outLength = sizeof out;
    // Decryption shows in P2 (01) and the final flag in P1 (01), as in 00F4010110.
    ASSERT_EQ(vxtoken_cipherProcess(h(), VXTOKEN_JOB_DECRYPT, first.data(), 16, out, &outLength, 1), 0u);
    // Each command is a transaction of its own.
    EXPECT_EQ(token->trace,
              lines({
                  "[",
                  "> 00F2030208"
                  "A0A1A2A3A4A5A6A7",
                  "< 9000",
                  "]",
                  "[",
                  "> 00F4000010"
                  "101112131415161718191A1B1C1D1E1F",
                  "< 9000",
                  "]",
                  "[",
                  "> 00F4010005"
                  "2021222324",
                  "< 9000",
                  "]",
                  "[",
                  "> 00F2050200",
                  "< 9000",
                  "]",
                  "[",
                  "> 00F4010110"
                  "101112131415161718191A1B1C1D1E1F",
                  "< 9000",
                  "]",
              }));
}

TEST_F(KeyCommandTrace, SignatureAccumulatedOverPieces)
{
    unsigned char publicKey[300];
    unsigned short publicKeyLength = sizeof publicKey;
    // Slot 3 comes back as the result and becomes P2 of the signature select.
    ASSERT_EQ(vxtoken_generateKeyPair(h(), 3, VXTOKEN_KEY_PAIR_RSA, 1024, publicKey, &publicKeyLength), 3u);
    token->trace.clear();

    const Bytes a = {'a', 'b', 'c', 'd'}, b = {'e', 'f', 'g'};
    unsigned char signature[128];
    // A 1024-bit RSA signature is 1024 / 8 = 128 bytes.
    unsigned long signatureLength = sizeof signature;
    // Header 00F20B03: P1 0B is the signature scheme and P2 03 is the slot. Lc is 00 because no IV
    // is given.
    ASSERT_EQ(vxtoken_signSelect(h(), 3, VXTOKEN_SIGNATURE_SHA1_RSA_PKCS, nullptr, 0), 0u);
    // Pieces carry no output buffers. Each is sent with P1 00 (not final) and P2 02 (sign job),
    // with "abcd" as 61626364.
    ASSERT_EQ(vxtoken_cipherProcess(h(), VXTOKEN_JOB_SIGN, a.data(), 4, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(vxtoken_cipherProcess(h(), VXTOKEN_JOB_SIGN, b.data(), 3, nullptr, nullptr, 0), 0u);
    // The final call has no data, so Lc is 00, and it receives the signature.
    ASSERT_EQ(vxtoken_cipherProcess(h(), VXTOKEN_JOB_SIGN, nullptr, 0, signature, &signatureLength, 1), 0u);
    EXPECT_EQ(signatureLength, 128u);
    EXPECT_EQ(token->trace,
              lines({
                  "[",
                  "> 00F20B0300",
                  "< 9000",
                  "]",
                  "[",
                  "> 00F4000204"
                  "61626364",
                  "< 9000",
                  "]",
                  "[",
                  "> 00F4000203"
                  "656667",
                  "< 9000",
                  "]",
                  "[",
                  "> 00F4010200",
                  "< 9000",
                  "]",
              }));
}

TEST_F(KeyCommandTrace, RepairsEraseTheBlobOrSelectTheApplicationThenSendAgain)
{
    unsigned char random[8];
    // '@' is 0x40, the P1 byte of the random command 00F04008.. in the trace below.
    addFault(0xF0, '@', 0x9302);
    ASSERT_EQ(vxtoken_getRandom(h(), random, 8), 0u);
    // On 9302 the library sends 000E0000 and then the same random command again, all within one
    // transaction.
    EXPECT_EQ(token->trace,
              lines({
                  "[",
                  "> 00F0400800",
                  "< 9302",
                  "> 000E0000",
                  "< 9000",
                  "> 00F0400800",
                  "< 9000",
                  "]",
              }));

    addFault(0xF0, '@', 0x6E00);
    token->trace.clear();
    ASSERT_EQ(vxtoken_getRandom(h(), random, 8), 0u);
    // On 6E00 it selects the application instead, with 00A40400 and a 10-byte identifier (Lc
    // 0x0A), and then resends.
    EXPECT_EQ(token->trace,
              lines({
                  "[",
                  "> 00F0400800",
                  "< 6E00",
                  "> 00A404000A"
                  "A0000004910000000101",
                  "< 9000",
                  "> 00F0400800",
                  "< 9000",
                  "]",
              }));
}

}  // namespace
