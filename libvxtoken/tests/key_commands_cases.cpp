// The key-command cases shared by the in-process and the reader runs: every
// command family's APDUs and results, cipher results checked against
// Crypto++, RSA signatures verified with the public key the key hands out,
// the repair of refusals and a full key.
#include "key_commands_cases.h"

#include <string.h>

#include <algorithm>
#include <optional>

#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <gtest/gtest.h>

#include "keysim/rsa_key.h"
#include "vxtoken/context.h"

namespace keycmdtest {

// Twenty zero bytes: the name a slot carries after it is blanked, compared against slotName in
// several cases.
const Bytes kBlankName(20, 0x00);

// Counts recorded commands with this INS and, when p1 is not negative, this P1; a negative p1
// matches any P1, so countReceived(0xB0) counts every command with INS 0xB0.
size_t KeyRig::countReceived(unsigned char ins, int p1)
{
    std::vector<Received> all = received();
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [&](const Received &r) { return r.ins == ins && (p1 < 0 || r.p1 == p1); }));
}

// Copies the simulated slot's value into plain Bytes so it compares directly with test data.
Bytes KeyRig::slotValue(int number)
{
    keysim::KeySlot s = slot(number);
    return Bytes(s.value.begin(), s.value.end());
}

// Only the characters, without a terminating zero byte.
Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Byte i is seed + 7 * i modulo 256, so patterned(3, 0x40) gives 0x40 0x47 0x4E. Since 7 is odd
// the pattern repeats only after 256 bytes, and two seeds give values that differ from the first
// byte on, which keeps digest-named imports from finding one another.
Bytes patterned(size_t length, unsigned char seed)
{
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<unsigned char>(seed + i * 7);
    return out;
}

