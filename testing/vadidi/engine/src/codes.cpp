/*
 * Supplies the cryptography the simulated front end needs for codes: CRC32, random bytes, SRP
 * verifiers for access and recovery codes, the sealed transport of a new verifier, and PBKDF2 keys
 * for recovery. A new verifier is framed with its length and CRC32, padded and encrypted with
 * AES-CBC; openNewVerifier reverses this and checks every field before it returns the verifier.
 * The group and the password exponent come from the vxtoken SRP helpers, the same parameters that
 * Conversation::srpProof passes to SRPHost.
 */
#include "vadidi/codes.h"

#include <cryptopp/aes.h>
#include <cryptopp/crc.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

#include "SRPGroup.h"
#include "UserConfig.h"

namespace vadidi {

namespace {
// Longest verifier accepted, in octets.
constexpr std::size_t kMaxVerifier = 513;
constexpr std::size_t kBlock = 16;

// Overwrites the bytes before emptying the vector so that decrypted plaintext does not stay in
// freed memory.
void wipe(Bytes &b)
{
    CryptoPP::SecureWipeBuffer(b.data(), b.size());
    b.clear();
}
}  // namespace

std::uint32_t crc32(ByteView data)
{
    CryptoPP::CRC32 crc;
    crc.Update(data.data(), data.size());
    std::uint8_t out[4];
    crc.Final(out);
    // The digest holds the register least significant octet first.
    return static_cast<std::uint32_t>(out[0]) | static_cast<std::uint32_t>(out[1]) << 8 |
        static_cast<std::uint32_t>(out[2]) << 16 | static_cast<std::uint32_t>(out[3]) << 24;
}

// The parse result is dereferenced without a check, so the configured hex must be valid.
Bytes defaultNewVerifierKey() { return *fromHex(vxtoken::UserConfig::defaultNewVerifierKeyHex); }

Bytes randomBytes(std::size_t n)
{
    Bytes out(n);
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(out.data(), out.size());
    return out;
}

// v = g^x mod N, where x is derived from the salt and the code; the result is in
// positiveTwosComplement form, which the state store keeps as DER INTEGER contents.
Bytes makeVerifier(std::string_view code, ByteView salt)
{
    const CryptoPP::Integer N = vxtoken::defaultModulus();
    const CryptoPP::Integer g(static_cast<long>(vxtoken::defG));
    CryptoPP::Integer x = vxtoken::passwordExponent(salt, view(code));
    CryptoPP::Integer v = CryptoPP::ModularExponentiation(g, x, N);
    auto out = vxtoken::positiveTwosComplement(v);
    return Bytes(out.begin(), out.end());
}

// Plaintext layout: L as two octets, least significant first, then the CRC32 of the verifier as
// four octets in the same order, then the verifier, then 1 to 16 padding octets that fill the last
// block. For L = 256: 262 % 16 = 6, so the padding is 10 and the total is 272. When L + 6 already
// fills whole blocks, a full block of padding follows. When verifier is left unset, r.why gives
// the reason.
OpenedVerifier openNewVerifier(ByteView sealed, ByteView key)
{
    OpenedVerifier r;
    if (key.size() != 32) {
        r.why = "no session key";
        return r;
    }
    // Sizes are checked before decryption; 6 + kMaxVerifier + kBlock is the largest framed size
    // possible.
    if (sealed.empty() || sealed.size() % kBlock != 0 || sealed.size() > 6 + kMaxVerifier + kBlock) {
        r.why = "sealed verifier of " + std::to_string(sealed.size()) + " octets";
        return r;
    }
    Bytes plain(sealed.size());
    const std::uint8_t iv[kBlock] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(key.data(), key.size(), iv);
    dec.ProcessData(plain.data(), sealed.data(), sealed.size());
    const std::size_t L = static_cast<std::size_t>(plain[0]) | static_cast<std::size_t>(plain[1]) << 8;
    const std::uint32_t crc = static_cast<std::uint32_t>(plain[2]) | static_cast<std::uint32_t>(plain[3]) << 8 |
        static_cast<std::uint32_t>(plain[4]) << 16 | static_cast<std::uint32_t>(plain[5]) << 24;
    const std::size_t padding = kBlock - ((L + 6) % kBlock);
    // The padding content is not checked; only the length field must account for exactly the
    // message size, so a wrong key usually fails here or at the checksum.
    if (L == 0 || L > kMaxVerifier || 6 + L + padding != plain.size()) {
        r.why = "verifier length does not match the message";
        wipe(plain);
        return r;
    }
    Bytes v(plain.begin() + 6, plain.begin() + 6 + static_cast<std::ptrdiff_t>(L));
    wipe(plain);
    if (crc32(v) != crc) {
        r.why = "verifier checksum does not match";
        return r;
    }
    // A set top bit would make the two's complement form negative, and the value must also satisfy
    // 1 < v < N.
    if ((v[0] & 0x80) != 0) {
        r.why = "verifier is negative";
        return r;
    }
    const CryptoPP::Integer value = vxtoken::unsignedNumber(v);
    if (value <= CryptoPP::Integer::One() || value >= vxtoken::defaultModulus()) {
        r.why = "verifier is out of range";
        return r;
    }
    r.verifier = std::move(v);
    return r;
}

// Reverses openNewVerifier, with random padding and a zero IV. The key must be a valid AES key
// length, and L must fit in two octets.
Bytes sealNewVerifier(ByteView verifier, ByteView key)
{
    Bytes plain;
    const std::size_t L = verifier.size();
    plain.push_back(static_cast<std::uint8_t>(L & 0xFF));
    plain.push_back(static_cast<std::uint8_t>(L >> 8));
    const std::uint32_t c = crc32(verifier);
    for (int i = 0; i < 4; ++i)
        plain.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
    plain.insert(plain.end(), verifier.begin(), verifier.end());
    Bytes pad = randomBytes(kBlock - ((L + 6) % kBlock));
    plain.insert(plain.end(), pad.begin(), pad.end());
    Bytes out(plain.size());
    const std::uint8_t iv[kBlock] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(key.data(), key.size(), iv);
    enc.ProcessData(out.data(), plain.data(), plain.size());
    wipe(plain);
    return out;
}

Bytes deriveRecoveryKey(std::string_view code, ByteView salt, std::int64_t iterations, std::size_t length)
{
    // Only the low 32 bits of iterations count, and zero becomes one round: 100000 stays 100000,
    // 2^32 gives 1, and -1 gives 4294967295.
    unsigned int rounds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(iterations) & 0xFFFFFFFFu);
    if (rounds == 0)
        rounds = 1;
    Bytes out(length);
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512> kdf;
    // PBKDF2 ignores the purpose byte 0; the code's bytes serve as the password.
    kdf.DeriveKey(out.data(), out.size(), 0, reinterpret_cast<const CryptoPP::byte *>(code.data()), code.size(),
                  salt.data(), salt.size(), rounds);
    return out;
}

}  // namespace vadidi
