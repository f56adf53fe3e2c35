/*
 * Seals a key value for a card and opens it again. The value is encrypted with 3DES-CBC under
 * card.wrapKey, and an HMAC-SHA1, cut to ten bytes, is computed under card.macKey. The layout is
 * 'K','W', version 1, type, 16-bit bits, an 8-byte random IV, the ciphertext, then the MAC. The
 * MAC covers everything before it, and unwrapKey checks it before decrypting.
 */
#include "keysim/wrap.h"

#include <cryptopp/des.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

namespace keysim {

namespace {
// Four bytes of magic, version and type, two of bits and eight of IV.
constexpr std::size_t kHeader = 14;
constexpr std::size_t kMacLength = 10;

// Keeps the first kMacLength bytes of the digest and wipes the full digest afterwards.
void macOver(const CardState &card, ByteView data, std::uint8_t out[kMacLength])
{
    CryptoPP::HMAC<CryptoPP::SHA1> mac(card.macKey.data(), card.macKey.size());
    mac.Update(data.data(), data.size());
    std::uint8_t full[CryptoPP::SHA1::DIGESTSIZE];
    mac.Final(full);
    std::copy(full, full + kMacLength, out);
    wipe(full, sizeof full);
}
}  // namespace

Bytes wrapKey(const CardState &card, std::uint8_t type, std::uint16_t bits, ByteView value)
{
    Bytes out{'K', 'W', 1, type};
    putBe16(out, bits);
    std::uint8_t iv[8];
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(iv, sizeof iv);
    out.insert(out.end(), iv, iv + 8);

    SecureBytes padded(value.begin(), value.end());
    // Padding always adds 1 to 8 bytes, so the unwrap side can always strip it. A 13-byte value
    // gets three 0x03 bytes, and a 16-byte value gets a whole block of 0x08.
    std::size_t pad = 8 - padded.size() % 8;
    padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
    CryptoPP::CBC_Mode<CryptoPP::DES_EDE3>::Encryption enc(card.wrapKey.data(), card.wrapKey.size(), iv);
    std::size_t at = out.size();
    out.resize(at + padded.size());
    enc.ProcessData(out.data() + at, padded.data(), padded.size());

    std::uint8_t mac[kMacLength];
    // The MAC covers the header, the IV and the ciphertext as written so far.
    macOver(card, out, mac);
    out.insert(out.end(), mac, mac + kMacLength);
    return out;
}

std::optional<UnwrappedKey> unwrapKey(const CardState &card, ByteView wrapped)
{
    // The minimum size is the header plus one cipher block plus the MAC. The type byte is not
    // checked here.
    if (wrapped.size() < kHeader + 8 + kMacLength)
        return std::nullopt;
    if (wrapped[0] != 'K' || wrapped[1] != 'W' || wrapped[2] != 1)
        return std::nullopt;
    std::size_t cipherLength = wrapped.size() - kHeader - kMacLength;
    if (cipherLength % 8 != 0)
        return std::nullopt;
    std::uint8_t mac[kMacLength];
    macOver(card, wrapped.first(wrapped.size() - kMacLength), mac);
    // The comparison runs before any decryption, so a wrong mac key or a changed byte fails here.
    if (!CryptoPP::VerifyBufsEqual(mac, wrapped.data() + wrapped.size() - kMacLength, kMacLength))
        return std::nullopt;

    UnwrappedKey key;
    key.type = wrapped[3];
    key.bits = be16(wrapped.data() + 4);
    key.value.resize(cipherLength);
    CryptoPP::CBC_Mode<CryptoPP::DES_EDE3>::Decryption dec(card.wrapKey.data(), card.wrapKey.size(),
                                                           wrapped.data() + 6);
    dec.ProcessData(key.value.data(), wrapped.data() + kHeader, cipherLength);
    // Every one of the last `pad` bytes must equal pad, which must be between 1 and 8.
    std::uint8_t pad = key.value.back();
    if (pad < 1 || pad > 8)
        return std::nullopt;
    for (std::size_t i = 0; i < pad; ++i)
        if (key.value[key.value.size() - 1 - i] != pad)
            return std::nullopt;
    key.value.resize(key.value.size() - pad);
    return key;
}

}  // namespace keysim