// Twenty-byte SHA-1 digest, the size of the digest names that imported and derived keys carry.
Bytes sha1(const Bytes &data)
{
    Bytes digest(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(digest.data(), data.data(), data.size());
    return digest;
}

// Big-endian encoding of value; size 0 means its minimal length, any other size pads with leading
// zeros, as CRT components padded to the length of p need.
Bytes integerBytes(const CryptoPP::Integer &value, size_t size)
{
    Bytes out(size ? size : value.MinEncodedSize());
    value.Encode(out.data(), out.size());
    return out;
}

// Reference Triple DES from Crypto++ for the key's output: a 24-byte key selects three-key
// DES_EDE3 and any other length two-key DES_EDE2; PKCS padding only for the padded CBC algorithm,
// so unpadded input must be a multiple of 8 bytes.
Bytes des3(CipherAlgorithm algorithm, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &input)
{
    using namespace CryptoPP;
    auto padding = algorithm == VXTOKEN_CIPHER_DES3_CBC_PAD ? StreamTransformationFilter::PKCS_PADDING
                                                            : StreamTransformationFilter::NO_PADDING;
    // An empty IV stands for eight zero bytes, matching the selects without IV below; the ECB
    // modes never use it.
    Bytes ivBytes = iv.empty() ? Bytes(8, 0) : iv;
    std::string out;
    // Feeds all of input through the cipher into out in one pass.
    auto run = [&](StreamTransformation &cipher) {
        StringSource(input.data(), input.size(), true,
                     new StreamTransformationFilter(cipher, new StringSink(out), padding));
    };
    // The block type comes from the argument's type, so one body serves both key lengths.
    auto withBlock = [&](auto block) {
        using Block = decltype(block);
        if (algorithm == VXTOKEN_CIPHER_DES3_ECB) {
            if (encrypt) {
                typename ECB_Mode<Block>::Encryption c(key.data(), key.size());
                run(c);
            } else {
                typename ECB_Mode<Block>::Decryption c(key.data(), key.size());
                run(c);
            }
        } else if (encrypt) {
            typename CBC_Mode<Block>::Encryption c(key.data(), key.size(), ivBytes.data());
            run(c);
        } else {
            typename CBC_Mode<Block>::Decryption c(key.data(), key.size(), ivBytes.data());
            run(c);
        }
    };
    // Any key length other than 24 is taken as two-key; the cases here pass 16.
    if (key.size() == 24)
        withBlock(DES_EDE3());
    else
        withBlock(DES_EDE2());
    return bytesOf(out);
}

// Parses the key's public key blob: byte 0 must be 4, bytes 1 and 2 the bit count, then a two-byte
// length and the exponent, then a two-byte length and the modulus, and nothing after. A 2048-bit
// key with a 3-byte exponent gives 7 + 3 + 256 = 266 bytes.
bool parsePublicKey(const Bytes &blob, PublicKey *key)
{
    if (blob.size() < 5 || blob[0] != 4)
        return false;
    key->bits = blob[1] << 8 | blob[2];
    size_t l1 = blob[3] << 8 | blob[4];
    // Both bytes of the second length must lie inside the blob before they are read.
    if (blob.size() < 7 + l1)
        return false;
    size_t l2 = blob[5 + l1] << 8 | blob[6 + l1];
    // The exact size check rejects trailing bytes as well as a short blob.
    if (blob.size() != 7 + l1 + l2)
        return false;
    CryptoPP::Integer e(blob.data() + 5, l1);
    CryptoPP::Integer m(blob.data() + 7 + l1, l2);
    key->rsa.Initialize(m, e);
    return true;
}

// True only when signature is a PKCS #1 v1.5 SHA-1 signature of message under publicKey.
bool verifySha1Signature(const CryptoPP::RSAFunction &publicKey, const Bytes &message, const Bytes &signature)
{
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(publicKey);
    return verifier.VerifyMessage(message.data(), message.size(), signature.data(), signature.size());
}

// Fills slots first to last with 128-bit secret keys, asserting each lands in the slot asked for;
// a failed ASSERT here only leaves this helper, so the calling case goes on.
void generateUserKeys(_TokenHandle *handle, int first, int last)
{
    for (int slot = first; slot <= last; ++slot)
        ASSERT_EQ(vxtoken_generateKey(handle, static_cast<unsigned char>(slot), VXTOKEN_KEY_TYPE_SECRET_128, 128),
                  static_cast<uint32_t>(slot));
}

namespace {

// DER DigestInfo of the message's SHA-1, what a raw PKCS #1 signature signs.
Bytes sha1DigestInfo(const Bytes &message)
{
    // A fixed 15-byte prefix followed by the 20-byte digest, 35 bytes in all.
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    Bytes digest = sha1(message);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// Selects the cipher, then runs one final process call into a 300-byte buffer; an empty iv is sent
// as a null pointer with length 0. The input length travels as one byte, so input must be at most
// 255 bytes. On failure output is left empty.
uint32_t encryptOnKey(_TokenHandle *h, unsigned char slot, CipherAlgorithm algorithm, const Bytes &iv,
                      const Bytes &input, Bytes *output, JobType job = VXTOKEN_JOB_ENCRYPT)
{
    uint32_t result = vxtoken_cipherSelect(h, slot, algorithm, iv.empty() ? nullptr : iv.data(),
                                           static_cast<unsigned char>(iv.size()));
    if (result != 0)
        return result;
    output->assign(300, 0);
    unsigned long length = output->size();
    result = vxtoken_cipherProcess(h, job, input.data(), static_cast<unsigned char>(input.size()), output->data(),
                                   &length, 1);
    // Keeps only the bytes the key reported.
    output->resize(result == 0 ? length : 0);
    return result;
}

// An RSA key's CRT components, each right-aligned in the length of p when
// padded is set.
struct CrtKey {
    // The whole generated key, kept for its public half and for building the expected blob.
    CryptoPP::InvertibleRSAFunction rsa;
    Bytes p, q, dP, dQ, qInv;
    // A component's length in the type the API takes.
    unsigned short l(const Bytes &b) const { return static_cast<unsigned short>(b.size()); }
};

// Generates a fresh random key with public exponent 65537; with padded set every component is
// encoded in the length of p, otherwise each in its own minimal length.
CrtKey makeCrtKey(unsigned bits, bool padded)
{
    CryptoPP::AutoSeededRandomPool rng;
    CrtKey k;
    k.rsa.Initialize(rng, bits, CryptoPP::Integer(65537));
    // L of 0 makes integerBytes use each component's minimal length.
    const size_t L = padded ? k.rsa.GetPrime1().MinEncodedSize() : 0;
    k.p = integerBytes(k.rsa.GetPrime1(), L);
    k.q = integerBytes(k.rsa.GetPrime2(), L);
    k.dP = integerBytes(k.rsa.GetModPrime1PrivateExponent(), L);
    k.dQ = integerBytes(k.rsa.GetModPrime2PrivateExponent(), L);
    k.qInv = integerBytes(k.rsa.GetMultiplicativeInverseOfPrime2ModPrime1(), L);
    return k;
}

// Hands over the components in the argument order p, q, dP, dQ, qInv.
uint32_t loadCrt(_TokenHandle *h, unsigned char slot, unsigned short bits, const CrtKey &k)
{
    return vxtoken_setPrivateKeyCrt(h, slot, VXTOKEN_KEY_TYPE_RSA_CRT, bits, k.p.data(), k.l(k.p), k.q.data(), k.l(k.q),
                                    k.dP.data(), k.l(k.dP), k.dQ.data(), k.l(k.dQ), k.qInv.data(), k.l(k.qInv));
}

// ------------------------------------------------------------ parameters

void parameterErrorsAreReportedBeforeAnythingIsSent(KeyRig &rig)
{
    // Each call below must come back with its expected code while the rig records no command, so
    // every one of these checks happens in the library before anything goes to the key.
    _TokenHandle *h = rig.handle();
    unsigned char buffer[600] = {};
    // One length shared by the download and pair calls; none of them is expected to get far enough
    // to change it.
    unsigned short length = sizeof buffer;
    unsigned long outLength = sizeof buffer;
    KeyInfo info{};
    // 252 bytes, one more than the longest name accepted in findAndNameSlots.
    Bytes value(252, 0x11);
    // A component of 65 bytes against a p of 64 is the too-long case.
    Bytes p(64, 0x22), longer(65, 0x33);
    struct Case {
        const char *name;
        std::function<uint32_t()> call;
        uint32_t expected;
    };
    // Slots 0 to 15 are user slots; 255 lets the key choose where a key is placed but is refused
    // where an existing slot is named, as in download. A missing length pointer gives
    // kInsufficientBuffer rather than kInvalidParameter, and an empty blob write succeeds without
    // sending.
    const Case cases[] = {
        {"generate into slot 16", [&] { return vxtoken_generateKey(h, 16, VXTOKEN_KEY_TYPE_SECRET_128, 128); },
         kInvalidParameter},
        {"generate with a type beyond one byte",
         [&] { return vxtoken_generateKey(h, 0, static_cast<KeyType>(0x101), 128); }, kInvalidParameter},
        {"import into slot 254",
         [&] { return vxtoken_createKey(h, 254, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16); },
         kInvalidParameter},
        {"import of 252 bytes",
         [&] { return vxtoken_createKey(h, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 252); },
         kInvalidParameter},
        {"upload into slot 16", [&] { return vxtoken_uploadKey(h, 16, value.data(), 10); }, kInvalidParameter},
        {"download of slot 255", [&] { return vxtoken_downloadKey(h, 255, buffer, &length); }, kInvalidParameter},
        {"download without a length", [&] { return vxtoken_downloadKey(h, 0, buffer, nullptr); }, kInsufficientBuffer},
        {"delete of slot 255", [&] { return vxtoken_deleteKey(h, 255); }, kInvalidParameter},
        {"information of slot 16", [&] { return vxtoken_getKeyInfo(h, 16, &info); }, kInvalidParameter},
        {"name of 252 bytes", [&] { return vxtoken_setName(h, 0, value.data(), 252); }, kInvalidParameter},
        {"name for slot 16", [&] { return vxtoken_setName(h, 16, value.data(), 4); }, kInvalidParameter},
        {"pair into slot 16",
         [&] { return vxtoken_generateKeyPair(h, 16, VXTOKEN_KEY_PAIR_RSA, 1024, buffer, &length); },
         kInvalidParameter},
        {"pair without a length",
         [&] { return vxtoken_generateKeyPair(h, 255, VXTOKEN_KEY_PAIR_RSA, 1024, buffer, nullptr); },
         kInsufficientBuffer},
        {"CRT component longer than p",
         [&] {
             return vxtoken_setPrivateKeyCrt(h, 255, VXTOKEN_KEY_TYPE_RSA_CRT, 1024, p.data(), 64, p.data(), 64,
                                             p.data(), 64, longer.data(), 65, p.data(), 64);
         },
         kInvalidParameter},
        {"CRT into slot 20",
         [&] {
             return vxtoken_setPrivateKeyCrt(h, 20, VXTOKEN_KEY_TYPE_RSA_CRT, 1024, p.data(), 64, p.data(), 64,
                                             p.data(), 64, p.data(), 64, p.data(), 64);
         },
         kInvalidParameter},
        {"cipher select of slot 16",
         [&] { return vxtoken_cipherSelect(h, 16, VXTOKEN_CIPHER_DES3_CBC_PAD, nullptr, 0); }, kInvalidParameter},
        {"signature select of slot 17",
         [&] { return vxtoken_signSelect(h, 17, VXTOKEN_SIGNATURE_SHA1_RSA_PKCS, nullptr, 0); }, kInvalidParameter},
        {"process job 4",
         [&] { return vxtoken_cipherProcess(h, static_cast<JobType>(4), value.data(), 8, buffer, &outLength, 1); },
         kInvalidParameter},
        {"process job -1",
         [&] { return vxtoken_cipherProcess(h, static_cast<JobType>(-1), value.data(), 8, buffer, &outLength, 1); },
         kInvalidParameter},
        {"random of 256 bytes", [&] { return vxtoken_getRandom(h, buffer, 256); }, kInvalidParameter},
        {"derivation from 15 bytes", [&] { return vxtoken_deriveKey(h, value.data(), 15, buffer, 16); }, kInvalidValue},
        {"blob read without a length", [&] { return vxtoken_readBlob(h, buffer, nullptr); }, kInsufficientBuffer},
        {"blob write of nothing", [&] { return vxtoken_writeBlob(h, value.data(), 0); }, 0},
    };
    // forget clears what the rig recorded, so the emptiness check sees only this case's traffic.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.forget();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_TRUE(rig.received().empty());
    }
}

// ------------------------------------------------------------ placing keys

void generateBlanksTheNameThenGeneratesIntoTheSlot(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    // The old name makes the blanking visible in the commands that follow.
    ASSERT_EQ(vxtoken_setName(h, 3, bytesOf("old").data(), 3), 0u);
    rig.forget();
    // Two commands: a name command with the 20-byte blank name, 5 + 20 bytes, then the generate
    // with P1 '1' and the slot number in P2.
    EXPECT_EQ(vxtoken_generateKey(h, 3, VXTOKEN_KEY_TYPE_SECRET_192, 192), 3u);
    std::vector<Received> got = rig.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].p1, '7');
    EXPECT_EQ(got[0].length, 5u + 20u) << "the blank name is 20 zero bytes";
    EXPECT_EQ(got[1].p1, '1');
    EXPECT_EQ(got[1].p2, 3);
    // A 192-bit secret lands as type 3 with a 24-byte value and the blank name.
    keysim::KeySlot s = rig.slot(3);
    EXPECT_TRUE(s.used);
    EXPECT_EQ(s.type, 3);
    EXPECT_EQ(s.bits, 192);
    EXPECT_EQ(s.value.size(), 24u);
    EXPECT_EQ(s.name, kBlankName);
}

void slotAnyReturnsTheSlotTheKeyChose(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    // Slots 0 and 1 are taken, so the key chooses slot 2, the lowest unused one.
    generateUserKeys(h, 0, 1);
    rig.forget();
    EXPECT_EQ(vxtoken_generateKey(h, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_TYPE_SECRET_128, 128), 2u);
    std::vector<Received> got = rig.received();
    ASSERT_EQ(got.size(), 1u) << "no blank name for a slot the key chooses";
    // P2 0xFF passes the choice of slot to the key.
    EXPECT_EQ(got[0].p2, 0xFF);
    EXPECT_TRUE(rig.slot(2).used);
}

