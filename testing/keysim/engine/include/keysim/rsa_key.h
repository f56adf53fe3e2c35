// RSA private keys as the key stores, imports and exports them.
#pragma once

#include <cstdint>
#include <optional>

#include <cryptopp/rsa.h>

#include "keysim/bytes.h"

namespace keysim {

constexpr std::uint8_t kKeyTypeRsaCrt = 6;
constexpr std::uint8_t kKeyPairRsa = 2;
constexpr unsigned kMinRsaBits = 512;
constexpr unsigned kMaxRsaBits = 2048;

// Slot value of an RSA private key: e, p, q, dP, dQ, qInv, each as a 2-byte
// big-endian length followed by the big-endian number. The modulus and the
// private exponent are recomputed when the key is used.
SecureBytes encodeRsaValue(const CryptoPP::InvertibleRSAFunction &key);
std::optional<CryptoPP::InvertibleRSAFunction> decodeRsaValue(ByteView value);

// A key known only by its CRT components (no public exponent): e is
// recovered from dP and dQ. nullopt when the components do not form a key.
std::optional<CryptoPP::InvertibleRSAFunction> rsaFromCrt(const CryptoPP::Integer &p, const CryptoPP::Integer &q,
                                                          const CryptoPP::Integer &dP, const CryptoPP::Integer &dQ,
                                                          const CryptoPP::Integer &qInv);

// The blob of the load-CRT command: type(1) bits(2) then p, q, qInv, dP, dQ,
// each behind its own 2-byte length.
struct CrtBlob {
    std::uint8_t type = 0;
    std::uint16_t bits = 0;
    CryptoPP::InvertibleRSAFunction key;
};
std::optional<CrtBlob> parseCrtBlob(ByteView blob);
// The inverse, as the host library builds it (all components L bytes, L the
// length of p); for tests and tools.
Bytes makeCrtBlob(std::uint8_t type, std::uint16_t bits, const CryptoPP::InvertibleRSAFunction &key);

// Public key as the key hands it out after generating a pair:
// 04, bits(2), L1, e, L2, modulus (modulus on bits/8 bytes).
Bytes publicKeyBlob(const CryptoPP::RSAFunction &key, std::uint16_t bits);
std::optional<CryptoPP::RSAFunction> parsePublicKeyBlob(ByteView blob, std::uint16_t *bits = nullptr);

}  // namespace keysim
