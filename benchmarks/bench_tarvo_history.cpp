// The history window's model on a large vault history: the storage
// library's reply decoded, the records made, numbered, chained and grouped
// into rows; beside the decode of the same reply alone and one linear pass
// over the decoded records. Two histories: 100,000 records spread out (a
// few per minute) and 10,000 records inside one minute (an upload burst),
// each built without and with name filters.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include "HistoryCollection.h"
#include "TarvoLib.h"
#include "tarvo.h"

extern "C" {
#include "HistoryRecord.h"
#include "Reply.h"
#include "asn_SET_OF.h"
}

namespace {

using halvane::history::HistoryCollection;
namespace h = halvane::history;

constexpr long kT0 = 1700000000;

struct History {
    std::vector<uint8_t> der;
    size_t records = 0;
};

// Actions of four records each on their own file: create, two writes, and a
// read; every tenth file is moved and removed instead of read. Paths and
// sizes have fixed widths, so DER's sorting of the set keeps time order.
History makeHistory(size_t count, double secondsApart)
{
    Reply_t *reply = static_cast<Reply_t *>(std::calloc(1, sizeof(Reply_t)));
    reply->present = Reply_PR_tarvov1;
    reply->choice.tarvov1.present = ReplyTarvoV1_PR_history;
    auto &list = reply->choice.tarvov1.choice.history.records.list;
    for (size_t i = 0; i < count; ++i) {
        const size_t file = i / 4;
        const size_t step = i % 4;
        auto *r = static_cast<HistoryRecord_t *>(std::calloc(1, sizeof(HistoryRecord_t)));
        r->time = kT0 + static_cast<long>(static_cast<double>(i) * secondsApart);
        static const long ops[4] = {1, 4, 4, 3};
        r->operation = ops[step];
        if (file % 10 == 9 && step >= 2)
            r->operation = step == 2 ? 7 : 6;
        char path[64];
        std::snprintf(path, sizeof path, "/V/d%03zu/f%07zu.dat", file % 500, file);
        r->path = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
        OCTET_STRING_fromBuf(r->path, path, static_cast<int>(std::strlen(path)));
        r->size = static_cast<long *>(std::calloc(1, sizeof(long)));
        *r->size = 20000 + static_cast<long>(i % 10000);
        ASN_SET_ADD(&list, r);
    }
    History h;
    h.records = count;
    der_encode(
        &asn_DEF_Reply, reply,
        [](const void *buffer, size_t size, void *key) {
            auto *out = static_cast<std::vector<uint8_t> *>(key);
            const auto *bytes = static_cast<const uint8_t *>(buffer);
            out->insert(out->end(), bytes, bytes + size);
            return 0;
        },
        &h.der);
    ASN_STRUCT_FREE(asn_DEF_Reply, reply);
    return h;
}

const History &spread()
{
    static const History h = makeHistory(100000, 7.0);
    return h;
}

const History &burst()
{
    static const History h = makeHistory(10000, 0.006);
    return h;
}

const History &historyOf(int64_t which) { return which == 0 ? spread() : burst(); }

// What the storage library does with a history reply: decode it and fill
// its records in reply order.
std::vector<tarvo_HistoryRecord> decodeRecords(const History &h)
{
    Reply_t *reply = nullptr;
    const asn_dec_rval_t rv =
        ber_decode(nullptr, &asn_DEF_Reply, reinterpret_cast<void **>(&reply), h.der.data(), h.der.size());
    std::vector<tarvo_HistoryRecord> out;
    if (rv.code == RC_OK) {
        const auto &list = reply->choice.tarvov1.choice.history.records.list;
        out.resize(static_cast<size_t>(list.count));
        for (int i = 0; i < list.count; ++i) {
            const HistoryRecord_t *from = list.array[i];
            tarvo_HistoryRecord &to = out[static_cast<size_t>(i)];
            to.time = from->time;
            to.operation = static_cast<int>(from->operation);
            to.path = from->path
                ? std::string(reinterpret_cast<const char *>(from->path->buf), static_cast<size_t>(from->path->size))
                : std::string();
            to.size = from->size ? *from->size : 0;
        }
    }
    ASN_STRUCT_FREE(asn_DEF_Reply, reply);
    return out;
}

void setLabel(benchmark::State &state) { state.SetLabel(state.range(0) == 0 ? "100k spread" : "10k in one minute"); }

// Baseline: the decode of the reply alone.
void BM_HistoryReplyDecode(benchmark::State &state)
{
    const History &h = historyOf(state.range(0));
    for (auto _ : state) {
        Reply_t *reply = nullptr;
        const asn_dec_rval_t rv =
            ber_decode(nullptr, &asn_DEF_Reply, reinterpret_cast<void **>(&reply), h.der.data(), h.der.size());
        benchmark::DoNotOptimize(rv.code);
        ASN_STRUCT_FREE(asn_DEF_Reply, reply);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * h.records));
    setLabel(state);
}