void importNamesTheSlotByDigestAndFindsItAgain(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    const Bytes value = patterned(16, 0x40);
    // With 255 the key picks a free slot; it is named by the SHA-1 of the value and holds type 1
    // with 128 bits.
    uint32_t slot = vxtoken_createKey(h, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16);
    ASSERT_LT(slot, 16u);
    EXPECT_EQ(rig.slotName(static_cast<int>(slot)), sha1(value));
    EXPECT_EQ(rig.slotValue(static_cast<int>(slot)), value);
    EXPECT_EQ(rig.slot(static_cast<int>(slot)).type, 1);
    EXPECT_EQ(rig.slot(static_cast<int>(slot)).bits, 128);

    rig.forget();
    // The same value again is found by its digest name: one lookup command, P1 ':' with the
    // 20-byte digest (5 + 20), and the earlier slot comes back without a second import.
    EXPECT_EQ(vxtoken_createKey(h, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16), slot);
    std::vector<Received> got = rig.received();
    ASSERT_EQ(got.size(), 1u) << "the second import sends only the lookup";
    EXPECT_EQ(got[0].p1, ':');
    EXPECT_EQ(got[0].length, 5u + 20u);

    // Into a given slot: lookup, blank name, import (Lc = value + 3), name.
    const Bytes other = patterned(24, 0x90);
    rig.forget();
    // Into a given slot the import carries 3 bytes besides the value, so its command is 5 + 3 + 24
    // = 32 bytes long, and the digest name follows it.
    EXPECT_EQ(vxtoken_createKey(h, 7, VXTOKEN_KEY_TYPE_SECRET_192, 192, other.data(), 24), 7u);
    got = rig.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].p1, ':');
    EXPECT_EQ(got[1].p1, '7');
    EXPECT_EQ(got[2].p1, '6');
    EXPECT_EQ(got[2].p2, 7);
    EXPECT_EQ(got[2].length, 5u + 3u + 24u);
    EXPECT_EQ(got[3].p1, '7');
    EXPECT_EQ(rig.slotName(7), sha1(other));
    EXPECT_EQ(rig.slotValue(7), other);
}

void findAndNameSlots(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    generateUserKeys(h, 4, 4);
    const Bytes name = bytesOf("container key");
    // A caller's name replaces the key's own; lookup by that name gives slot 4 back, an unknown
    // name gives kNotFound.
    EXPECT_EQ(vxtoken_setName(h, 4, name.data(), static_cast<unsigned char>(name.size())), 0u);
    EXPECT_EQ(vxtoken_getHandleByName(h, name.data(), static_cast<unsigned char>(name.size())), 4u);
    const Bytes missing = bytesOf("nothing here");
    EXPECT_EQ(vxtoken_getHandleByName(h, missing.data(), static_cast<unsigned char>(missing.size())), kNotFound);
    // The empty name.
    EXPECT_EQ(vxtoken_setName(h, 4, nullptr, 0), 0u);
    // A null name of length 0 leaves the slot with no name at all.
    EXPECT_TRUE(rig.slotName(4).empty());
    // The longest name.
    const Bytes longest(251, 'n');
    // 251 bytes is the longest name accepted; 252 is refused before sending in the parameter
    // cases.
    EXPECT_EQ(vxtoken_setName(h, 4, longest.data(), 251), 0u);
    EXPECT_EQ(rig.slotName(4), longest);
}

void deleteBlanksTheNameFirst(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    const Bytes value = patterned(16, 0x44);
    // Imported into slot 6, so the slot carries the digest name that the lookup at the end must no
    // longer find.
    ASSERT_EQ(vxtoken_createKey(h, 6, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16), 6u);
    rig.forget();
    // Two commands: the name is blanked first (P1 '7'), then the delete with P1 '4', the slot in
    // P2 and no data, four bytes in all.
    EXPECT_EQ(vxtoken_deleteKey(h, 6), 0u);
    std::vector<Received> got = rig.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].p1, '7');
    EXPECT_EQ(got[1].p1, '4');
    EXPECT_EQ(got[1].p2, 6);
    EXPECT_EQ(got[1].length, 4u);
    EXPECT_FALSE(rig.slot(6).used);
    EXPECT_EQ(vxtoken_getHandleByName(h, sha1(value).data(), 20), kNotFound);
    // A second delete of the same slot reports kNotFound.
    EXPECT_EQ(vxtoken_deleteKey(h, 6), kNotFound);
}

// ------------------------------------------------------------ information

void keyInformationAndList(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    generateUserKeys(h, 0, 0);
    generateUserKeys(h, 3, 3);
    ASSERT_EQ(vxtoken_generateKey(h, 9, VXTOKEN_KEY_TYPE_SECRET_192, 192), 9u);
    const Bytes name = bytesOf("ninth");
    ASSERT_EQ(vxtoken_setName(h, 9, name.data(), 5), 0u);

    KeyInfo info;
    // Filled with 0x5A so the checks show getKeyInfo writes every field and a terminated name
    // rather than leaving old bytes.
    memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(vxtoken_getKeyInfo(h, 9, &info), 0u);
    // Type 3 and size 192 for the 192-bit secret in slot 9.
    EXPECT_EQ(info.type, 3);
    EXPECT_EQ(info.size, 192);
    EXPECT_STREQ(info.name, "ninth");
    // Slot 5 was never filled.
    EXPECT_EQ(vxtoken_getKeyInfo(h, 5, &info), kNotFound);

    // A slot without a name answers type and size only: no stale name.
    ASSERT_EQ(vxtoken_setName(h, 9, nullptr, 0), 0u);
    EXPECT_EQ(vxtoken_getKeyInfo(h, 9, &info), 0u);
    // The name is empty once cleared, not "ninth" from the earlier call.
    EXPECT_STREQ(info.name, "");

    // One bit per slot: slots 0 and 3 set bits 0 and 3 of the first byte, 0x01 | 0x08 = 0x09, and
    // slot 9 sets bit 1 of the second byte, 0x02. The call returns 16, the number of slots two
    // bytes cover.
    unsigned char list[2] = {};
    EXPECT_EQ(vxtoken_getKeysList(h, list, 2), 16u);
    EXPECT_EQ(list[0], 0x09);
    EXPECT_EQ(list[1], 0x02);
    // One byte cannot hold the bits of all sixteen slots.
    EXPECT_EQ(vxtoken_getKeysList(h, list, 1), kInsufficientBuffer);
}

// ------------------------------------------------------------ ciphers

void tripleDesMatchesCryptoPP(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    struct Case {
        const char *name;
        KeyType type;
        unsigned short bits;
        size_t keyLength;
        CipherAlgorithm algorithm;
        size_t ivLength;
        size_t dataLength;
    };
    // Unpadded CBC and ECB cases use data lengths that are multiples of 8 (32, 24, 8); padded ones
    // use 20, 33 and 16, and the case without IV relies on des3 also using zero bytes.
    const Case cases[] = {
        {"two-key CBC", VXTOKEN_KEY_TYPE_SECRET_128, 128, 16, VXTOKEN_CIPHER_DES3_CBC, 8, 32},
        {"two-key CBC with padding", VXTOKEN_KEY_TYPE_SECRET_128, 128, 16, VXTOKEN_CIPHER_DES3_CBC_PAD, 8, 20},
        {"three-key CBC with padding", VXTOKEN_KEY_TYPE_SECRET_192, 192, 24, VXTOKEN_CIPHER_DES3_CBC_PAD, 8, 33},
        {"three-key CBC with padding, no IV", VXTOKEN_KEY_TYPE_SECRET_192, 192, 24, VXTOKEN_CIPHER_DES3_CBC_PAD, 0, 16},
        {"three-key ECB", VXTOKEN_KEY_TYPE_SECRET_192, 192, 24, VXTOKEN_CIPHER_DES3_ECB, 0, 24},
        {"two-key ECB", VXTOKEN_KEY_TYPE_SECRET_128, 128, 16, VXTOKEN_CIPHER_DES3_ECB, 0, 8},
    };
    // A new seed for each value, so every case imports a different key into a new slot instead of
    // finding an earlier one by its digest; the six cases fit in the sixteen slots.
    unsigned char seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes keyValue = patterned(c.keyLength, seed++);
        const Bytes iv = patterned(c.ivLength, seed++);
        const Bytes data = patterned(c.dataLength, seed++);
        uint32_t slot =
            vxtoken_createKey(h, 255, c.type, c.bits, keyValue.data(), static_cast<unsigned char>(keyValue.size()));
        ASSERT_LT(slot, 16u);
        Bytes encrypted;
        ASSERT_EQ(encryptOnKey(h, static_cast<unsigned char>(slot), c.algorithm, iv, data, &encrypted), 0u);
        EXPECT_EQ(encrypted, des3(c.algorithm, true, keyValue, iv, data));
        Bytes decrypted;
        ASSERT_EQ(encryptOnKey(h, static_cast<unsigned char>(slot), c.algorithm, iv, encrypted, &decrypted,
                               VXTOKEN_JOB_DECRYPT),
                  0u);
        // Decrypting the key's own output on the key gives the data back.
        EXPECT_EQ(decrypted, data);
    }
}

