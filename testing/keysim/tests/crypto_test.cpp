// Cipher and signature results of the key, checked against Crypto++ run
// independently on the same key values.
#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "keysim/crypto_operation.h"
#include "keysim/rsa_key.h"
#include "support.h"

namespace keysim::test {
namespace {

using CryptoPP::StreamTransformationFilter;

// Fixture for the cipher and signature commands. selectCipher opens an operation on a slot and
// process runs it piece by piece, so every test selects before it processes.
class KeysimKeyCrypto : public KeyTest {
protected:
    void SetUp() override { selectApp(); }

    // The select is 00 F2 with P1 the algorithm, P2 the slot and Lc the IV length. An empty IV
    // sends Lc 00 with nothing after it.
    std::uint16_t selectCipher(int slot, int algorithm, const Bytes &iv)
    {
        Bytes a{0x00, 0xF2, static_cast<std::uint8_t>(algorithm), static_cast<std::uint8_t>(slot),
                static_cast<std::uint8_t>(iv.size())};
        append(a, iv);
        return send(a).sw;
    }
    // Feeds `input` in pieces of `chunk` bytes, the last one final; returns
    // the concatenated output, or nullopt with the first failing status.
    std::optional<Bytes> process(int job, const Bytes &input, std::size_t chunk, std::uint16_t *status = nullptr)
    {
        Bytes out;
        std::size_t off = 0;
        do {
            // For example, 600 bytes in pieces of 248 are sent as 248, 248 and 104, and only the
            // last has P1 01.
            std::size_t n = std::min(chunk, input.size() - off);
            bool final = off + n == input.size();
            Bytes a{0x00, 0xF4, static_cast<std::uint8_t>(final ? 1 : 0), static_cast<std::uint8_t>(job),
                    static_cast<std::uint8_t>(n)};
            a.insert(a.end(), input.begin() + static_cast<std::ptrdiff_t>(off),
                     input.begin() + static_cast<std::ptrdiff_t>(off + n));
            // Empty input still sends one piece, because the loop body runs once. With off and n
            // both 0 that piece is final, and dropping Lc leaves a bare 4-byte header.
            if (n == 0)
                a.resize(4);
            Response r = send(a);
            // Stops at the first refused piece, so later pieces are never sent and status keeps
            // that piece's word only.
            if (r.sw != 0x9000) {
                if (status)
                    *status = r.sw;
                return std::nullopt;
            }
            append(out, r.data);
            off += n;
        } while (off < input.size());
        return out;
    }
    // Deterministic filler: byte i is seed + 13·i cut to 8 bits, so seed 0x05 gives 05, 12, 1F and
    // so on.
    static Bytes pattern(std::size_t n, std::uint8_t seed)
    {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::uint8_t>(seed + i * 13);
        return b;
    }
};

// The independent result: Crypto++ encrypts all of the input in one pass. The source pumps
// everything and owns the filter, which owns the sink, so no deletes are needed here.
template <typename Mode>
Bytes reference(typename Mode::Encryption &&enc, const Bytes &in, StreamTransformationFilter::BlockPaddingScheme pad)
{
    std::string out;
    CryptoPP::StringSource(in.data(), in.size(), true,
                           new StreamTransformationFilter(enc, new CryptoPP::StringSink(out), pad));
    return Bytes(out.begin(), out.end());
}

// One table row. algorithm is the select P1 and type is the key type given to importKey; then come
// the key and data lengths in bytes and the piece size for process.
struct DesCase {
    int algorithm;
    std::uint8_t type;
    std::size_t keyLength, dataLength, chunk;
};
// Lets gtest print a failing row in words instead of raw bytes.
void PrintTo(const DesCase &c, std::ostream *os)
{
    *os << "cipher " << c.algorithm << ", type " << int(c.type) << ", " << c.keyLength << "-byte key, " << c.dataLength
        << " bytes in pieces of " << c.chunk;
}

class KeysimDesCiphers : public KeysimKeyCrypto, public ::testing::WithParamInterface<DesCase> {};

TEST_P(KeysimDesCiphers, MatchCryptoPlusPlusAndDecryptBack)
{
    const DesCase &c = GetParam();
    Bytes key = pattern(c.keyLength, 0x31);
    Bytes iv = pattern(8, 0x77);
    Bytes data = pattern(c.dataLength, 0x05);
    // The bit size passed is the value length times 8, for example 160 for a 20-byte value.
    int slot = importKey(c.type, static_cast<std::uint16_t>(c.keyLength * 8), key);
    // desKeyMaterial gives the bytes this type and value actually cipher with. Its length, 24 or
    // otherwise, picks three-key or two-key DES for the reference.
    SecureBytes material = desKeyMaterial(c.type, key);
    Bytes expected;
    using CryptoPP::CBC_Mode;
    using CryptoPP::DES_EDE2;
    using CryptoPP::DES_EDE3;
    using CryptoPP::ECB_Mode;
    // Only algorithm 3 adds PKCS padding. Algorithm 5 is ECB without an IV; the others are CBC
    // with the same IV that is sent in the select.
    auto pad = c.algorithm == 3 ? StreamTransformationFilter::PKCS_PADDING : StreamTransformationFilter::NO_PADDING;
    if (material.size() == 24) {
        expected = c.algorithm == 5
            ? reference<ECB_Mode<DES_EDE3>>(ECB_Mode<DES_EDE3>::Encryption(material.data(), material.size()), data, pad)
            : reference<CBC_Mode<DES_EDE3>>(CBC_Mode<DES_EDE3>::Encryption(material.data(), material.size(), iv.data()),
                                            data, pad);
    } else {
        expected = c.algorithm == 5
            ? reference<ECB_Mode<DES_EDE2>>(ECB_Mode<DES_EDE2>::Encryption(material.data(), material.size()), data, pad)
            : reference<CBC_Mode<DES_EDE2>>(CBC_Mode<DES_EDE2>::Encryption(material.data(), material.size(), iv.data()),
                                            data, pad);
    }
    // Encrypt is job 0 and must equal the Crypto++ result. Decrypt is job 1, on a fresh select
    // with the same IV, and must give the data back.
    ASSERT_EQ(selectCipher(slot, c.algorithm, iv), 0x9000);
    auto encrypted = process(0, data, c.chunk);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(*encrypted, expected);

    ASSERT_EQ(selectCipher(slot, c.algorithm, iv), 0x9000);
    auto decrypted = process(1, *encrypted, c.chunk);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, data);
}

// The unpadded rows (algorithms 1 and 5) keep both data and piece lengths at multiples of 8, while
// padded rows use pieces such as 255 and 100. With padding, 16 bytes become 24 and 255 bytes
// become 256.
INSTANTIATE_TEST_SUITE_P(Table, KeysimDesCiphers,
                         ::testing::Values(DesCase{1, 1, 16, 248, 248},  // CBC, one piece
                                           DesCase{1, 3, 24, 600, 248},  // CBC, three pieces
                                           DesCase{3, 1, 16, 16, 255},   // padded: a whole pad block
                                           DesCase{3, 1, 16, 255, 255},  // padded, one piece of 255
                                           DesCase{3, 3, 20, 20, 255},   // 20-byte value as a 192-bit key
                                           DesCase{3, 3, 16, 600, 100},  // 16-byte value as a 192-bit key, odd pieces
                                           DesCase{3, 2, 16, 0, 8},      // nothing at all: one pad block
                                           DesCase{5, 1, 16, 64, 24},    // ECB
                                           DesCase{5, 3, 24, 496, 248}));

TEST_F(KeysimKeyCrypto, KeyDerivationAsTheHostDoesIt)
{
    // Import the first 16 data bytes as a key, select cipher 3 with the first
    // 8 bytes as IV, encrypt everything in one final piece.
    Bytes data = pattern(40, 0x10);
    // The key and IV are copies of the data's own first 16 and 8 bytes. The reference uses those
    // 16 raw bytes directly as a two-key DES key.
    Bytes key(data.begin(), data.begin() + 16);
    Bytes iv(data.begin(), data.begin() + 8);
    int slot = importKey(1, 128, key);
    ASSERT_EQ(selectCipher(slot, 3, iv), 0x9000);
    auto out = process(0, data, 255);
    ASSERT_TRUE(out);
    // 40 bytes are already whole blocks, so padding adds a full 8-byte block, giving 48.
    EXPECT_EQ(out->size(), 48u);
    EXPECT_EQ(*out,
              reference<CryptoPP::CBC_Mode<CryptoPP::DES_EDE2>>(
                  CryptoPP::CBC_Mode<CryptoPP::DES_EDE2>::Encryption(key.data(), 16, iv.data()), data,
                  StreamTransformationFilter::PKCS_PADDING));
}

TEST_F(KeysimKeyCrypto, FileKeyWrapWithoutIvIsTwentyFourBytes)
{
    // A 20-byte value is imported as a 192-bit type-3 key. No reference is computed here; only the
    // size and the round trip are checked.
    int slot = importKey(3, 192, pattern(20, 0x99));
    Bytes fileKey = pattern(16, 0x01);
    ASSERT_EQ(selectCipher(slot, 3, {}), 0x9000);
    auto wrapped = process(0, fileKey, 255);
    ASSERT_TRUE(wrapped);
    // 16 bytes plus one whole pad block give 24.
    EXPECT_EQ(wrapped->size(), 24u);
    ASSERT_EQ(selectCipher(slot, 3, {}), 0x9000);
    EXPECT_EQ(process(1, *wrapped, 255), fileKey);
    // The operation starts over after a final piece: the same select serves again.
    EXPECT_EQ(process(1, *wrapped, 255), fileKey);
}

TEST_F(KeysimKeyCrypto, CipherFailures)
{
    int des = importKey(1, 128, pattern(16, 3));
    std::uint16_t status = 0;
    EXPECT_EQ(send("00F4010003AABBCC").sw, 0x6985) << "process without select";
    EXPECT_EQ(selectCipher(des, 1, pattern(5, 1)), 0x6A80) << "IV of 5 bytes";
    EXPECT_EQ(selectCipher(des, 10, {}), 0x6985) << "RSA on a DES key";
    EXPECT_EQ(selectCipher(des, 7, {}), 0x6A86) << "unknown algorithm";
    EXPECT_EQ(selectCipher(9, 1, {}), 0x6A82) << "empty slot";
    EXPECT_EQ(selectCipher(255, 1, {}), 0x6A82);
    ASSERT_EQ(selectCipher(des, 1, {}), 0x9000);
    // DES CBC without padding, given 12 bytes in one final piece.
    EXPECT_FALSE(process(0, pattern(12, 1), 255, &status));
    EXPECT_EQ(status, 0x6700) << "unpadded input must be whole blocks";
    ASSERT_EQ(selectCipher(des, 3, {}), 0x9000);
    // These 16 bytes were never encrypted under this key, and they decrypt to a last block whose
    // padding does not check out.
    EXPECT_FALSE(process(1, pattern(16, 1), 255, &status));
    EXPECT_EQ(status, 0x6A80) << "bad padding";
    ASSERT_EQ(selectCipher(des, 3, {}), 0x9000);
    EXPECT_EQ(send("00F4000203AABBCC").sw, 0x6985) << "sign job on a cipher";
    EXPECT_EQ(send("00F4000303AABBCC").sw, 0x6A86) << "job 3";
    EXPECT_EQ(send("00F4020003AABBCC").sw, 0x6A86) << "final must be 0 or 1";
    // Deleting the key ends the operation that uses it.
    Bytes del{0x00, 0xF0, 0x34, static_cast<std::uint8_t>(des)};
    ASSERT_EQ(send(del).sw, 0x9000);
    EXPECT_EQ(send("00F4010003AABBCC").sw, 0x6985);
}

// Each test gets a fresh 1024-bit RSA pair generated on the key: P2 0xFF means any free slot, and
// the data is type 02 with size 0x0400. The reply's first byte is the slot, and the public key is
// read from the blob that the generation fills.
class KeysimRsaOnKey : public KeysimKeyCrypto {
protected:
    void SetUp() override
    {
        KeysimKeyCrypto::SetUp();
        Response gen = send("00F050FF03020400");
        ASSERT_EQ(gen.sw, 0x9000);
        slot_ = gen.data.at(0);
        auto pub = parsePublicKeyBlob(*engine_.card().blob);
        ASSERT_TRUE(pub);
        publicKey_ = *pub;
    }
    int slot_ = -1;
    CryptoPP::RSAFunction publicKey_;
};

TEST_F(KeysimRsaOnKey, Sha1SignatureOverChunksVerifiesWithThePublicKey)
{
    Bytes message = pattern(600, 0x44);
    // Algorithm 11 hashes the pieces and signs them as job 2. The 600 bytes go as 250, 250 and
    // 100, and the 128-byte signature matches the 1024-bit modulus.
    ASSERT_EQ(selectCipher(slot_, 11, {}), 0x9000);
    auto signature = process(2, message, 250);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), 128u);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(publicKey_);
    EXPECT_TRUE(verifier.VerifyMessage(message.data(), message.size(), signature->data(), signature->size()));
    // Changing one message bit must break verification, which shows the signature covers the whole
    // message.
    message[0] ^= 1;
    EXPECT_FALSE(verifier.VerifyMessage(message.data(), message.size(), signature->data(), signature->size()));
}

