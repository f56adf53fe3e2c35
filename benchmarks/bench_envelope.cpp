// Envelope codec throughput against memcpy of the same payload.
//
// The envelope wraps every payload exchanged with a front end, so its cost
// per byte should stay a small multiple of copying the payload once: DER
// encoding writes the payload once behind a few header octets, and BER
// decoding copies it once into the decoded structure. Each size reports
// `ratio`: its rate as a share of memcpy's at the same size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "asn1_codec.h"
#include "bench_ratio.h"

extern "C" {
#include "Message.h"
}

namespace {

using halvane::asn1::Value;

std::vector<std::uint8_t> payload(std::size_t n)
{
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return b;
}

Value<Message_t> envelope(const std::vector<std::uint8_t> &data)
{
    auto m = Value<Message_t>::make(asn_DEF_Message);
    m->sessionID = 0x12345678;
    m->transparentID = static_cast<long *>(std::calloc(1, sizeof(long)));
    *m->transparentID = 42;
    halvane::asn1::setOctets(m->messageData, data.data(), data.size());
    return m;
}

void BM_Memcpy(benchmark::State &state)
{
    const auto src = payload(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_EnvelopeEncodeDer(benchmark::State &state)
{
    const auto data = payload(static_cast<std::size_t>(state.range(0)));
    auto m = envelope(data);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        if (!halvane::asn1::derEncode(asn_DEF_Message, m.get(), out)) {
            state.SkipWithError("encoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_EnvelopeDecodeBer(benchmark::State &state)
{
    const auto data = payload(static_cast<std::size_t>(state.range(0)));
    const auto der = halvane::asn1::derEncode(asn_DEF_Message, envelope(data).get()).value();
    for (auto _ : state) {
        auto d = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, der.data(), der.size());
        if (!d.ok()) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(d.value->messageData.buf);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

#define HALVANE_SIZES Arg(100)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_Memcpy)->HALVANE_SIZES;
BENCHMARK(BM_EnvelopeEncodeDer)->HALVANE_SIZES;
BENCHMARK(BM_EnvelopeDecodeBer)->HALVANE_SIZES;

}  // namespace

int main(int argc, char **argv)
{
    using benchsupport::RatioPair;
    return benchsupport::runWithRatios(argc, argv,
                                       {{"BM_EnvelopeEncodeDer", "BM_Memcpy", RatioPair::Rate},
                                        {"BM_EnvelopeDecodeBer", "BM_Memcpy", RatioPair::Rate}});
}