void processInChunksAndOutputCapacity(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    const Bytes keyValue = patterned(16, 0x21), iv = patterned(8, 0x31), data = patterned(600, 0x41);
    uint32_t slot = vxtoken_createKey(h, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, keyValue.data(), 16);
    ASSERT_LT(slot, 16u);
    // One select, then three process calls continue the same chain.
    ASSERT_EQ(vxtoken_cipherSelect(h, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_CBC_PAD, iv.data(), 8), 0u);
    Bytes output;
    rig.forget();
    // 248 + 248 + 104 = 600; the first two pieces are whole blocks, each piece fits the one-byte
    // length, and only the last is final.
    const size_t chunks[] = {248, 248, 104};
    size_t offset = 0;
    for (size_t i = 0; i < 3; ++i) {
        unsigned char piece[300];
        unsigned long length = sizeof piece;
        bool last = i == 2;
        ASSERT_EQ(vxtoken_cipherProcess(h, VXTOKEN_JOB_ENCRYPT, data.data() + offset,
                                        static_cast<unsigned char>(chunks[i]), piece, &length, last ? 1 : 0),
                  0u);
        output.insert(output.end(), piece, piece + length);
        offset += chunks[i];
    }
    // The pieces put together equal a one-pass padded encryption of all 600 bytes.
    EXPECT_EQ(output, des3(VXTOKEN_CIPHER_DES3_CBC_PAD, true, keyValue, iv, data));
    std::vector<Received> got = rig.received();
    ASSERT_EQ(got.size(), 3u);
    // P1 carries the final flag: 0 on the first piece, 1 on the last, which holds the remaining
    // 104 bytes.
    EXPECT_EQ(got[0].p1, 0) << "not final";
    EXPECT_EQ(got[2].p1, 1) << "final";
    EXPECT_EQ(got[2].length, 5u + 104u);

    // Output that does not fit the caller's buffer.
    ASSERT_EQ(vxtoken_cipherSelect(h, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_CBC_PAD, iv.data(), 8), 0u);
    // The new select above starts a fresh chain; 20 bytes padded come to 24, which does not fit
    // these 8.
    unsigned char small[8];
    unsigned long smallLength = sizeof small;
    EXPECT_EQ(vxtoken_cipherProcess(h, VXTOKEN_JOB_ENCRYPT, data.data(), 20, small, &smallLength, 1),
              kInsufficientBuffer);
}

void storageWrappingKeyRoundTrip(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    // A 20-byte value as a 192-bit key, selected without IV, wraps and
    // unwraps a 16-byte file key; the value is found again by its name.
    const Bytes value = patterned(20, 0x77), fileKey = patterned(16, 0x55);
    uint32_t slot = vxtoken_createKey(h, 255, VXTOKEN_KEY_TYPE_SECRET_192, 192, value.data(), 20);
    ASSERT_LT(slot, 16u);
    Bytes wrapped, unwrapped;
    ASSERT_EQ(encryptOnKey(h, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_CBC_PAD, {}, fileKey, &wrapped),
              0u);
    // 16 bytes with PKCS padding gain a whole block: 24 bytes.
    EXPECT_EQ(wrapped.size(), 24u);
    EXPECT_NE(Bytes(wrapped.begin(), wrapped.begin() + 16), fileKey);
    // Importing the same 20-byte value again returns the slot already holding it, found by its
    // digest name.
    EXPECT_EQ(vxtoken_createKey(h, 255, VXTOKEN_KEY_TYPE_SECRET_192, 192, value.data(), 20), slot);
    ASSERT_EQ(encryptOnKey(h, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_CBC_PAD, {}, wrapped, &unwrapped,
                           VXTOKEN_JOB_DECRYPT),
              0u);
    EXPECT_EQ(unwrapped, fileKey);
}

// ------------------------------------------------------------ derivation

void derivationMatchesCryptoPPAndReusesItsSlot(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    const Bytes data = patterned(40, 0x13);
    // Reference derivation: padded CBC with the first 16 bytes of data as key and its first 8
    // bytes as IV, over all 40 bytes, which padding brings to 48.
    const Bytes expected = des3(VXTOKEN_CIPHER_DES3_CBC_PAD, true, Bytes(data.begin(), data.begin() + 16),
                                Bytes(data.begin(), data.begin() + 8), data);
    ASSERT_EQ(expected.size(), 48u);
    struct Case {
        unsigned short outLength;
        uint32_t result;
    };
    // Output lengths 32, 48 and 1 take the last bytes of the 48, so 32 gives bytes 16 to 47; 49 is
    // more than there is and gives kInvalidValue.
    for (const Case &c : {Case{32, 0}, Case{48, 0}, Case{1, 0}, Case{49, kInvalidValue}}) {
        SCOPED_TRACE(c.outLength);
        // Prefilled with 0xEE so an unwritten byte would show.
        Bytes out(c.outLength, 0xEE);
        EXPECT_EQ(vxtoken_deriveKey(h, data.data(), static_cast<unsigned char>(data.size()), out.data(), c.outLength),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(out, Bytes(expected.end() - c.outLength, expected.end())) << "the last bytes of the output";
        }
    }
    // All four used one slot, named by the digest of the first 16 bytes.
    unsigned char list[2];
    // Only bit 0 is set: slot 0 served all four calls.
    ASSERT_EQ(vxtoken_getKeysList(h, list, 2), 16u);
    EXPECT_EQ(list[0], 0x01);
    EXPECT_EQ(list[1], 0x00);
    EXPECT_EQ(rig.slotName(0), sha1(Bytes(data.begin(), data.begin() + 16)));
}

void derivationImportsAgainWhenTheKeyAsksForIt(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    const Bytes data = patterned(16, 0x61);
    Bytes out(24);
    // The first derivation places the key and gives the reference output.
    ASSERT_EQ(vxtoken_deriveKey(h, data.data(), 16, out.data(), 24), 0u);
    const Bytes first = out;
    // addFault takes INS, P1 (-1 for any), the status to answer with and how many matching
    // commands get it, as the one- and two-refusal cases read; here one 0xF4 command is refused
    // with 0x9101.
    rig.addFault(0xF4, -1, 0x9101, 1);
    rig.forget();
    std::fill(out.begin(), out.end(), 0);
    EXPECT_EQ(vxtoken_deriveKey(h, data.data(), 16, out.data(), 24), 0u);
    EXPECT_EQ(out, first);
    // After the refusal the derivation deletes its slot once, imports the value again and repeats
    // the 0xF4 command, and the output still equals the first.
    EXPECT_EQ(rig.countReceived(0xF0, '4'), 1u) << "the slot is deleted once";
    EXPECT_EQ(rig.countReceived(0xF0, '6'), 1u) << "and imported again";
    EXPECT_EQ(rig.countReceived(0xF4), 2u);

    // A second refusal after the new import is the result.
    rig.addFault(0xF4, -1, 0x9101, 2);
    rig.forget();
    // With the repeated command refused as well, 0x9101 itself is returned, and the slot is still
    // deleted only once.
    EXPECT_EQ(vxtoken_deriveKey(h, data.data(), 16, out.data(), 24), 0x9101u);
    EXPECT_EQ(rig.countReceived(0xF0, '4'), 1u);
}