TEST_F(KeysimRsaOnKey, RawPrivateOperationSignsTheCallersDigestInfo)
{
    Bytes message = pattern(100, 0x21);
    std::uint8_t digest[20];
    CryptoPP::SHA1().CalculateDigest(digest, message.data(), message.size());
    // The input is the SHA-1 DigestInfo prefix of PKCS #1 (15 bytes) followed by the 20-byte
    // digest, 35 bytes in all.
    Bytes digestInfo = hx("3021300906052B0E03021A05000414");
    digestInfo.insert(digestInfo.end(), digest, digest + 20);
    // Algorithm 10 with job 0 pads the caller's bytes and applies the private key, so a standard
    // PKCS #1 v1.5 SHA-1 verifier accepts the result.
    ASSERT_EQ(selectCipher(slot_, 10, {}), 0x9000);
    auto signature = process(0, digestInfo, 255);
    ASSERT_TRUE(signature);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(publicKey_);
    EXPECT_TRUE(verifier.VerifyMessage(message.data(), message.size(), signature->data(), signature->size()));

    std::uint16_t status = 0;
    ASSERT_EQ(selectCipher(slot_, 10, {}), 0x9000);
    // For k = 128 the limit is 117 bytes, so 118 is one over.
    EXPECT_FALSE(process(0, pattern(118, 1), 255, &status)) << "more than k - 11 bytes";
    EXPECT_EQ(status, 0x6A80);
}

