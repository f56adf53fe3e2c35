// Host side of the SRP-6a access-code proof: what the front end computes,
// for the simulated front end and the tests. Constructed with the client's
// A, then getChallenge (B), authenticate (M1), getAuthCryptogram (M2), getKey.
#ifndef VXTOKEN_SRC_SRPHOST_H
#define VXTOKEN_SRC_SRPHOST_H

#include <stdint.h>

#include <crypto++/integer.h>
#include <crypto++/modarith.h>
#include <crypto++/secblock.h>

#include "SRPGroup.h"

namespace vxtoken {

class SRPHost {
public:
    // Throws SRPError when A mod N is zero (a client could then pass without
    // the code) or when the verifier mod N is zero (every code would pass).
    SRPHost(SRPBytesView I, SRPBytesView A, SRPBytesView s, SRPBytesView v, const CryptoPP::Integer &N,
            const CryptoPP::Integer &g, uint64_t bits, CryptoPP::RandomNumberGenerator &rng = randpool);
    ~SRPHost();

    SRPHost(const SRPHost &) = delete;
    SRPHost &operator=(const SRPHost &) = delete;

    // Draws b and returns B = (k v + g^b) mod N as DER INTEGER contents.
    SRPBytes getChallenge();

    // Computes and keeps K; true when M1 is exactly 32 octets equal to the
    // expected client proof (constant-time comparison), and then the user
    // counts as authenticated. Throws SRPError before getChallenge.
    bool authenticate(SRPBytesView M1);

    // M2 = H(A | M1 | K); throws SRPError until the user is authenticated.
    SRPBytes getAuthCryptogram() const;
    // K (32 octets); throws SRPError until the user is authenticated.
    CryptoPP::SecByteBlock getKey() const;

    bool isUserAuthenticated() const { return userAuthenticated_; }

private:
    CryptoPP::Integer A_;
    CryptoPP::Integer b_;
    CryptoPP::Integer B_;
    CryptoPP::Integer v_;
    CryptoPP::Integer N_;
    CryptoPP::Integer g_;
    CryptoPP::Integer k_;
    CryptoPP::ModularArithmetic ring_;
    uint64_t bits_;
    CryptoPP::SecByteBlock K_;
    CryptoPP::SecByteBlock M1_;
    SRPBytes I_;
    CryptoPP::SecByteBlock HNxorHg_;
    SRPBytes s_;
    bool userAuthenticated_ = false;
    bool haveChallenge_ = false;
    CryptoPP::RandomNumberGenerator &rng_;
};

}  // namespace vxtoken

#endif
