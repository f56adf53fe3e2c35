// The two pieces of symmetric cryptography around the access code: the box a
// new verifier travels in to the front end, and the recovery key derived
// from a code.
#ifndef VXTOKEN_SRC_ACCESSCODECRYPTO_H
#define VXTOKEN_SRC_ACCESSCODECRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include <crypto++/secblock.h>

#include "SRPGroup.h"

namespace vxtoken {

// CRC-32 of IEEE 802.3 and zlib (reflected polynomial 0xEDB88320, initial
// value and final xor 0xFFFFFFFF).
uint32_t accessCodeCrc32(SRPBytesView data);

// Size of the AES key a new verifier is sealed with: the SRP session key K,
// or the shared new-verifier key of the settings when no proof was made.
constexpr size_t newVerifierKeyLength = 32;
// Largest verifier the 16-bit length field can describe.
constexpr size_t maxNewVerifierLength = 0xFFFF;

// Length of the plaintext that carries a verifier of verifierLength octets:
// 2 length octets, 4 CRC octets, the verifier, then 1 to 16 pad octets up to
// the next whole AES block (a full block of pad when already whole).
size_t newVerifierPlaintextLength(size_t verifierLength);

// The content of a newVerifier message: L (16 bits, least significant octet
// first) | CRC-32 of the verifier (least significant octet first) | the
// verifier | pad octets from the system's non-blocking generator, encrypted
// with AES-256-CBC under key, the all-zero IV and no further padding. The
// front end reads exactly this layout, so the IV cannot vary; the first block
// carries the verifier's CRC, so two different verifiers under one key never
// share a first block. Throws
// std::invalid_argument for a key that is not 32 octets or a verifier longer
// than maxNewVerifierLength, and Crypto++ exceptions when the system's
// generator fails. The plaintext is wiped before its memory is released.
SRPBytes sealNewVerifier(SRPBytesView verifier, const CryptoPP::SecByteBlock &key);

// The iteration counts a recovery key may be derived with: fewer would make
// the key cheap to guess from a stolen copy, more would let a peer tie the
// caller's thread up for minutes.
constexpr int64_t minRecoveryIterations = 10000;
constexpr int64_t maxRecoveryIterations = 10000000;
// The longest recovery key: what fits in one command APDU for the key.
constexpr uint64_t maxRecoveryKeyLength = 264;

// PBKDF2 (RFC 2898) over HMAC-SHA-512: outLength octets from the code's
// octets and the salt with the given iteration count, into out. The bounds
// above are the caller's to check. Throws Crypto++ exceptions on failure.
void deriveRecoveryKey(SRPBytesView code, SRPBytesView salt, unsigned int iterations, uint8_t *out, size_t outLength);

}  // namespace vxtoken

#endif