// Baseline: one linear pass over the decoded records.
void BM_HistoryLinearPass(benchmark::State &state)
{
    const std::vector<tarvo_HistoryRecord> records = decodeRecords(historyOf(state.range(0)));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const tarvo_HistoryRecord &r : records)
            sum += static_cast<uint64_t>(r.size) + r.path.size() + static_cast<uint64_t>(r.path.back());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
    setLabel(state);
}

// Decode, the bridge's conversion, the records, numbering and chaining,
// and the grouped tree with its folder groups.
void buildModel(const History &h, bool named)
{
    std::vector<::TarvoHistoryEntry> converted;
    {
        // The library's records go when the bridge returns its entries, and
        // the entries once the records are made, as in the application's read.
        std::vector<tarvo_HistoryRecord> raw = decodeRecords(h);
        convert_eHistoryRecords(std::move(raw), &converted);
    }
    HistoryCollection c([](auto &&...) {}, {}, 12, [] { return TarvoDateFromSeconds(kT0); });
    c.historyVaultName = "V";
    c.historyRecords.reserve(converted.size());
    for (::TarvoHistoryEntry &entry : converted)
        c.historyRecords.push_back(h::TarvoHistoryRecord::record(std::move(entry)));
    std::vector<::TarvoHistoryEntry>().swap(converted);
    c.show_DateFrom = TarvoDateFromSeconds(kT0 - 1);
    c.show_DateTo = TarvoDateFromSeconds(kT0 + 10000000);
    if (named)
        c.historyObjectsNames = {"/f0000042.dat", "/d007/"};
    c.initHistoryCollection();
    c.createHistoryCollection();
    benchmark::DoNotOptimize(c.collection);
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The whole road: decode, the bridge's conversion, the records, numbering
// and chaining, and the grouped tree with its folder groups. Measured
// beside it, with the timer paused: the decode alone (ratio, target <= 3)
// and the decode with the library's records filled (records_ratio).
void BM_HistoryFullBuild(benchmark::State &state)
{
    const History &h = historyOf(state.range(0));
    const bool named = state.range(1) != 0;
    double full = 0, decode = 0, records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto start = Clock::now();
        {
            Reply_t *reply = nullptr;
            const asn_dec_rval_t rv =
                ber_decode(nullptr, &asn_DEF_Reply, reinterpret_cast<void **>(&reply), h.der.data(), h.der.size());
            benchmark::DoNotOptimize(rv.code);
            ASN_STRUCT_FREE(asn_DEF_Reply, reply);
        }
        decode += secondsSince(start);
        start = Clock::now();
        benchmark::DoNotOptimize(decodeRecords(h).size());
        records += secondsSince(start);
        state.ResumeTiming();
        start = Clock::now();
        // The model's release is timed with it, as before.
        buildModel(h, named);
        full += secondsSince(start);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * h.records));
    const double n = static_cast<double>(state.iterations());
    state.counters["full_ms"] = 1000 * full / n;
    state.counters["decode_ms"] = 1000 * decode / n;
    state.counters["ratio"] = full / decode;           // target <= 3
    state.counters["records_ratio"] = full / records;  // over decode plus the records filled
    setLabel(state);
}

}  // namespace

BENCHMARK(BM_HistoryReplyDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryLinearPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryFullBuild)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