// ------------------------------------------------------------ RSA

void generatedPairSignsAndDecrypts(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    unsigned char publicKey[1024];
    unsigned short publicKeyLength = sizeof publicKey;
    rig.forget();
    // With 255 the key chooses the slot for the pair; the public key blob comes back in publicKey
    // with its length in publicKeyLength.
    uint32_t slot = vxtoken_generateKeyPair(h, 255, VXTOKEN_KEY_PAIR_RSA, 1024, publicKey, &publicKeyLength);
    ASSERT_LT(slot, 16u);
    Bytes blob(publicKey, publicKey + publicKeyLength);
    PublicKey pub;
    ASSERT_TRUE(parsePublicKey(blob, &pub));
    EXPECT_EQ(pub.bits, 1024u);
    EXPECT_EQ(pub.rsa.GetModulus().BitCount(), 1024u);
    std::vector<Received> got = rig.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].ins, 0x0E) << "the blob is erased first";

    KeyInfo info{};
    ASSERT_EQ(vxtoken_getKeyInfo(h, static_cast<unsigned char>(slot), &info), 0u);
    // The private half is stored as an RSA CRT key of 1024 bits.
    EXPECT_EQ(info.type, VXTOKEN_KEY_TYPE_RSA_CRT);
    EXPECT_EQ(info.size, 1024);

    // SHA-1 with RSA, fed in pieces.
    const Bytes message = patterned(700, 3);
    ASSERT_EQ(vxtoken_signSelect(h, static_cast<unsigned char>(slot), VXTOKEN_SIGNATURE_SHA1_RSA_PKCS, nullptr, 0), 0u);
    // 700 bytes in pieces of 250, 250 and 200, none final and with no output buffer; the following
    // call with no data finishes the signature.
    for (size_t offset = 0; offset < message.size(); offset += 250) {
        size_t n = std::min<size_t>(250, message.size() - offset);
        ASSERT_EQ(vxtoken_cipherProcess(h, VXTOKEN_JOB_SIGN, message.data() + offset, static_cast<unsigned char>(n),
                                        nullptr, nullptr, 0),
                  0u);
    }
    unsigned char signature[256];
    unsigned long signatureLength = sizeof signature;
    ASSERT_EQ(vxtoken_cipherProcess(h, VXTOKEN_JOB_SIGN, nullptr, 0, signature, &signatureLength, 1), 0u);
    // A 1024-bit key gives 1024 / 8 = 128 signature bytes.
    EXPECT_EQ(signatureLength, 128u);
    EXPECT_TRUE(verifySha1Signature(pub.rsa, message, Bytes(signature, signature + signatureLength)));

    // The raw private-key operation over a DigestInfo is the same signature.
    Bytes raw;
    // The 35-byte DigestInfo through the raw PKCS operation yields a signature that verifies like
    // the one from the sign job.
    ASSERT_EQ(
        encryptOnKey(h, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_RSA_PKCS, {}, sha1DigestInfo(message), &raw),
        0u);
    EXPECT_TRUE(verifySha1Signature(pub.rsa, message, raw));

    // Decryption of what Crypto++ encrypted with the public key.
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(pub.rsa);
    const Bytes secret = patterned(24, 9);
    // For a 1024-bit key the ciphertext is 128 bytes.
    Bytes ciphertext(encryptor.CiphertextLength(secret.size()));
    encryptor.Encrypt(rng, secret.data(), secret.size(), ciphertext.data());
    ASSERT_EQ(vxtoken_cipherSelect(h, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_RSA_PKCS, nullptr, 0), 0u);
    unsigned char half[64];
    unsigned long halfLength = sizeof half;
    // The ciphertext goes in two halves of 64 bytes; the first, not final, needs only a 64-byte
    // buffer, and the final call returns the 24-byte secret.
    ASSERT_EQ(vxtoken_cipherProcess(h, VXTOKEN_JOB_DECRYPT, ciphertext.data(), 64, half, &halfLength, 0), 0u);
    unsigned char plain[128];
    unsigned long plainLength = sizeof plain;
    ASSERT_EQ(vxtoken_cipherProcess(h, VXTOKEN_JOB_DECRYPT, ciphertext.data() + 64, 64, plain, &plainLength, 1), 0u);
    EXPECT_EQ(Bytes(plain, plain + plainLength), secret);
}

void largePairTravelsThroughTheBlob(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    unsigned char publicKey[522];
    unsigned short publicKeyLength = sizeof publicKey;
    rig.forget();
    uint32_t slot = vxtoken_generateKeyPair(h, 255, VXTOKEN_KEY_PAIR_RSA, 2048, publicKey, &publicKeyLength);
    ASSERT_LT(slot, 16u);
    // 7 + 3 + 256 = 266 bytes for a 2048-bit modulus and a 3-byte exponent.
    EXPECT_EQ(publicKeyLength, 7u + 3u + 256u);
    EXPECT_EQ(rig.countReceived(0xB0), 2u) << "a public key of more than 256 bytes is read in two pieces";
    PublicKey pub;
    ASSERT_TRUE(parsePublicKey(Bytes(publicKey, publicKey + publicKeyLength), &pub));
    EXPECT_EQ(pub.bits, 2048u);

    // Download (through the blob: 2048 bits), delete, upload into a slot of
    // the key's choice; the key signs as before.
    unsigned char wrapped[1311];
    unsigned short wrappedLength = sizeof wrapped;
    rig.forget();
    // A 2048-bit key is downloaded through the blob: one 'R' command instead of the single '3'
    // command symmetric keys use, then reads of up to 256 bytes each.
    ASSERT_EQ(vxtoken_downloadKey(h, static_cast<unsigned char>(slot), wrapped, &wrappedLength), 0u);
    EXPECT_GT(wrappedLength, 512u);
    EXPECT_EQ(rig.countReceived(0xF0, '3'), 0u);
    EXPECT_EQ(rig.countReceived(0xF0, 'R'), 1u);
    // The read count follows wrappedLength / 256 + 1; more than 512 bytes means at least three
    // reads.
    EXPECT_EQ(rig.countReceived(0xB0), static_cast<size_t>(wrappedLength / 256 + 1));
    ASSERT_EQ(vxtoken_deleteKey(h, static_cast<unsigned char>(slot)), 0u);
    EXPECT_FALSE(rig.slot(static_cast<int>(slot)).used);
    rig.forget();
    // The upload writes the wrapped form in pieces of 250 bytes, (length + 249) / 250 of them, and
    // places it with one 'Q' command rather than the direct '2' command.
    uint32_t again = vxtoken_uploadKey(h, 255, wrapped, wrappedLength);
    ASSERT_LT(again, 16u);
    EXPECT_EQ(rig.countReceived(0xF0, '2'), 0u);
    EXPECT_EQ(rig.countReceived(0xD6), static_cast<size_t>((wrappedLength + 249) / 250));
    EXPECT_EQ(rig.countReceived(0xF0, 'Q'), 1u);

    const Bytes message = bytesOf("signed after the round trip");
    ASSERT_EQ(vxtoken_signSelect(h, static_cast<unsigned char>(again), VXTOKEN_SIGNATURE_SHA1_RSA_PKCS, nullptr, 0),
              0u);
    unsigned char signature[256];
    unsigned long signatureLength = sizeof signature;
    ASSERT_EQ(vxtoken_cipherProcess(h, VXTOKEN_JOB_SIGN, message.data(), static_cast<unsigned char>(message.size()),
                                    signature, &signatureLength, 1),
              0u);
    // Verifying with the public key read before the download shows the same key came back.
    EXPECT_TRUE(verifySha1Signature(pub.rsa, message, Bytes(signature, signature + signatureLength)));

    // A public-key buffer too small for the key.
    unsigned char tooSmall[200];
    unsigned short tooSmallLength = sizeof tooSmall;
    // 200 bytes cannot hold the 266-byte public key.
    EXPECT_EQ(vxtoken_generateKeyPair(h, 255, VXTOKEN_KEY_PAIR_RSA, 2048, tooSmall, &tooSmallLength),
              kInsufficientBuffer);
}

