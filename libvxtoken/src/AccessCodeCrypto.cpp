/*
 * Builds the box a new access-code verifier travels in and derives recovery keys. sealNewVerifier
 * sizes its plaintext with newVerifierPlaintextLength, writes the 16-bit length and the
 * accessCodeCrc32 of the verifier with putLittleEndian, appends the verifier and random pad, then
 * encrypts the whole buffer with AES-CBC. deriveRecoveryKey is independent of the rest and only
 * wraps PBKDF2.
 */
#include "AccessCodeCrypto.h"

#include <stdexcept>

#include <crypto++/aes.h>
#include <crypto++/crc.h>
#include <crypto++/modes.h>
#include <crypto++/osrng.h>
#include <crypto++/pwdbased.h>
#include <crypto++/sha.h>

namespace vxtoken {

namespace {

constexpr size_t blockSize = CryptoPP::AES::BLOCKSIZE;
constexpr size_t headerLength = 6;  // L and the CRC

// Writes the low `octets` octets of value, least significant first; the callers pass 2 for the
// length field and 4 for the CRC.
void putLittleEndian(uint8_t *to, uint32_t value, size_t octets)
{
    for (size_t i = 0; i < octets; ++i)
        to[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint32_t accessCodeCrc32(SRPBytesView data)
{
    CryptoPP::CRC32 crc;
    crc.Update(data.data(), data.size());
    CryptoPP::byte digest[CryptoPP::CRC32::DIGESTSIZE];
    crc.Final(digest);
    // The digest holds the register least significant octet first.
    return static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
        static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
}

size_t newVerifierPlaintextLength(size_t verifierLength)
{
    const size_t used = headerLength + verifierLength;
    // Pad always fills to the next block boundary, and fills a whole block when none is missing.
    // Example: a 256-octet verifier gives used 262, 262 % 16 = 6, 10 pad octets and a total of
    // 272; a 10-octet verifier gives used 16 and a total of 32.
    return used + (blockSize - used % blockSize);
}

SRPBytes sealNewVerifier(SRPBytesView verifier, const CryptoPP::SecByteBlock &key)
{
    // Both checks run before any memory is allocated or any randomness is drawn.
    if (key.size() != newVerifierKeyLength)
        throw std::invalid_argument("new verifier key must be 32 octets");
    if (verifier.size() > maxNewVerifierLength)
        throw std::invalid_argument("verifier too long for its length field");

    const size_t total = newVerifierPlaintextLength(verifier.size());
    const size_t padStart = headerLength + verifier.size();
    CryptoPP::SecByteBlock plain(total);
    putLittleEndian(plain.begin(), static_cast<uint32_t>(verifier.size()), 2);
    putLittleEndian(plain.begin() + 2, accessCodeCrc32(verifier), 4);
    if (!verifier.empty())
        std::copy(verifier.begin(), verifier.end(), plain.begin() + headerLength);
    CryptoPP::NonblockingRng padSource;
    // This range is never empty, because newVerifierPlaintextLength leaves at least one pad octet.
    padSource.GenerateBlock(plain.begin() + padStart, total - padStart);

    const CryptoPP::byte zeroIv[blockSize] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher;
    cipher.SetKeyWithIV(key.begin(), key.size(), zeroIv, sizeof zeroIv);
    SRPBytes sealed(total);
    // total is a whole number of blocks, so CBC needs no padding scheme of its own and the output
    // is exactly total octets.
    cipher.ProcessData(sealed.data(), plain.begin(), total);
    return sealed;
}

void deriveRecoveryKey(SRPBytesView code, SRPBytesView salt, unsigned int iterations, uint8_t *out, size_t outLength)
{
    // A zero-length request returns before Crypto++ is called, so out is never touched.
    if (outLength == 0)
        return;
    // HMAC reads the secret through a pointer even when it is empty.
    static const CryptoPP::byte none = 0;
    // Each pointer is read only up to its given length, so with an empty code or salt the
    // substituted byte is passed with length 0 and never becomes part of the key.
    const CryptoPP::byte *secret = code.empty() ? &none : code.data();
    const CryptoPP::byte *saltBytes = salt.empty() ? &none : salt.data();
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512> pbkdf2;
    // An iteration count of 0 is passed as 1.
    pbkdf2.DeriveKey(out, outLength, 0, secret, code.size(), saltBytes, salt.size(), iterations ? iterations : 1);
}

}  // namespace vxtoken
