#include "SRPHost.h"

#include "SRPError.h"

namespace vxtoken {

using CryptoPP::Integer;
using CryptoPP::SecByteBlock;

SRPHost::SRPHost(SRPBytesView I, SRPBytesView A, SRPBytesView s, SRPBytesView v, const Integer &N, const Integer &g,
                 uint64_t bits, CryptoPP::RandomNumberGenerator &rng)
    : A_(unsignedNumber(A)), v_(unsignedNumber(v)), N_(N), g_(g), k_(multiplier(N, g)), ring_(N), bits_(bits),
      I_(I.begin(), I.end()), HNxorHg_(groupHashXor(N, g)), s_(s.begin(), s.end()), rng_(rng)
{
    // Any multiple of N makes S zero whatever the verifier: a client could
    // then pass without knowing the code.
    if ((A_ % N_).IsZero())
        throw SRPError("SRP exception: Zero user challenge");
    // So would a verifier that is a multiple of N (an empty or lost record).
    if ((v_ % N_).IsZero())
        throw SRPError("SRP exception: Zero verifier");
}

SRPHost::~SRPHost() = default;

SRPBytes SRPHost::getChallenge()
{
    Integer b = drawExponent(rng_, bits_);
    Integer B = ring_.Add(ring_.Multiply(k_, v_ % N_), ring_.Exponentiate(g_ % N_, b));
    b_.swap(b);
    B_.swap(B);
    haveChallenge_ = true;
    return positiveTwosComplement(B_);
}

bool SRPHost::authenticate(SRPBytesView M1)
{
    // Without b and B, S would be 1 and known to anyone.
    if (!haveChallenge_)
        throw SRPError("SRP exception: authenticate called before getChallenge.");
    const Integer u = scrambler(A_, B_);
    const Integer Avu = ring_.Multiply(A_ % N_, ring_.Exponentiate(v_ % N_, u));
    const Integer S = ring_.Exponentiate(Avu, b_);
    SecByteBlock K = sessionKey(S);
    const SecByteBlock expected = clientProof(HNxorHg_, I_, s_, A_, B_, K);
    if (!proofMatches(M1, expected))
        return false;
    // K and M1 change only with an accepted proof, so M2 and K always belong
    // to the exchange the client proved.
    K_.swap(K);
    M1_.Assign(M1.data(), M1.size());
    userAuthenticated_ = true;
    return true;
}

SRPBytes SRPHost::getAuthCryptogram() const
{
    if (!userAuthenticated_)
        throw SRPError("SRP exception: getAuthCryptogram called before user authentication.");
    const SecByteBlock M2 = hostProof(A_, M1_, K_);
    return SRPBytes(M2.begin(), M2.end());
}

SecByteBlock SRPHost::getKey() const
{
    if (!userAuthenticated_)
        throw SRPError("SRP exception: getKey called prior to user authorization.");
    return K_;
}

}  // namespace vxtoken
