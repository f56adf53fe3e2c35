// The client's share of one access-code proof against bare Crypto++ modular
// exponentiation of the same sizes.
//
// The proof costs the client three exponentiations modulo the 4096-bit N:
// g^a and g^x with 256-bit exponents, and (B - k g^x)^(a + u x) with an
// exponent of about 512 bits; the hashes around them are noise beside these.
// So the engine's proof should take about as long as the same three bare
// exponentiations (ratio near 1); anything well above points at overhead in
// the engine rather than in the arithmetic: `ratio` is the proof's time over
// the three bare exponentiations'.
//
// The recovery key: PBKDF2 with HMAC-SHA-512 as the library derives it for
// the front end (32 octets, a 16-octet salt, the library's lowest accepted
// iteration count and the simulated front end's usual one), beside OpenSSL's
// PKCS5_PBKDF2_HMAC with the same parameters.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <vector>

#include <crypto++/integer.h>
#include <crypto++/nbtheory.h>
#include <crypto++/osrng.h>
#include <openssl/evp.h>

#include "AccessCodeCrypto.h"
#include "SRPGroup.h"
#include "SRPHost.h"
#include "SRPUser.h"
#include "bench_ratio.h"

namespace {

using CryptoPP::Integer;

const std::vector<uint8_t> kSalt = {0x5e, 0xed, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                    0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
const std::vector<uint8_t> kCode = {'1', '2', '3', '4', '5', '6'};

// A host challenge B for the fixed group, made once.
std::vector<uint8_t> hostChallenge()
{
    const Integer N = vxtoken::defaultModulus();
    vxtoken::SRPUser client(N, Integer(2L), vxtoken::defExponentBits);
    const std::vector<uint8_t> A = client.getChallenge();
    const std::vector<uint8_t> v = client.createVerifier(kCode, kSalt);
    vxtoken::SRPHost host({}, A, kSalt, v, N, Integer(2L), vxtoken::defExponentBits);
    return host.getChallenge();
}

void BM_SrpClientProof(benchmark::State &state)
{
    const Integer N = vxtoken::defaultModulus();
    const std::vector<uint8_t> B = hostChallenge();
    vxtoken::SRPUser client(N, Integer(2L), vxtoken::defExponentBits);
    for (auto _ : state) {
        const std::vector<uint8_t> A = client.getChallenge();
        const std::vector<uint8_t> M1 = client.getAuthCryptogram({}, kCode, kSalt, B);
        benchmark::DoNotOptimize(A.data());
        benchmark::DoNotOptimize(M1.data());
    }
}

// Baseline: the same three exponentiations, called directly.
void BM_BareModExpSameSizes(benchmark::State &state)
{
    CryptoPP::AutoSeededRandomPool rng;
    const Integer N = vxtoken::defaultModulus();
    const Integer g(2L);
    const Integer a(rng, 256), x(rng, 256), e(rng, 512);
    const Integer base(rng, Integer::One(), N - 1);
    for (auto _ : state) {
        Integer A = CryptoPP::ModularExponentiation(g, a, N);
        Integer gx = CryptoPP::ModularExponentiation(g, x, N);
        Integer S = CryptoPP::ModularExponentiation(base, e, N);
        benchmark::DoNotOptimize(A);
        benchmark::DoNotOptimize(gx);
        benchmark::DoNotOptimize(S);
    }
}

// For scale: one exponentiation with an exponent as long as N, about the
// cost of a 4096-bit RSA private operation without the CRT.
void BM_BareModExpFullExponent(benchmark::State &state)
{
    CryptoPP::AutoSeededRandomPool rng;
    const Integer N = vxtoken::defaultModulus();
    const Integer e(rng, 4096);
    const Integer base(rng, Integer::One(), N - 1);
    for (auto _ : state) {
        Integer r = CryptoPP::ModularExponentiation(base, e, N);
        benchmark::DoNotOptimize(r);
    }
}

constexpr size_t kRecoveryKeyLength = 32;

// One derivation each way, compared once: both sides must compute the same
// key, or the timing means nothing.
bool sameRecoveryKeys(unsigned iterations)
{
    uint8_t ours[kRecoveryKeyLength], theirs[kRecoveryKeyLength];
    vxtoken::deriveRecoveryKey(kCode, kSalt, iterations, ours, sizeof ours);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(kCode.data()), static_cast<int>(kCode.size()), kSalt.data(),
                          static_cast<int>(kSalt.size()), static_cast<int>(iterations), EVP_sha512(),
                          static_cast<int>(sizeof theirs), theirs) != 1)
        return false;
    return std::equal(ours, ours + sizeof ours, theirs);
}

void BM_RecoveryKeyDerivation(benchmark::State &state)
{
    const auto iterations = static_cast<unsigned>(state.range(0));
    if (!sameRecoveryKeys(iterations)) {
        state.SkipWithError("the library and OpenSSL derive different keys");
        return;
    }
    uint8_t key[kRecoveryKeyLength];
    for (auto _ : state) {
        vxtoken::deriveRecoveryKey(kCode, kSalt, iterations, key, sizeof key);
        benchmark::DoNotOptimize(key);
    }
}

// Baseline: OpenSSL's PBKDF2 with the same digest, password, salt, count and
// length.
void BM_RecoveryKeyOpenSsl(benchmark::State &state)
{
    const auto iterations = static_cast<int>(state.range(0));
    uint8_t key[kRecoveryKeyLength];
    for (auto _ : state) {
        if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(kCode.data()), static_cast<int>(kCode.size()),
                              kSalt.data(), static_cast<int>(kSalt.size()), iterations, EVP_sha512(),
                              static_cast<int>(sizeof key), key) != 1) {
            state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
            return;
        }
        benchmark::DoNotOptimize(key);
    }
}

BENCHMARK(BM_SrpClientProof)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareModExpSameSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareModExpFullExponent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoveryKeyDerivation)->Arg(vxtoken::minRecoveryIterations)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecoveryKeyOpenSsl)->Arg(vxtoken::minRecoveryIterations)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    using benchsupport::RatioPair;
    return benchsupport::runWithRatios(argc, argv,
                                       {{"BM_SrpClientProof", "BM_BareModExpSameSizes", RatioPair::Time},
                                        {"BM_RecoveryKeyDerivation", "BM_RecoveryKeyOpenSsl", RatioPair::Time}});
}