void crtComponentsLoadAKeyThatSigns(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    CrtKey k = makeCrtKey(1024, false);
    // Unpadded components still appear in the blob at the length of p, which is what makes 5 * L +
    // 13 its size.
    const size_t L = k.p.size();
    uint32_t slot = loadCrt(h, 255, 1024, k);
    ASSERT_LT(slot, 16u);
    // The blob left on the key is the documented layout.
    std::optional<keysim::SecureBytes> blob = rig.card().blob;
    ASSERT_TRUE(blob.has_value());
    // The blob must equal the simulator's own encoding of the same key.
    EXPECT_EQ(Bytes(blob->begin(), blob->end()), keysim::makeCrtBlob(6, 1024, k.rsa));
    // Three header bytes, then five components of a two-byte length and L bytes each: 3 + 5 * (2 +
    // L) = 5 * L + 13.
    EXPECT_EQ(blob->size(), 5 * L + 13);

    const Bytes message = bytesOf("signed with an imported key");
    ASSERT_EQ(vxtoken_signSelect(h, static_cast<unsigned char>(slot), VXTOKEN_SIGNATURE_SHA1_RSA_PKCS, nullptr, 0), 0u);
    unsigned char signature[128];
    unsigned long signatureLength = sizeof signature;
    ASSERT_EQ(vxtoken_cipherProcess(h, VXTOKEN_JOB_SIGN, message.data(), static_cast<unsigned char>(message.size()),
                                    signature, &signatureLength, 1),
              0u);
    CryptoPP::RSAFunction pub;
    // The public key rebuilt from modulus and exponent checks the signature.
    pub.Initialize(k.rsa.GetModulus(), k.rsa.GetPublicExponent());
    EXPECT_TRUE(verifySha1Signature(pub, message, Bytes(signature, signature + signatureLength)));
}

void shortCrtComponentsAreRightAligned(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    // Components of arbitrary bytes: the key refuses to load them, but the
    // blob it was given shows the layout.
    const Bytes p = patterned(8, 0xA0), q = patterned(8, 0xB0), dP = patterned(5, 0xC0), dQ = patterned(8, 0xD0);
    const Bytes qInv = patterned(3, 0xE0);
    // Slot 2 and 64 bits; the key answers with a status above 0xFF rather than a slot number.
    uint32_t result = vxtoken_setPrivateKeyCrt(h, 2, VXTOKEN_KEY_TYPE_RSA_CRT, 64, p.data(), 8, q.data(), 8, dP.data(),
                                               5, dQ.data(), 8, qInv.data(), 3);
    EXPECT_GT(result, 0xFFu);
    // Header byte 0x06, then the bit count 64 as 0x00 0x40.
    Bytes expected = {0x06, 0x00, 0x40};
    // Every component gets the length of p, 8, as 0x00 0x08, and is right-aligned with leading
    // zeros: dP of 5 bytes gets three, qInv of 3 bytes gets five.
    auto add = [&](const Bytes &component) {
        expected.push_back(0x00);
        expected.push_back(0x08);
        expected.insert(expected.end(), 8 - component.size(), 0x00);
        expected.insert(expected.end(), component.begin(), component.end());
    };
    // The blob order is p, q, qInv, dP, dQ, not the argument order p, q, dP, dQ, qInv.
    add(p);
    add(q);
    add(qInv);
    add(dP);
    add(dQ);
    std::optional<keysim::SecureBytes> blob = rig.card().blob;
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(Bytes(blob->begin(), blob->end()), expected);
    EXPECT_EQ(rig.slotName(2), kBlankName) << "the slot was blanked first";
}

// ------------------------------------------------------------ upload and download

void symmetricKeyDownloadsInOneCommandAndUploadsBack(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    const Bytes value = patterned(16, 0x19);
    ASSERT_EQ(vxtoken_createKey(h, 5, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16), 5u);
    unsigned char wrapped[256];
    unsigned short wrappedLength = sizeof wrapped;
    rig.forget();
    // A symmetric key comes out in one '3' command without blob reads, 48 bytes wrapped.
    ASSERT_EQ(vxtoken_downloadKey(h, 5, wrapped, &wrappedLength), 0u);
    EXPECT_EQ(rig.countReceived(0xF0, '3'), 1u);
    EXPECT_EQ(rig.countReceived(0xB0), 0u);
    EXPECT_EQ(wrappedLength, 48u);
    EXPECT_EQ(std::search(wrapped, wrapped + wrappedLength, value.begin(), value.end()), wrapped + wrappedLength)
        << "the key value never leaves the key in plain";

    // One byte short of the 48 needed.
    unsigned short small = 47;
    EXPECT_EQ(vxtoken_downloadKey(h, 5, wrapped, &small), kInsufficientBuffer);

    // The wrapped form goes back into slot 11 with its value intact and a blank name, not the
    // digest name an import would give.
    EXPECT_EQ(vxtoken_uploadKey(h, 11, wrapped, wrappedLength), 11u);
    EXPECT_EQ(rig.slotValue(11), value);
    EXPECT_EQ(rig.slotName(11), kBlankName);
    // Slot 12 is empty.
    EXPECT_EQ(vxtoken_downloadKey(h, 12, wrapped, &wrappedLength), kNotFound);
}

void uploadGoesThroughTheBlobFrom252Bytes(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    struct Case {
        unsigned short length;
        std::vector<std::pair<unsigned char, int>> sequence;  // INS and P1 (-1: any)
        std::vector<size_t> pieces;
    };
    // 251 bytes go straight in: blank name, then the '2' command. At 252 the value goes through
    // the blob: blank name, erase (0x0E), create (0xD0) of the value's length, writes of 250 and 2
    // bytes, then 'Q'.
    const Case cases[] = {
        {251, {{0xF0, '7'}, {0xF0, '2'}}, {}},
        {252, {{0xF0, '7'}, {0x0E, -1}, {0xD0, -1}, {0xD6, -1}, {0xD6, -1}, {0xF0, 'Q'}}, {250, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes value = patterned(c.length, 0x01);
        rig.forget();
        // Not a wrapped form the key made: it refuses the value itself.
        EXPECT_EQ(vxtoken_uploadKey(h, 1, value.data(), c.length), 0x6A80u);
        std::vector<Received> got = rig.received();
        ASSERT_EQ(got.size(), c.sequence.size());
        for (size_t i = 0; i < c.sequence.size(); ++i) {
            EXPECT_EQ(got[i].ins, c.sequence[i].first) << i;
            if (c.sequence[i].second >= 0) {
                EXPECT_EQ(got[i].p1, c.sequence[i].second) << i;
            }
        }
        std::vector<size_t> pieces;
        for (const Received &r : got) {
            if (r.ins == 0xD6) {
                pieces.push_back(r.length - 5);
                // The write offset sits in P1 and P2: 0 for the first piece, 250 for the second.
                EXPECT_EQ(static_cast<size_t>(r.p1 << 8 | r.p2), pieces.size() == 1 ? 0u : 250u);
            }
        }
        EXPECT_EQ(pieces, c.pieces);
        if (c.length == 252) {
            // P1 0x00 and P2 0xFC make 252.
            EXPECT_EQ(got[2].p1, 0x00) << "a blob of the value's length";
            EXPECT_EQ(got[2].p2, 0xFC);
        }
    }
}

// ------------------------------------------------------------ blob and random

void blobWriteAndReadInPieces(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    struct Case {
        unsigned short size;
        std::vector<size_t> readOffsets;
    };
    // Reads go in pieces of 256 at offsets 0, 256, 512: 600 bytes take three, 512 also three with
    // a last read at 512, 100 one, and an empty blob one read at 0.
    for (const Case &c : {Case{600, {0, 256, 512}}, Case{512, {0, 256, 512}}, Case{100, {0}}, Case{0, {0}}}) {
        SCOPED_TRACE(c.size);
        const Bytes data = patterned(c.size, static_cast<unsigned char>(c.size));
        // Each size starts from a fresh blob.
        ASSERT_EQ(vxtoken_deleteBlob(h), 0u);
        ASSERT_EQ(vxtoken_createBlob(h, c.size), 0u);
        ASSERT_EQ(vxtoken_writeBlob(h, data.data(), c.size), 0u);
        rig.forget();
        Bytes buffer(1000, 0xEE);
        unsigned short length = static_cast<unsigned short>(buffer.size());
        // length goes in as capacity and comes back as the blob size.
        ASSERT_EQ(vxtoken_readBlob(h, buffer.data(), &length), 0u);
        EXPECT_EQ(length, c.size);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), data);
        std::vector<size_t> offsets;
        for (const Received &r : rig.received())
            offsets.push_back(static_cast<size_t>(r.p1 << 8 | r.p2));
        EXPECT_EQ(offsets, c.readOffsets);
        if (c.size) {
            // A buffer one byte smaller than the blob is refused.
            unsigned short tooSmall = static_cast<unsigned short>(c.size - 1);
            EXPECT_EQ(vxtoken_readBlob(h, buffer.data(), &tooSmall), kInsufficientBuffer);
        }
    }
    // Written in pieces of 250 bytes at their offsets.
    const Bytes data = patterned(600, 7);
    ASSERT_EQ(vxtoken_deleteBlob(h), 0u);
    ASSERT_EQ(vxtoken_createBlob(h, 600), 0u);
    rig.forget();
    ASSERT_EQ(vxtoken_writeBlob(h, data.data(), 600), 0u);
    std::vector<Received> got = rig.received();
    ASSERT_EQ(got.size(), 3u);
    // Three writes: 250 bytes at 0, 250 at 0x00FA = 250 and the last 100 at 0x01F4 = 500, the
    // offset in P1 and P2.
    EXPECT_EQ((Bytes{got[1].p1, got[1].p2, static_cast<unsigned char>(got[1].length - 5)}), (Bytes{0x00, 0xFA, 250}));
    EXPECT_EQ((Bytes{got[2].p1, got[2].p2, static_cast<unsigned char>(got[2].length - 5)}), (Bytes{0x01, 0xF4, 100}));
    // A write beyond the blob stops at the first failure.
    rig.forget();
    const Bytes more = patterned(700, 8);
    // 700 bytes into the 600-byte blob: the writes at 0 and 250 succeed, the one at 500 would run
    // to 750 and is refused with 0x6B00, and nothing more is sent, so three commands.
    EXPECT_EQ(vxtoken_writeBlob(h, more.data(), 700), 0x6B00u);
    EXPECT_EQ(rig.received().size(), 3u);
}

