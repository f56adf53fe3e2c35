// Merging a folder listing into the storage application's tree: a listing
// of n entries into an empty folder, the same listing read again into the
// filled folder, and the removal of an n-node subtree. Baseline in the same
// run: one sort of the same n names with the same collator (sort keys made
// once, as the tree makes them), and the floor of a merge into an empty
// folder: that sort plus the same "Added object" line per entry through the
// same log and its sinks, written out. Target: a merge at most 5x the sort,
// or within 1.5x of the floor; a removal in proportion to the subtree.
// Each merge benchmark measures its baselines beside itself and prints
// ratio (merge over sort) and, for the merge into an empty folder,
// floor_ratio (merge over floor).
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoLog.h"

#include <benchmark/benchmark.h>
#include <halvane/temp_dir.h>

#include <QCollator>
#include <QCollatorSortKey>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<TarvoDirInfo> makeListing(int64_t n)
{
    std::vector<TarvoDirInfo> listing;
    listing.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // Mixed case and a spread of prefixes, so the collator has work to do.
        static const char *const prefixes[] = {"Report ", "photo_", "Notes-"};
        std::string name = prefixes[i % 3];
        name += std::to_string((i * 7919) % (n * 3));
        name += i % 2 ? ".pdf" : ".JPG";
        listing.emplace_back(name, i % 10 == 0 ? 1 : 0, static_cast<uint64_t>(i * 13 % 100000));
        listing.back().timeModified = TarvoDateFromSeconds(1700000000 + (i * 104729) % 1000000);
    }
    return listing;
}

// A tree with one vault; the folder under test is made fresh by each run.
struct Tree {
    Tree()
    {
        TarvoCore &core = TarvoCore::sharedInstance();
        core.removeAllObjects();
        core.createObjectTable();
        root = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Root, "/");
        core.setTarvoRoot(root);
        vault = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Vault, "V");
        root->addNode(vault);
        root->fillIndexPath();
    }
    TarvoTreeNodePtr newFolder()
    {
        std::string name = "F";
        name += std::to_string(++made);
        auto folder = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Folder, name);
        vault->addNode(folder);
        vault->fillIndexPath();
        return folder;
    }
    void drop(const TarvoTreeNodePtr &folder)
    {
        folder->forceToRemoveAllSubNodes(true);
        vault->removeNode(folder);
    }
    TarvoTreeNodePtr root, vault;
    int made = 0;
};

using Clock = std::chrono::steady_clock;

// Wall time, the process's processor time (every thread, so the log's
// writer too) and its page faults: on a shared, loaded machine the second is
// the steadier; the faults (first touches of fresh memory, dear on a
// virtual machine) do not vary with the load at all.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = processSeconds();
    long faults = processFaults();
    static double processSeconds()
    {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    static long processFaults()
    {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    }
    void addTo(double &wallTotal, double &cpuTotal) const
    {
        wallTotal += std::chrono::duration<double>(Clock::now() - wall).count();
        cpuTotal += processSeconds() - cpu;
    }
    void addFaultsTo(double &total) const { total += static_cast<double>(processFaults() - faults); }
};

// One sort of the listing's names with the collator the tree uses.
void sortNames(const std::vector<TarvoDirInfo> &listing)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QCollatorSortKey> keys;
    keys.reserve(listing.size());
    for (const auto &entry : listing)
        keys.push_back(collator.sortKey(QString::fromStdString(entry.name)));
    std::vector<uint32_t> order(keys.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a].compare(keys[b]) < 0; });
    benchmark::DoNotOptimize(order.data());
}

// The floor of a merge into an empty folder: the sort, and the line the
// merge logs per added object, batched as the merge batches them, through
// the same log, waited for until every sink has it.
void sortAndLogNames(const std::vector<TarvoDirInfo> &listing)
{
    sortNames(listing);
    {
        const TarvoLogBatch lines;
        for (const auto &info : listing)
            TLogNotice("Added object: %s (%llu bytes)", info.name.c_str(), static_cast<unsigned long long>(info.size));
    }
    TarvoLog::sharedInstance().logger().flush();
}

