// Access codes as the front end sees them: SRP verifiers in the shared
// 4096-bit group, the sealed new-verifier message, and the recovery key the
// client derives (for the client side of tests).
//
// A new verifier travels as AES-256-CBC (zero IV, no padding) under the SRP
// session key K of the same conversation, or, when no code was proven in it
// (a first code), under the new-verifier key shared with the token library:
//   L (2 octets, little-endian) | CRC-32 of the verifier (4, little-endian) |
//   verifier (L) | 1-16 random octets up to a whole number of blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vadidi/files.h"

namespace vadidi {

// CRC-32 of IEEE 802.3 and zlib.
std::uint32_t crc32(ByteView data);

// v = g^H(s | code) mod N, as DER INTEGER contents.
Bytes makeVerifier(std::string_view code, ByteView salt);

// The token library's default new-verifier key (its setting "newVerifierKey"
// when unset): 32 octets.
Bytes defaultNewVerifierKey();

// Random octets from the system's generator.
Bytes randomBytes(std::size_t n);

struct OpenedVerifier {
    std::optional<Bytes> verifier;
    std::string why;  // when refused
};
// Decrypts and checks a sealed new verifier: the length fits, the padding is
// 1-16 octets, the CRC matches, and the verifier is a number between 1 and
// N - 1.
OpenedVerifier openNewVerifier(ByteView sealed, ByteView key);

// The client's side, for tests: seals a verifier under key.
Bytes sealNewVerifier(ByteView verifier, ByteView key);

// The recovery key the client derives from a code: PBKDF2 with HMAC-SHA-512,
// the low 32 bits of the iteration count (0 counts as 1).
Bytes deriveRecoveryKey(std::string_view code, ByteView salt, std::int64_t iterations, std::size_t length);

}  // namespace vadidi
