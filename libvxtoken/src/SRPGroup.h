// The fixed group, the shared random source and the number encodings that
// both sides of the SRP-6a exchange with the front end use.
//
// The front end hashes numbers in their minimal unsigned big-endian form
// (never widened to the length of N) and hands public values out as DER
// INTEGER contents; both sides here must do exactly the same.
#ifndef VXTOKEN_SRC_SRPGROUP_H
#define VXTOKEN_SRC_SRPGROUP_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <memory>
#include <span>
#include <vector>

#include <crypto++/integer.h>
#include <crypto++/osrng.h>
#include <crypto++/secblock.h>
#include <crypto++/sha.h>

namespace vxtoken {

// Public octet strings (challenges, verifiers, proofs) and read-only views
// of octets handed in.
using SRPBytes = std::vector<uint8_t>;
using SRPBytesView = std::span<const uint8_t>;

// The 4096-bit safe prime shared with the front end, unsigned big-endian
// (the 4096-bit MODP prime: 2^4096 - 2^4032 - 1 + 2^64 * (floor(2^3966 pi) + 240904)).
extern const uint8_t defN[512];
// The generator shared with the front end; it generates the subgroup of
// prime order (N - 1) / 2.
constexpr unsigned long defG = 2;
// Size of the private exponents the access-code proof draws.
constexpr uint64_t defExponentBits = 256;

// defN as a number.
CryptoPP::Integer defaultModulus();

// The process-wide random source of the engine: Crypto++'s auto-seeded pool
// (32 octets from the kernel's non-blocking generator), created at the first
// draw so that loading the library never touches the system, guarded by a
// lock of its own so that exchanges on several threads can draw at once, and
// seeded afresh in a forked child so that parent and child never share a
// stream. A failure to seed throws SRPError.
class SharedRandomPool : public CryptoPP::RandomNumberGenerator {
public:
    SharedRandomPool() = default;
    ~SharedRandomPool() override;

    void GenerateBlock(CryptoPP::byte *output, size_t size) override;
    void GenerateIntoBufferedTransformation(CryptoPP::BufferedTransformation &target, const std::string &channel,
                                            CryptoPP::lword length) override;
    std::string AlgorithmName() const override { return "vxtoken randpool"; }

private:
    std::mutex mutex_;
    std::unique_ptr<CryptoPP::AutoSeededRandomPool> pool_;
    long pid_ = 0;
};

extern SharedRandomPool randpool;

// Draws a private exponent of `bits` random bits, uniform over 0 to
// 2^bits - 1: ceil(bits / 8) octets from rng, read big-endian, with the
// excess high bits of the first octet cleared.
CryptoPP::Integer drawExponent(CryptoPP::RandomNumberGenerator &rng, uint64_t bits);

// Feeds n's minimal unsigned big-endian octets (one 0x00 octet for zero) into
// the running hash; every number of the exchange is hashed this way.
void HashInt(CryptoPP::SHA256 &hash, const CryptoPP::Integer &n);

// n's minimal unsigned big-endian octets, in memory wiped on release.
CryptoPP::SecByteBlock minimalOctets(const CryptoPP::Integer &n);
// n (not negative) as the contents of a DER INTEGER: the minimal unsigned
// octets, with one 0x00 octet in front when the first has its top bit set.
SRPBytes positiveTwosComplement(const CryptoPP::Integer &n);
// Octets as an unsigned big-endian number; leading 0x00 octets change nothing.
CryptoPP::Integer unsignedNumber(SRPBytesView octets);

// Values of the exchange shared by both sides. Numbers go into every hash in
// their minimal unsigned form, strings as their raw octets.
// k = H(N | g).
CryptoPP::Integer multiplier(const CryptoPP::Integer &N, const CryptoPP::Integer &g);
// H(N) xor H(g), octet by octet.
CryptoPP::SecByteBlock groupHashXor(const CryptoPP::Integer &N, const CryptoPP::Integer &g);
// u = H(A | B).
CryptoPP::Integer scrambler(const CryptoPP::Integer &A, const CryptoPP::Integer &B);
// x = H(s | P): no user name and no inner hash, as the front end computes it.
CryptoPP::Integer passwordExponent(SRPBytesView s, SRPBytesView P);
// K = H(S).
CryptoPP::SecByteBlock sessionKey(const CryptoPP::Integer &S);
// M1 = H(HNxorHg | I | s | A | B | K), with the user name's raw octets.
CryptoPP::SecByteBlock clientProof(const CryptoPP::SecByteBlock &HNxorHg, SRPBytesView I, SRPBytesView s,
                                   const CryptoPP::Integer &A, const CryptoPP::Integer &B,
                                   const CryptoPP::SecByteBlock &K);
// M2 = H(A | M1 | K).
CryptoPP::SecByteBlock hostProof(const CryptoPP::Integer &A, const CryptoPP::SecByteBlock &M1,
                                 const CryptoPP::SecByteBlock &K);
// Length of every digest, and so of K, M1 and M2.
constexpr size_t proofLength = CryptoPP::SHA256::DIGESTSIZE;
// True when proof is exactly proofLength octets equal to expected; the
// time taken does not depend on where they differ.
bool proofMatches(SRPBytesView proof, const CryptoPP::SecByteBlock &expected);

// Diagnostics: each octet as "%02X " on standard output, then "Size %ld\n"
// when showSize is set. Nothing in the library calls them, and they must
// never be called with a secret.
void dumpStr(SRPBytesView octets, bool showSize);
void dumpInt(const CryptoPP::Integer &n, bool showSize);

}  // namespace vxtoken

#endif
