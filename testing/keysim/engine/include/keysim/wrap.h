// The wrapped form in which the key hands out a key of its store (download,
// copy into the blob) and takes it back (upload, load from the blob). Only
// the key that wrapped a value can unwrap it.
//
//   offset  size  content
//   0       2     'K' 'W'
//   2       1     format version, 1
//   3       1     key type
//   4       2     key size in bits, big-endian
//   6       8     IV
//   14      n     the key value, triple-DES (three-key) CBC with PKCS #7
//                 padding under the key's wrapping key; n = value + 1..8
//   14+n    10    the first 10 bytes of HMAC-SHA1 under the key's MAC key
//                 over bytes 0 to 14+n-1
//
// A 16-byte key wraps to 48 bytes, a 24-byte key to 56, a 2048-bit RSA key
// (its slot value, at most 655 bytes) to at most 680.
#pragma once

#include <cstdint>
#include <optional>

#include "keysim/bytes.h"
#include "keysim/card_state.h"

namespace keysim {

constexpr std::size_t kWrapOverhead = 14 + 10;

struct UnwrappedKey {
    std::uint8_t type = 0;
    std::uint16_t bits = 0;
    SecureBytes value;
};

Bytes wrapKey(const CardState &card, std::uint8_t type, std::uint16_t bits, ByteView value);
// nullopt when the form is malformed or was not made by this key.
std::optional<UnwrappedKey> unwrapKey(const CardState &card, ByteView wrapped);

}  // namespace keysim
