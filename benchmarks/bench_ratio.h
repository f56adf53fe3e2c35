// A console reporter that adds to each of our benchmarks the counter `ratio`
// over the baseline measured in the same run, so that one grep reads the
// ratios of every benchmark. A pair names our benchmark and its baseline
// (the registered function names); runs of the two with the same arguments
// and thread count, and the same kind (the same repetition, the mean or the
// median), are set side by side. The runs are printed once all have run, as
// a baseline may run after the benchmark it is the baseline of.
#ifndef HALVANE_BENCH_RATIO_H
#define HALVANE_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace benchsupport {

struct RatioPair {
    std::string ours;
    std::string baseline;
    // How the target reads: Rate, ours as a share of the baseline's rate
    // (the baseline's time over ours: at least some figure); Time, ours
    // over the baseline's time (at most some multiple).
    enum Kind { Rate, Time } kind;
    // The counter's name: `ratio`, or `<thing>_ratio` where our benchmark
    // is set beside more than one baseline.
    std::string counter = "ratio";
    // When named, the ratio is of the two runs' values of this counter, ours
    // over the baseline's, instead of their times per iteration.
    std::string of = {};
};

class RatioReporter : public benchmark::ConsoleReporter {
    using Key = std::tuple<std::string, std::string, std::string, std::string, int64_t>;

public:
    // Colours only on a terminal; counters as name=value, never as columns,
    // so that a log of the run can be searched for them.
    explicit RatioReporter(std::vector<RatioPair> pairs)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None), pairs_(std::move(pairs))
    {}

    void ReportRuns(const std::vector<Run> &runs) override { runs_.insert(runs_.end(), runs.begin(), runs.end()); }

    void Finalize() override
    {
        std::map<Key, const Run *> byKey;
        for (const Run &run : runs_)
            if (comparable(run))
                byKey[key(run, run.run_name.function_name)] = &run;
        for (Run &run : runs_) {
            if (!comparable(run))
                continue;
            for (const RatioPair &pair : pairs_) {
                if (run.run_name.function_name != pair.ours)
                    continue;
                auto baseline = byKey.find(key(run, pair.baseline));
                if (baseline == byKey.end())
                    continue;
                const double ours = value(run, pair.of), base = value(*baseline->second, pair.of);
                if (ours <= 0 || base <= 0)
                    continue;
                // A share of a rate is the inverse of the share of the time.
                const bool oursOverBase = !pair.of.empty() || pair.kind == RatioPair::Time;
                run.counters[pair.counter] = oursOverBase ? ours / base : base / ours;
            }
        }
        // Printed one run at a time: the console lays out the counters of
        // the runs it is given together as one table.
        for (const Run &run : runs_)
            ConsoleReporter::ReportRuns({run});
        ConsoleReporter::Finalize();
    }

private:
    static bool comparable(const Run &run)
    {
        if (run.error_occurred || run.iterations <= 0)
            return false;
        return run.run_type == Run::RT_Iteration || run.aggregate_name == "mean" || run.aggregate_name == "median";
    }
    static Key key(const Run &run, const std::string &function)
    {
        const bool repetition = run.run_type == Run::RT_Iteration;
        return {function, run.run_name.args, run.run_name.threads, repetition ? std::string() : run.aggregate_name,
                repetition ? run.repetition_index : -1};
    }
    // Seconds per iteration, or the named counter's value.
    static double value(const Run &run, const std::string &counter)
    {
        if (counter.empty())
            return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        auto found = run.counters.find(counter);
        return found == run.counters.end() ? 0 : found->second.value;
    }

    std::vector<RatioPair> pairs_;
    std::vector<Run> runs_;
};

// The main of a benchmark whose ratios this reporter adds.
inline int runWithRatios(int argc, char **argv, std::vector<RatioPair> pairs)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsupport

#endif
