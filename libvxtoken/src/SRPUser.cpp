#include "SRPUser.h"

#include "SRPError.h"

namespace vxtoken {

using CryptoPP::Integer;
using CryptoPP::SecByteBlock;

SRPUser::SRPUser(const Integer &N, const Integer &g, uint64_t bits, CryptoPP::RandomNumberGenerator &rng)
    : N_(N), g_(g), k_(multiplier(N, g)), ring_(N), bits_(bits), HNxorHg_(groupHashXor(N, g)), rng_(rng)
{}

SRPUser::~SRPUser() = default;

SRPBytes SRPUser::getChallenge()
{
    Integer a = drawExponent(rng_, bits_);
    Integer A = ring_.Exponentiate(g_ % N_, a);
    a_.swap(a);
    A_.swap(A);
    haveChallenge_ = true;
    return positiveTwosComplement(A_);
}

SRPBytes SRPUser::getAuthCryptogram(SRPBytesView I, SRPBytesView P, SRPBytesView s, SRPBytesView Bv)
{
    // Without a drawn a the proof would rest on the password alone, and the
    // host could test guesses against it offline.
    if (!haveChallenge_)
        throw SRPError("SRP exception: getAuthCryptogram called before getChallenge.");
    const Integer B = unsignedNumber(Bv);
    const Integer Bred = B % N_;
    // A B that is a multiple of N, or a u of zero, would make S independent
    // of the password: the host would be proven without knowing the verifier.
    if (Bred.IsZero())
        throw SRPError("SRP exception: Zero host challenge");
    const Integer u = scrambler(A_, B);
    if (u.IsZero())
        throw SRPError("SRP exception: Zero scrambling parameter");

    const Integer x = passwordExponent(s, P);
    const Integer gx = ring_.Exponentiate(g_ % N_, x);
    const Integer base = ring_.Subtract(Bred, ring_.Multiply(k_, gx));
    // The exponent a + u x is used as it is, not reduced.
    const Integer S = ring_.Exponentiate(base, a_ + u * x);

    SecByteBlock K = sessionKey(S);
    SecByteBlock M1 = clientProof(HNxorHg_, I, s, A_, B, K);
    K_.swap(K);
    M1_.swap(M1);
    return SRPBytes(M1_.begin(), M1_.end());
}

bool SRPUser::authenticate(SRPBytesView M2)
{
    // Before a proof of our own there is no K: H(A) alone must not pass.
    if (K_.empty() || M1_.empty())
        return false;
    if (!proofMatches(M2, hostProof(A_, M1_, K_)))
        return false;
    hostAuthenticated_ = true;
    return true;
}

SecByteBlock SRPUser::getKey() const
{
    if (!hostAuthenticated_)
        throw SRPError("SRP exception: getKey called prior to host authorization.");
    return K_;
}

SRPBytes SRPUser::createVerifier(SRPBytesView P, SRPBytesView s) const
{
    const Integer x = passwordExponent(s, P);
    return positiveTwosComplement(ring_.Exponentiate(g_ % N_, x));
}

}  // namespace vxtoken