void randomBytes(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    // 255-byte buffers hold the largest request.
    unsigned char a[255], b[255];
    rig.forget();
    EXPECT_EQ(vxtoken_getRandom(h, a, 16), 0u);
    EXPECT_EQ(vxtoken_getRandom(h, b, 16), 0u);
    EXPECT_NE(Bytes(a, a + 16), Bytes(b, b + 16));
    std::vector<Received> got = rig.received();
    ASSERT_EQ(got.size(), 2u);
    // The random command: P1 '@', the count in P2 and no data, 5 bytes in all.
    EXPECT_EQ(got[1].p1, '@');
    EXPECT_EQ(got[1].p2, 16);
    EXPECT_EQ(got[1].length, 5u);
    EXPECT_EQ(vxtoken_getRandom(h, a, 255), 0u);
    // 255 is the largest count accepted, and 0 is accepted too.
    EXPECT_EQ(vxtoken_getRandom(h, a, 0), 0u);
}

// ------------------------------------------------------------ repairs

void refusalsAreRepairedOnce(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    struct Case {
        uint16_t sw;
        unsigned char repairIns;  // what the repair sends
    };
    // For 0x9302 and 0x9305 the repair sends 0x0E, for 0x6800 and 0x6E00 it sends 0xA4.
    for (const Case &c : {Case{0x9302, 0x0E}, Case{0x9305, 0x0E}, Case{0x6800, 0xA4}, Case{0x6E00, 0xA4}}) {
        SCOPED_TRACE(c.sw);
        // Once: repaired, then sent again with success.
        rig.addFault(0xF0, '@', c.sw, 1);
        rig.forget();
        unsigned char random[8];
        EXPECT_EQ(vxtoken_getRandom(h, random, 8), 0u);
        std::vector<Received> got = rig.received();
        // One refusal: the command, the repair, then the same command again, which succeeds.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].p1, '@');
        EXPECT_EQ(got[1].ins, c.repairIns);
        EXPECT_EQ(got[2].p1, '@');
        // Every time: the second refusal is the result.
        rig.addFault(0xF0, '@', c.sw, 2);
        rig.forget();
        // With two refusals the retry's status is the result: the command goes twice, the repair
        // once.
        EXPECT_EQ(vxtoken_getRandom(h, random, 8), c.sw);
        EXPECT_EQ(rig.countReceived(0xF0, '@'), 2u);
        EXPECT_EQ(rig.countReceived(c.repairIns), 1u);
        // Drops any fault left over so the next status starts clean.
        rig.clearFaults();
    }
}

void bothRepairsForOneCommand(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    // Erased blob first, then the application selected again.
    rig.addFault(0xF0, '@', 0x9302, 1);
    // Faults are used in the order added: 0x9302 answers the first try, 0x6E00 the retry.
    rig.addFault(0xF0, '@', 0x6E00, 1);
    rig.forget();
    unsigned char random[8];
    EXPECT_EQ(vxtoken_getRandom(h, random, 8), 0u);
    std::vector<Received> got = rig.received();
    // Five commands: try, 0x0E, try, 0xA4, try.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].ins, 0x0E);
    EXPECT_EQ(got[3].ins, 0xA4);
    EXPECT_EQ(got[4].p1, '@');
}

void generatedPairIsNotRepairedOnItsFirstCommand(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    // The pair command goes straight to the key; only its blob was erased
    // just before.
    rig.addFault(0xF0, 'P', 0x6E00, 1);
    rig.forget();
    unsigned char publicKey[300];
    unsigned short publicKeyLength = sizeof publicKey;
    // The pair command's 0x6E00 is returned as it is, with no 0xA4 sent.
    EXPECT_EQ(vxtoken_generateKeyPair(h, 255, VXTOKEN_KEY_PAIR_RSA, 1024, publicKey, &publicKeyLength), 0x6E00u);
    EXPECT_EQ(rig.countReceived(0xA4), 0u);
}

// ------------------------------------------------------------ full key

