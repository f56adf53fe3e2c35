// The shared storage library's erasure code beside a matrix Reed-Solomon
// code of the same field size (w = 16, a Vandermonde matrix of the same k
// and n) from the jerasure and gf-complete libraries, in the same run:
// encoding a stripe, and recovering it with no share lost and with n - k
// data shares lost. Each Ours row stands beside its Baseline row of the
// same arguments (target: at most twice its time; `ratio` is ours over it). With nothing lost the
// baseline leaves the data where it is, while ours copies it to the output.
#include <benchmark/benchmark.h>

#include "codec/reed_solomon16.h"

extern "C" {
#include <jerasure.h>
#include <jerasure/reed_sol.h>
}

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_ratio.h"

namespace {

struct Shape {
    int k, n;
    size_t packet;
};

const Shape kShapes[] = {{2, 4, 1 << 20}, {4, 6, 1 << 20}, {10, 14, 64 << 10}};

struct Stripe {
    explicit Stripe(const Shape &s)
        : shape(s), shares(static_cast<size_t>(s.n)), bytes(s.packet * static_cast<size_t>(s.n))
    {
        std::mt19937 random(42);
        for (auto &b : bytes)
            b = static_cast<unsigned char>(random());
        for (int i = 0; i < s.n; ++i)
            shares[static_cast<size_t>(i)] = reinterpret_cast<char *>(bytes.data()) + static_cast<size_t>(i) * s.packet;
    }
    unsigned char *at(int share) { return bytes.data() + static_cast<size_t>(share) * shape.packet; }
    Shape shape;
    std::vector<char *> shares;
    std::vector<unsigned char> bytes;
};

void setBytes(benchmark::State &state, const Shape &s)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.packet) * s.k);
}

void BM_EncodeOurs(benchmark::State &state)
{
    const Shape &s = kShapes[state.range(0)];
    Stripe stripe(s);
    xtarvo::ReedSolomon16 code(s.k, s.n, s.packet);
    code.encode_init();
    for (auto _ : state) {
        code.fast_encode(stripe.at(0), stripe.at(s.k));
        benchmark::ClobberMemory();
    }
    setBytes(state, s);
}

void BM_EncodeBaseline(benchmark::State &state)
{
    const Shape &s = kShapes[state.range(0)];
    Stripe stripe(s);
    int *matrix = reed_sol_vandermonde_coding_matrix(s.k, s.n - s.k, 16);
    for (auto _ : state) {
        jerasure_matrix_encode(s.k, s.n - s.k, 16, matrix, stripe.shares.data(), stripe.shares.data() + s.k,
                               static_cast<int>(s.packet));
        benchmark::ClobberMemory();
    }
    std::free(matrix);
    setBytes(state, s);
}

// range(1): how many data shares are lost (0 or n - k).
void BM_RecoverOurs(benchmark::State &state)
{
    const Shape &s = kShapes[state.range(0)];
    const int lost = static_cast<int>(state.range(1));
    Stripe stripe(s);
    xtarvo::ReedSolomon16 code(s.k, s.n, s.packet);
    code.encode_init();
    code.fast_encode(stripe.at(0), stripe.at(s.k));
    // The inputs: the data shares that are left, then parity shares.
    std::vector<int> positions;
    for (int p = lost; p < s.n && static_cast<int>(positions.size()) < s.k; ++p)
        positions.push_back(p);
    std::vector<unsigned char> input, output(s.packet * static_cast<size_t>(s.k));
    for (int p : positions)
        input.insert(input.end(), stripe.at(p), stripe.at(p) + s.packet);
    for (auto _ : state) {
        code.fast_decode(positions.data(), input.data(), output.data());
        benchmark::ClobberMemory();
    }
    if (std::memcmp(output.data(), stripe.at(0), output.size()) != 0)
        state.SkipWithError("the recovered data differs");
    setBytes(state, s);
}

void BM_RecoverBaseline(benchmark::State &state)
{
    const Shape &s = kShapes[state.range(0)];
    const int lost = static_cast<int>(state.range(1));
    Stripe stripe(s);
    int *matrix = reed_sol_vandermonde_coding_matrix(s.k, s.n - s.k, 16);
    jerasure_matrix_encode(s.k, s.n - s.k, 16, matrix, stripe.shares.data(), stripe.shares.data() + s.k,
                           static_cast<int>(s.packet));
    std::vector<int> erasures;
    for (int p = 0; p < lost; ++p)
        erasures.push_back(p);
    erasures.push_back(-1);
    for (auto _ : state) {
        if (jerasure_matrix_decode(s.k, s.n - s.k, 16, matrix, 1, erasures.data(), stripe.shares.data(),
                                   stripe.shares.data() + s.k, static_cast<int>(s.packet)) != 0) {
            state.SkipWithError("the baseline could not decode");
            break;
        }
        benchmark::ClobberMemory();
    }
    std::free(matrix);
    setBytes(state, s);
}

void shapes(benchmark::internal::Benchmark *b)
{
    for (int i = 0; i < 3; ++i)
        b->Args({i});
}

void shapesAndLosses(benchmark::internal::Benchmark *b)
{
    for (int i = 0; i < 3; ++i) {
        b->Args({i, 0});
        b->Args({i, kShapes[i].n - kShapes[i].k});
    }
}

}  // namespace

BENCHMARK(BM_EncodeBaseline)->Apply(shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeOurs)->Apply(shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecoverBaseline)->Apply(shapesAndLosses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecoverOurs)->Apply(shapesAndLosses)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    using benchsupport::RatioPair;
    return benchsupport::runWithRatios(argc, argv,
                                       {{"BM_EncodeOurs", "BM_EncodeBaseline", RatioPair::Time},
                                        {"BM_RecoverOurs", "BM_RecoverBaseline", RatioPair::Time}});
}
