// Client side of the SRP-6a access-code proof with the front end (SHA-256,
// the fixed 4096-bit group). The access-code factor makes one per session:
// getChallenge, getAuthCryptogram with the host's salt and B, authenticate
// with the host's proof, then getKey.
#ifndef VXTOKEN_SRC_SRPUSER_H
#define VXTOKEN_SRC_SRPUSER_H

#include <stdint.h>

#include <crypto++/integer.h>
#include <crypto++/modarith.h>
#include <crypto++/secblock.h>

#include "SRPGroup.h"

namespace vxtoken {

class SRPUser {
public:
    // rng is the source of the private exponents; the library always uses
    // randpool.
    SRPUser(const CryptoPP::Integer &N, const CryptoPP::Integer &g, uint64_t bits,
            CryptoPP::RandomNumberGenerator &rng = randpool);
    ~SRPUser();

    SRPUser(const SRPUser &) = delete;
    SRPUser &operator=(const SRPUser &) = delete;

    // Draws a fresh private exponent a and returns A = g^a mod N as DER
    // INTEGER contents. K, M1 and the host-authenticated flag stay as they are.
    SRPBytes getChallenge();

    // Computes and keeps K and M1 from the user name I, the password P, the
    // salt s and the host's B, and returns M1 (32 octets). Throws SRPError,
    // leaving the object as it was, before getChallenge, when B mod N is zero
    // or when the scrambling value u is zero.
    SRPBytes getAuthCryptogram(SRPBytesView I, SRPBytesView P, SRPBytesView s, SRPBytesView B);

    // True when M2 is exactly 32 octets equal to H(A | M1 | K), compared in
    // constant time; then the host counts as authenticated. False before
    // getAuthCryptogram has produced M1 and K.
    bool authenticate(SRPBytesView M2);

    // K (32 octets); throws SRPError until the host's proof was accepted.
    CryptoPP::SecByteBlock getKey() const;

    // v = g^H(s | P) mod N as DER INTEGER contents; uses only N and g.
    SRPBytes createVerifier(SRPBytesView P, SRPBytesView s) const;

    bool isHostAuthenticated() const { return hostAuthenticated_; }

private:
    CryptoPP::Integer a_;
    CryptoPP::Integer A_;
    CryptoPP::Integer N_;
    CryptoPP::Integer g_;
    CryptoPP::Integer k_;
    CryptoPP::ModularArithmetic ring_;
    uint64_t bits_;
    CryptoPP::SecByteBlock K_;
    CryptoPP::SecByteBlock M1_;
    CryptoPP::SecByteBlock HNxorHg_;
    bool hostAuthenticated_ = false;
    bool haveChallenge_ = false;
    CryptoPP::RandomNumberGenerator &rng_;
};

}  // namespace vxtoken

#endif