void fullKeyNeverLosesAUserKey(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    // All sixteen slots hold user keys; their values are kept to prove none of them changes.
    generateUserKeys(h, 0, 15);
    std::vector<Bytes> before;
    for (int i = 0; i < 16; ++i)
        before.push_back(rig.slotValue(i));
    const Bytes value = patterned(16, 0x33);
    // Values the key would accept: a key in its own wrapped form, and the
    // components of an RSA key.
    unsigned char wrapped[256];
    unsigned short wrappedLength = sizeof wrapped;
    // The wrapped form of slot 3, a value the key would accept if a slot were free.
    ASSERT_EQ(vxtoken_downloadKey(h, 3, wrapped, &wrappedLength), 0u);
    // 512 bits, every component padded to the length of p.
    CrtKey k = makeCrtKey(512, true);
    unsigned char buffer[300];
    unsigned short length = sizeof buffer;
    struct Case {
        const char *name;
        std::function<uint32_t()> call;
    };
    const Case cases[] = {
        {"generate", [&] { return vxtoken_generateKey(h, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128); }},
        {"import", [&] { return vxtoken_createKey(h, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16); }},
        {"upload", [&] { return vxtoken_uploadKey(h, 255, wrapped, wrappedLength); }},
        {"pair", [&] { return vxtoken_generateKeyPair(h, 255, VXTOKEN_KEY_PAIR_RSA, 1024, buffer, &length); }},
        {"CRT components", [&] { return loadCrt(h, 255, 512, k); }},
        {"derive", [&] { return vxtoken_deriveKey(h, value.data(), 16, buffer, 16); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.forget();
        // Each placing call with 255 finds no free slot and returns kKeyFull without deleting
        // anything; the derivation as well, since no slot holds a derived key.
        EXPECT_EQ(c.call(), kKeyFull);
        EXPECT_EQ(rig.countReceived(0xF0, '4'), 0u) << "no key deleted";
    }
    // Every slot's value is unchanged.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(rig.slotValue(i), before[static_cast<size_t>(i)]) << "slot " << i;
}

void fullKeyFreesOnlyASlotOfAnEarlierDerivation(KeyRig &rig)
{
    _TokenHandle *h = rig.handle();
    // An earlier derivation's key in slot 0, user keys everywhere else
    // (among them an imported 24-byte key and a 128-bit key named by the
    // caller, which do not qualify: only a 128-bit key of type 1 carrying a
    // 20-byte digest name does).
    const Bytes earlier = patterned(16, 0x70);
    unsigned char out[24];
    // The derivation takes slot 0 and names it by the digest of its 16 bytes.
    ASSERT_EQ(vxtoken_deriveKey(h, earlier.data(), 16, out, 24), 0u);
    ASSERT_EQ(rig.slotName(0), sha1(earlier));
    generateUserKeys(h, 1, 14);
    const Bytes named(21, 0x42);
    // 21 bytes, so not a 20-byte digest name.
    ASSERT_EQ(vxtoken_setName(h, 1, named.data(), 21), 0u);
    const Bytes imported = patterned(24, 0x10);
    // Named by its digest, but 192 bits, so it does not qualify either.
    ASSERT_EQ(vxtoken_createKey(h, 15, VXTOKEN_KEY_TYPE_SECRET_192, 192, imported.data(), 24), 15u);
    std::vector<Bytes> before;
    for (int i = 1; i < 16; ++i)
        before.push_back(rig.slotValue(i));

    // Plain commands still refuse.
    const Bytes value = patterned(16, 0x33);
    // A plain import does not free the derivation's slot.
    EXPECT_EQ(vxtoken_createKey(h, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16), kKeyFull);
    EXPECT_TRUE(rig.slot(0).used);

    // A new derivation takes the earlier derivation's slot.
    const Bytes data = patterned(32, 0x20);
    Bytes derived(16);
    rig.forget();
    // 32 bytes padded come to 40, the output is the last 16; slot 0 is deleted once and taken with
    // the new digest name.
    ASSERT_EQ(vxtoken_deriveKey(h, data.data(), 32, derived.data(), 16), 0u);
    const Bytes expected = des3(VXTOKEN_CIPHER_DES3_CBC_PAD, true, Bytes(data.begin(), data.begin() + 16),
                                Bytes(data.begin(), data.begin() + 8), data);
    EXPECT_EQ(derived, Bytes(expected.end() - 16, expected.end()));
    EXPECT_EQ(rig.slotName(0), sha1(Bytes(data.begin(), data.begin() + 16)));
    EXPECT_EQ(rig.countReceived(0xF0, '4'), 1u);
    // Slots 1 to 15 keep their values.
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(rig.slotValue(i), before[static_cast<size_t>(i - 1)]) << "slot " << i;

    // The earlier derivation can be made again in turn.
    Bytes again(24);
    // Slot 0 now holds the newer derivation's key, which qualifies the same way, so the earlier
    // derivation takes it and gives the same 24 bytes as before.
    ASSERT_EQ(vxtoken_deriveKey(h, earlier.data(), 16, again.data(), 24), 0u);
    EXPECT_EQ(again, Bytes(out, out + 24));
}

// ------------------------------------------------------------ context forms

void contextFormsRunOnTheContextsKey(KeyRig &rig)
{
    // A context of its own; a non-null data field shows it can be used.
    VXTokenContext ctx = vxtoken_getContext();
    ASSERT_NE(ctx.data, nullptr);
    // Binds the rig's handle to the context, so the context forms below run on the same simulated
    // key.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, rig.handle()), 0);
    const Bytes value = patterned(16, 0x52);
    uint32_t slot = vxtoken_createKey(ctx, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16);
    EXPECT_LT(slot, 16u);
    KeyInfo info{};
    EXPECT_EQ(vxtoken_getKeyInfo(ctx, static_cast<unsigned char>(slot), &info), 0u);
    EXPECT_EQ(info.size, 128);
    const Bytes iv = patterned(8, 1), data = patterned(20, 2);
    EXPECT_EQ(vxtoken_cipherSelect(ctx, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_CBC_PAD, iv.data(), 8),
              0u);
    unsigned char out[64];
    unsigned long outLength = sizeof out;
    EXPECT_EQ(vxtoken_cipherProcess(ctx, VXTOKEN_JOB_ENCRYPT, data.data(), 20, out, &outLength, 1), 0u);
    EXPECT_EQ(Bytes(out, out + outLength), des3(VXTOKEN_CIPHER_DES3_CBC_PAD, true, value, iv, data));
    // Inside a batch on the same thread.
    EXPECT_EQ(vxtoken_lockContext(ctx), 0);
    // Between lock and unlock the same thread can still issue calls.
    unsigned char random[8];
    EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), 0u);
    EXPECT_EQ(vxtoken_deleteKey(ctx, static_cast<unsigned char>(slot)), 0u);
    EXPECT_EQ(vxtoken_unlockContext(ctx), 0);
    // The delete inside the batch took effect on the key.
    EXPECT_FALSE(rig.slot(static_cast<int>(slot)).used);
    // The context only borrowed the key.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr), 0);
    vxtoken_releaseContext(ctx);
}

}  // namespace

const std::vector<KeyCase> &keyCommandCases()
{
    // Built on the first call and then returned by reference; each entry pairs a test name with
    // its case function.
    static const std::vector<KeyCase> cases = {
        {"ParameterErrorsAreReportedBeforeAnythingIsSent", parameterErrorsAreReportedBeforeAnythingIsSent},
        {"GenerateBlanksTheNameThenGeneratesIntoTheSlot", generateBlanksTheNameThenGeneratesIntoTheSlot},
        {"SlotAnyReturnsTheSlotTheKeyChose", slotAnyReturnsTheSlotTheKeyChose},
        {"ImportNamesTheSlotByDigestAndFindsItAgain", importNamesTheSlotByDigestAndFindsItAgain},
        {"FindAndNameSlots", findAndNameSlots},
        {"DeleteBlanksTheNameFirst", deleteBlanksTheNameFirst},
        {"KeyInformationAndList", keyInformationAndList},
        {"TripleDesMatchesCryptoPP", tripleDesMatchesCryptoPP},
        {"ProcessInChunksAndOutputCapacity", processInChunksAndOutputCapacity},
        {"StorageWrappingKeyRoundTrip", storageWrappingKeyRoundTrip},
        {"DerivationMatchesCryptoPPAndReusesItsSlot", derivationMatchesCryptoPPAndReusesItsSlot},
        {"DerivationImportsAgainWhenTheKeyAsksForIt", derivationImportsAgainWhenTheKeyAsksForIt},
        {"GeneratedPairSignsAndDecrypts", generatedPairSignsAndDecrypts},
        {"LargePairTravelsThroughTheBlob", largePairTravelsThroughTheBlob},
        {"CrtComponentsLoadAKeyThatSigns", crtComponentsLoadAKeyThatSigns},
        {"ShortCrtComponentsAreRightAligned", shortCrtComponentsAreRightAligned},
        {"SymmetricKeyDownloadsInOneCommandAndUploadsBack", symmetricKeyDownloadsInOneCommandAndUploadsBack},
        {"UploadGoesThroughTheBlobFrom252Bytes", uploadGoesThroughTheBlobFrom252Bytes},
        {"BlobWriteAndReadInPieces", blobWriteAndReadInPieces},
        {"RandomBytes", randomBytes},
        {"RefusalsAreRepairedOnce", refusalsAreRepairedOnce},
        {"BothRepairsForOneCommand", bothRepairsForOneCommand},
        {"GeneratedPairIsNotRepairedOnItsFirstCommand", generatedPairIsNotRepairedOnItsFirstCommand},
        {"FullKeyNeverLosesAUserKey", fullKeyNeverLosesAUserKey},
        {"FullKeyFreesOnlyASlotOfAnEarlierDerivation", fullKeyFreesOnlyASlotOfAnEarlierDerivation},
        {"ContextFormsRunOnTheContextsKey", contextFormsRunOnTheContextsKey},
    };
    return cases;
}

}  // namespace keycmdtest