// Baselines measured inside a merge benchmark, with the timer paused, so
// each ratio compares figures of the same run and the same moments.
struct Baselines {
    // merge: the measured work, a merge or a removal
    double merge = 0, sort = 0, floor = 0;
    double mergeCpu = 0, sortCpu = 0, floorCpu = 0;
    double mergeFaults = 0, sortFaults = 0, floorFaults = 0;
    void report(benchmark::State &state, bool withFloor, const std::string &what = "merge") const
    {
        const double n = static_cast<double>(state.iterations());
        state.counters[what + "_ms"] = 1000 * merge / n;
        state.counters["sort_ms"] = 1000 * sort / n;
        state.counters["ratio"] = merge / sort;  // target <= 5
        state.counters["cpu_ratio"] = mergeCpu / sortCpu;
        if (withFloor) {
            state.counters["floor_ms"] = 1000 * floor / n;
            state.counters["floor_ratio"] = merge / floor;  // target <= 1.5
            state.counters["floor_cpu_ratio"] = mergeCpu / floorCpu;
            // Page faults per run of each.
            state.counters[what + "_faults"] = mergeFaults / n;
            state.counters["sort_faults"] = sortFaults / n;
            state.counters["floor_faults"] = floorFaults / n;
        }
    }
};

void BM_SortBaseline(benchmark::State &state)
{
    const auto listing = makeListing(state.range(0));
    for (auto _ : state)
        sortNames(listing);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MergeIntoEmptyFolder(benchmark::State &state)
{
    Tree tree;
    const auto listing = makeListing(state.range(0));
    Baselines b;
    for (auto _ : state) {
        state.PauseTiming();
        Stopwatch watch;
        sortNames(listing);
        watch.addTo(b.sort, b.sortCpu);
        watch.addFaultsTo(b.sortFaults);
        watch = Stopwatch();
        sortAndLogNames(listing);
        watch.addTo(b.floor, b.floorCpu);
        watch.addFaultsTo(b.floorFaults);
        auto folder = tree.newFolder();
        // The application hands over a listing it has read and does not
        // read again; that listing is made before the clock runs.
        auto handed = listing;
        state.ResumeTiming();
        // The merge's lines are written before it counts as done, as the
        // floor's are.
        watch = Stopwatch();
        const auto merged = TarvoMergeListing(folder, std::move(handed));
        TarvoLog::sharedInstance().logger().flush();
        watch.addTo(b.merge, b.mergeCpu);
        watch.addFaultsTo(b.mergeFaults);
        benchmark::DoNotOptimize(merged.added);
        state.PauseTiming();
        tree.drop(folder);
        // The removal's own lines are written before the next baseline.
        TarvoLog::sharedInstance().logger().flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    b.report(state, true);
}

void BM_MergeSameListingAgain(benchmark::State &state)
{
    Tree tree;
    const auto listing = makeListing(state.range(0));
    auto folder = tree.newFolder();
    TarvoMergeListing(folder, listing);
    Baselines b;
    for (auto _ : state) {
        state.PauseTiming();
        Stopwatch watch;
        sortNames(listing);
        watch.addTo(b.sort, b.sortCpu);
        auto handed = listing;
        state.ResumeTiming();
        watch = Stopwatch();
        const auto merged = TarvoMergeListing(folder, std::move(handed));
        TarvoLog::sharedInstance().logger().flush();
        watch.addTo(b.merge, b.mergeCpu);
        benchmark::DoNotOptimize(merged.added);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    b.report(state, false);
}

void BM_RemoveSubtree(benchmark::State &state)
{
    Tree tree;
    const auto listing = makeListing(state.range(0));
    Baselines b;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = tree.newFolder();
        TarvoMergeListing(folder, listing);
        TarvoLog::sharedInstance().logger().flush();
        Stopwatch watch;
        sortNames(listing);
        watch.addTo(b.sort, b.sortCpu);
        state.ResumeTiming();
        watch = Stopwatch();
        folder->forceToRemoveAllSubNodes(true);
        TarvoLog::sharedInstance().logger().flush();
        watch.addTo(b.merge, b.mergeCpu);
        state.PauseTiming();
        tree.vault->removeNode(folder);
        TarvoLog::sharedInstance().logger().flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // ratio: the removal over the sort of the same names.
    b.report(state, false, "remove");
}

}  // namespace

BENCHMARK(BM_SortBaseline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeIntoEmptyFolder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeSameListingAgain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveSubtree)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The application's settings and logs go to a scratch folder, with its
    // file log running as in the application; the log's terminal copy (one
    // line per added object) is silenced. The folder goes, log and all,
    // when the benchmark ends.
    const halvane::test::TempDir scratch("bench_tarvo_merge", std::nothrow);
    if (!scratch.ok())
        return 1;
    ::setenv("XDG_CONFIG_HOME", scratch.path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0)
        ::dup2(devnull, 2);
    TarvoLog::startLogToFile();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Every line is written before the folder that holds the log goes on
    // return: a run leaves nothing behind (its logs take hundreds of
    // megabytes).
    TarvoLog::sharedInstance().logger().flush();
    return 0;
}