TEST_F(KeysimRsaOnKey, DecryptsPkcs1MessagesSentInPieces)
{
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(publicKey_);
    Bytes secret = pattern(16, 0xC3);
    // CiphertextLength gives the modulus size, 128 bytes.
    Bytes cipher(encryptor.CiphertextLength(secret.size()));
    encryptor.Encrypt(rng, secret.data(), secret.size(), cipher.data());
    ASSERT_EQ(cipher.size(), 128u);
    ASSERT_EQ(selectCipher(slot_, 10, {}), 0x9000);
    // Decrypt is job 1 with algorithm 10; the 128 bytes go as 100 then 28.
    EXPECT_EQ(process(1, cipher, 100), secret);

    std::uint16_t status = 0;
    // With one bit flipped, the ciphertext decrypts to bytes whose PKCS #1 padding fails, answered
    // with 0x6A80.
    cipher[5] ^= 0x10;
    ASSERT_EQ(selectCipher(slot_, 10, {}), 0x9000);
    EXPECT_FALSE(process(1, cipher, 255, &status));
    EXPECT_EQ(status, 0x6A80);
}

TEST_F(KeysimRsaOnKey, TwoThousandFortyEightBitSignatureFitsOneReply)
{
    Response gen = send("00F050FF03020800");
    ASSERT_EQ(gen.sw, 0x9302) << "the blob still holds the first public key";
    // Erasing the blob (000E0000) lets the second generation, 0x0800 = 2048 bits, write its public
    // key there.
    ASSERT_EQ(send("000E0000").sw, 0x9000);
    gen = send("00F050FF03020800");
    ASSERT_EQ(gen.sw, 0x9000);
    std::uint16_t bits = 0;
    auto pub = parsePublicKeyBlob(*engine_.card().blob, &bits);
    ASSERT_TRUE(pub);
    EXPECT_EQ(bits, 2048);
    EXPECT_EQ(engine_.card().blob->size(), 7u + 3 + 256);
    Bytes message = pattern(32, 9);
    ASSERT_EQ(selectCipher(gen.data[0], 11, {}), 0x9000);
    // The 32-byte message goes in one final piece, so the whole 256-byte signature comes back in
    // that single reply.
    auto signature = process(2, message, 250);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 256u);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(*pub);
    EXPECT_TRUE(verifier.VerifyMessage(message.data(), message.size(), signature->data(), signature->size()));
}

}  // namespace
}  // namespace keysim::test
