// Lines per second through the log library, which opens, appends to and
// closes the log file for every message, beside the same lines written by a
// bare open(2), one write(2) and close(2) per line (the baseline: the floor
// that opening the file for every line sets, target 0.8 of it), through one
// persistent FILE* in append mode, and through one persistent O_APPEND
// descriptor with one write(2) per line (both for reference).
// Compare items_per_second of the same thread count within one run.
#include <benchmark/benchmark.h>
#include <halvane/temp_dir.h>
#include <vxlogger.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "bench_ratio.h"

namespace {

constexpr const char *kComponent = "bench";
constexpr const char *kMessage = "message %d from the benchmark, with the kind of text a token library writes: %s";
constexpr const char *kArgument = "APDU 00A4040010A0000004910000000101";

std::string log_path;       // the library's file
std::string baseline_path;  // the FILE* baseline's file
std::string raw_path;       // the write(2) reference's file
std::string per_line_path;  // the open-per-line baseline's file
FILE *baseline = nullptr;
int raw_fd = -1;
long pid = 0;

// The baselines build the same prefix as the library does, the same way
// (one clock reading, the local time formatted once per second and thread,
// the process id asked for once), so the comparison is about how the line
// reaches the file.
struct Stamp {
    time_t second = static_cast<time_t>(-1);
    char text[40] = {};
};
thread_local Stamp stamp_cache;

const char *LocalStamp(time_t now)
{
    if (stamp_cache.second != now) {
        struct tm local {};
        localtime_r(&now, &local);
        std::strftime(stamp_cache.text, sizeof stamp_cache.text, "%Y-%m-%d %H:%M:%S", &local);
        stamp_cache.second = now;
    }
    return stamp_cache.text;
}

void Truncate(const std::string &path)
{
    if (truncate(path.c_str(), 0) != 0)
        std::perror(path.c_str());
}

// The line the library writes, built the same way.
int FormatLine(char (&line)[512], int i)
{
    struct timeval precise {};
    gettimeofday(&precise, nullptr);
    time_t now = precise.tv_sec;
    int n = std::snprintf(line, sizeof line, "%s.%03ld/%c/%s/%05ld/%08lx ", LocalStamp(now),
                          static_cast<long>(precise.tv_usec / 1000), 'D', kComponent, pid,
                          static_cast<unsigned long>(pthread_self()));
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), kMessage, i, kArgument);
    line[n++] = '\n';
    return n;
}

void BM_VxLogger(benchmark::State &state)
{
    if (state.thread_index() == 0)
        Truncate(log_path);  // keeps the files small across runs
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(vxlogger_log(VXLOGGER_DEBUG, kComponent, kMessage, i++, kArgument));
    state.SetItemsProcessed(state.iterations());
}

void BM_PersistentFile(benchmark::State &state)
{
    if (state.thread_index() == 0)
        Truncate(baseline_path);
    int i = 0;
    for (auto _ : state) {
        struct timeval precise {};
        gettimeofday(&precise, nullptr);
        time_t now = precise.tv_sec;
        // One lock around the line keeps lines of several threads whole.
        flockfile(baseline);
        std::fprintf(baseline, "%s.%03ld/%c/%s/%05ld/%08lx ", LocalStamp(now),
                     static_cast<long>(precise.tv_usec / 1000), 'D', kComponent, pid,
                     static_cast<unsigned long>(pthread_self()));
        std::fprintf(baseline, kMessage, i++, kArgument);
        putc_unlocked('\n', baseline);
        funlockfile(baseline);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PersistentDescriptor(benchmark::State &state)
{
    if (state.thread_index() == 0)
        Truncate(raw_path);
    int i = 0;
    char line[512];
    for (auto _ : state) {
        int n = FormatLine(line, i++);
        benchmark::DoNotOptimize(write(raw_fd, line, static_cast<std::size_t>(n)));
    }
    state.SetItemsProcessed(state.iterations());
}

// What a file opened for every line costs at the least: the same line, then
// open, one write and close, nothing else.
void BM_OpenPerLine(benchmark::State &state)
{
    if (state.thread_index() == 0)
        Truncate(per_line_path);
    int i = 0;
    char line[512];
    for (auto _ : state) {
        int n = FormatLine(line, i++);
        int fd = open(per_line_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("open of the baseline's file failed");
            break;
        }
        benchmark::DoNotOptimize(write(fd, line, static_cast<std::size_t>(n)));
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VxLogger)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PersistentFile)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PersistentDescriptor)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_OpenPerLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    // The machines are shared: repetitions of all benchmarks are interleaved
    // so that a change of load meets ours and the baselines alike.
    std::vector<char *> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool chosen = false;
    for (int i = 1; i < argc; ++i)
        chosen = chosen || std::strstr(argv[i], "random_interleaving");
    if (!chosen)
        args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;

    // The benchmark's files live in a fresh directory, removed with them.
    const halvane::test::TempDir dir("bench-log", std::nothrow);
    if (!dir.ok()) {
        std::perror("mkdtemp");
        return 1;
    }
    // Before the library's first call: it picks its file once per process.
    setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    auto in_use = static_cast<const char *>(vxlogger_get_param(VXLOGGER_PARAM_LOG_PATH));
    if (!in_use) {
        std::fprintf(stderr, "the log library has no file under %s\n", dir.path().c_str());
        return 1;
    }
    log_path = in_use;
    pid = static_cast<long>(getpid());
    baseline_path = dir.path() + "/baseline.log";
    raw_path = dir.path() + "/raw.log";
    per_line_path = dir.path() + "/per-line.log";
    baseline = std::fopen(baseline_path.c_str(), "a");
    raw_fd = open(raw_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (!baseline || raw_fd < 0) {
        std::perror("baseline files");
        if (baseline)
            std::fclose(baseline);
        if (raw_fd >= 0)
            close(raw_fd);
        return 1;
    }

    // The library against the open-per-line floor (`ratio`, the target)
    // and against the persistent FILE* (`persistent_ratio`), as rates.
    using benchsupport::RatioPair;
    benchsupport::RatioReporter reporter({{"BM_VxLogger", "BM_OpenPerLine", RatioPair::Rate},
                                          {"BM_VxLogger", "BM_PersistentFile", RatioPair::Rate, "persistent_ratio"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fclose(baseline);
    close(raw_fd);
    return 0;
}
