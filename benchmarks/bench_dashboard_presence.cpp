// The dashboard's presence poll (a new PC/SC context, the reader listing, a
// state query per reader, the context released) beside one bare pass of
// SCardListReaders and SCardGetStatusChange on a context kept open, against
// the simulated key as the card of a private pcscd, in the same run. Each
// iteration is timed on its own: the counters give the p50 and p99 of both
// and their ratio.
//
// The private pcscd runs in network and mount namespaces of the benchmark's
// own, which needs root; otherwise the benchmark says so and skips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>

#include "bench_support.h"
#include "key/dashboardtokeninfo.h"

namespace {

const char kReader[] = "Virtual PCD 00 00";
std::string skipReason;

using Clock = std::chrono::steady_clock;

// pcscd and the simulated key in namespaces of the benchmark's own.
bool startRig(benchsupport::PcscKeyRig &rig)
{
    skipReason = rig.start("bench-presence");
    if (!skipReason.empty())
        return false;
    if (!benchsupport::cardInReader(kReader, std::chrono::seconds(20))) {
        skipReason = "the card did not show in the private pcscd's reader";
        return false;
    }
    return true;
}

// One bare pass on a context kept open: the readers listed, the first one's
// state asked once.
bool barePass(SCARDCONTEXT ctx)
{
    char names[1024];
    DWORD length = sizeof names;
    if (SCardListReaders(ctx, nullptr, names, &length) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATE rs{};
    rs.szReader = names;
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    return SCardGetStatusChange(ctx, 1000, &rs, 1) == SCARD_S_SUCCESS && (rs.dwEventState & SCARD_STATE_PRESENT);
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

// Both measured in the same iterations, alternately, so that the machine's
// noise falls on both alike.
void BM_PresencePollBesideBarePass(benchmark::State &state)
{
    if (!skipReason.empty()) {
        state.SkipWithError(skipReason.c_str());
        return;
    }
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
        state.SkipWithError("no PC/SC context");
        return;
    }
    DashboardTokenInfo info(nullptr, PcscApi::system(), false);
    std::vector<double> poll, bare;
    bool pollFirst = true;
    for (auto _ : state) {
        QStringList readers;
        bool present = false, scanned = false, passed = false;
        double pollUs = 0, bareUs = 0;
        const auto timePoll = [&] {
            const auto t0 = Clock::now();
            scanned = info.getReadersAndTokens(readers, present);
            pollUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        };
        const auto timeBare = [&] {
            const auto t0 = Clock::now();
            passed = barePass(ctx);
            bareUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        };
        // Which goes first alternates, so neither gains from the other.
        if (pollFirst) {
            timePoll();
            timeBare();
        } else {
            timeBare();
            timePoll();
        }
        pollFirst = !pollFirst;
        if (!scanned || !present || !passed) {
            state.SkipWithError("the key was not seen");
            break;
        }
        poll.push_back(pollUs);
        bare.push_back(bareUs);
    }
    SCardReleaseContext(ctx);
    const double pollP50 = percentile(poll, 0.5), bareP50 = percentile(bare, 0.5);
    state.counters["poll_p50_us"] = pollP50;
    state.counters["poll_p99_us"] = percentile(poll, 0.99);
    state.counters["bare_p50_us"] = bareP50;
    state.counters["bare_p99_us"] = percentile(bare, 0.99);
    state.counters["ratio_p50"] = bareP50 > 0 ? pollP50 / bareP50 : 0;
}

// The whole poll as the dashboard's thread runs it, signals included.
void BM_PresencePollSearch(benchmark::State &state)
{
    if (!skipReason.empty()) {
        state.SkipWithError(skipReason.c_str());
        return;
    }
    DashboardTokenInfo info(nullptr, PcscApi::system(), false);
    for (auto _ : state)
        info.search();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PresencePollBesideBarePass)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresencePollSearch)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    // The namespaces are made before anything starts a thread.
    benchsupport::PcscKeyRig rig;
    if (!startRig(rig))
        std::fprintf(stderr, "bench_dashboard_presence: skipped: %s\n", skipReason.c_str());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
