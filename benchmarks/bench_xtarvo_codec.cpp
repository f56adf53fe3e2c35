// AES-128-CBC through the shared storage library's codec stage (the stage of
// every upload and download chain) beside OpenSSL's EVP on the same buffers
// in the same process: the stage's throughput is what the data path can get
// from its cipher at best. Each stage run reports its MB/s, the baseline's
// MB/s over the same buffer in the same iterations, and their ratio (target
// at least 0.8 both ways).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/base_codec.h"
#include "keys/keys.h"

namespace {

const unsigned char kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
constexpr size_t kMessage = 64 << 20;  // one 64 MiB stream per iteration
constexpr size_t kPiece = 8 << 20;     // the caller's stream source reads 8 MiB at a time

std::vector<unsigned char> randomBuffer(size_t n)
{
    std::mt19937_64 rng(1);
    std::vector<unsigned char> out(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        for (int b = 0; b < 8; ++b)
            out[i + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    return out;
}

// Counts what reaches the end of the chain.
class CountingEnd : public BaseCodec {
public:
    CountingEnd() : BaseCodec(0) {}
    int Put(const unsigned char *, unsigned long length, unsigned long, BaseCodec *, unsigned long *requested,
            bool) override
    {
        bytes += length;
        if (requested)
            *requested = Infinite;
        return 0;
    }
    void SetSource(BaseCodec *, int) override {}
    int RequestData(unsigned long, unsigned long, BaseCodec *) override { return 0; }
    unsigned long getProgress(bool) override { return bytes; }
    void free_codec(bool) override {}
    unsigned long bytes = 0;
};

class Caller : public BaseCodec {
public:
    Caller() : BaseCodec(-1) {}
    int Put(const unsigned char *, unsigned long, unsigned long, BaseCodec *, unsigned long *, bool) override
    {
        return -254;
    }
    void SetSource(BaseCodec *, int) override {}
    int RequestData(unsigned long, unsigned long, BaseCodec *) override { return 0; }
    unsigned long getProgress(bool) override { return 0; }
};

using Clock = std::chrono::steady_clock;

// One 64 MiB stream through the stage, 8 MiB per Put.
bool streamThroughStage(const std::vector<unsigned char> &input, const SecretKey &key, bool encrypt)
{
    CountingEnd end;
    Caller caller;
    AESCodecImpl stage(&end, 0, key, encrypt, 0, AESCodecImpl::Pkcs);
    stage.SetSource(&caller, 0);
    // Decryption is fed whole blocks and no padding check at the end: the
    // work per byte is the cipher's either way.
    for (size_t at = 0; at < input.size(); at += kPiece) {
        bool last = encrypt && at + kPiece >= input.size();
        if (stage.Put(input.data() + at, kPiece, at, &caller, nullptr, last) != 0)
            return false;
    }
    benchmark::DoNotOptimize(end.bytes);
    return true;
}

// The same stream through one EVP context, 8 MiB per update into one buffer.
void streamThroughEvp(const std::vector<unsigned char> &input, std::vector<unsigned char> &output, bool encrypt)
{
    const unsigned char iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, encrypt ? 1 : 0);
    int out = 0;
    for (size_t at = 0; at < input.size(); at += kPiece)
        EVP_CipherUpdate(ctx, output.data(), &out, input.data() + at, int(kPiece));
    if (encrypt)
        EVP_CipherFinal_ex(ctx, output.data(), &out);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(output.data());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The stage's time is the benchmark's; each iteration also runs the EVP
// baseline over the same buffer right after, so both see the same machine.
void runStage(benchmark::State &state, bool encrypt)
{
    std::vector<unsigned char> input = randomBuffer(kMessage);
    std::vector<unsigned char> output(kPiece + 16);
    SecretKey key(kKey, sizeof kKey);
    double stageTotal = 0, evpTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!streamThroughStage(input, key, encrypt)) {
            state.SkipWithError("the stage refused the data");
            return;
        }
        const double took = seconds(Clock::now() - start);
        state.SetIterationTime(took);
        stageTotal += took;
        const auto evpStart = Clock::now();
        streamThroughEvp(input, output, encrypt);
        evpTotal += seconds(Clock::now() - evpStart);
    }
    const double bytes = double(state.iterations()) * double(kMessage);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
    state.counters["MBps"] = bytes / 1e6 / stageTotal;
    state.counters["baseline_MBps"] = bytes / 1e6 / evpTotal;
    state.counters["ratio"] = evpTotal / stageTotal;
}

void runEvp(benchmark::State &state, bool encrypt)
{
    std::vector<unsigned char> input = randomBuffer(kMessage);
    std::vector<unsigned char> output(kPiece + 16);
    for (auto _ : state)
        streamThroughEvp(input, output, encrypt);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

void BM_AesCbcEncryptBaselineEvp(benchmark::State &state) { runEvp(state, true); }
void BM_AesCbcEncryptCodecStage(benchmark::State &state) { runStage(state, true); }
void BM_AesCbcDecryptBaselineEvp(benchmark::State &state) { runEvp(state, false); }
void BM_AesCbcDecryptCodecStage(benchmark::State &state) { runStage(state, false); }

}  // namespace

BENCHMARK(BM_AesCbcEncryptBaselineEvp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCbcEncryptCodecStage)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCbcDecryptBaselineEvp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesCbcDecryptCodecStage)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
