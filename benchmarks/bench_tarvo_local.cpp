// The storage application's local side.
//
// Local copies: the stored files of one folder (1,000 names) looked for
// below a home folder of 100,000 entries, as the lookups of one batch: one
// walk of the home folder answers them all. Baseline in the same run: one
// `find HOME -name NAME` walk of the same folder. Target: at most 2x.
//
// Local pane: a folder of 100,000 entries, brought up to date after one
// file was added (the listing read again, the one new node inserted).
// Baseline in the same run: `ls -f DIR | sort -f`. Target: at most 3x.
// Each reports `ratio`: its time over its baseline's.
#include "TarvoFileObject.h"

#include "platform/dispatch.h"
#include "platform/metadata.h"

#include <benchmark/benchmark.h>
#include <halvane/temp_dir.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"

extern char **environ;

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_tarvo_local";
    static char *argv[] = {name, nullptr};
    static auto *instance = new QCoreApplication(argc, argv);
    return *instance;
}

// Scratch folders of this run, removed at its end.
std::vector<std::unique_ptr<halvane::test::TempDir>> scratchFolders;

std::string scratch(const std::string &prefix)
{
    scratchFolders.push_back(std::make_unique<halvane::test::TempDir>(prefix, std::nothrow));
    return scratchFolders.back()->path();
}

void touch(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0)
        ::close(fd);
}

// 1,000 folders of 99 files each: 100,000 entries with the folders. The
// stored folder's 1,000 names are spread over them, once each.
const std::string &homeOf100k()
{
    static const std::string home = [] {
        const std::string dir = scratch("tarvo-local-home");
        for (int d = 0; d < 1000; ++d) {
            const std::string folder = dir + "/dir" + std::to_string(d);
            ::mkdir(folder.c_str(), 0755);
            for (int f = 0; f < 99; ++f)
                touch(folder + "/" +
                      (f == 0 ? "stored-" + std::to_string(d) + ".pdf" : "file" + std::to_string(f) + ".txt"));
        }
        return dir;
    }();
    return home;
}

const std::string &folderOf100k()
{
    static const std::string folder = [] {
        const std::string dir = scratch("tarvo-local-pane");
        for (int i = 0; i < 100000; ++i)
            touch(dir + "/Entry " + std::to_string((i * 7919) % 100003) + (i % 2 ? ".pdf" : ".JPG"));
        return dir;
    }();
    return folder;
}

// Runs the commands as one pipeline (argument vectors, no shell), the last
// writing to /dev/null; waits for all of them.
void runPipeline(const std::vector<std::vector<std::string>> &commands)
{
    std::vector<pid_t> pids;
    int input = -1;
    for (size_t i = 0; i < commands.size(); ++i) {
        int pipefd[2] = {-1, -1};
        const bool last = i + 1 == commands.size();
        if (!last && ::pipe(pipefd) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input >= 0)
            posix_spawn_file_actions_adddup2(&actions, input, 0);
        if (last)
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
        if (pipefd[0] >= 0)
            posix_spawn_file_actions_addclose(&actions, pipefd[0]);
        std::vector<char *> argv;
        for (const auto &arg : commands[i])
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
            pids.push_back(pid);
        posix_spawn_file_actions_destroy(&actions);
        if (input >= 0)
            ::close(input);
        if (!last) {
            ::close(pipefd[1]);
            input = pipefd[0];
        }
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

void BM_LocalCopies_OneBatch(benchmark::State &state)
{
    app();
    const std::string &home = homeOf100k();
    uint64_t walks = 0;
    size_t found = 0;
    for (auto _ : state) {
        const uint64_t before = halvane::metadata::Lookup::walksStarted();
        size_t answered = 0;
        found = 0;
        for (int d = 0; d < 1000; ++d)
            halvane::metadata::Lookup::start(
                "stored-" + std::to_string(d) + ".pdf",
                [&](std::vector<std::string> paths) {
                    ++answered;
                    found += paths.size();
                },
                home);
        while (answered < 1000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            halvane::dispatch::runMainQueuePending();
        }
        walks = halvane::metadata::Lookup::walksStarted() - before;
    }
    state.counters["walks_per_batch"] = double(walks);
    state.counters["found"] = double(found);
}
BENCHMARK(BM_LocalCopies_OneBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalCopies_Baseline_FindWalk(benchmark::State &state)
{
    const std::string &home = homeOf100k();
    for (auto _ : state)
        runPipeline({{"find", home, "-name", "stored-500.pdf"}});
}
BENCHMARK(BM_LocalCopies_Baseline_FindWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalPane_RefreshAfterOneFileAdded(benchmark::State &state)
{
    const std::string &folder = folderOf100k();
    const auto node = TarvoFileNode::nodeWithFilePath(folder);
    node->addAllFileObjectSubnodes();
    const std::string added = folder + "/Added file.txt";
    for (auto _ : state) {
        state.PauseTiming();
        touch(added);
        state.ResumeTiming();
        node->checkAllFileObjectSubnodes();
        state.PauseTiming();
        ::unlink(added.c_str());
        node->checkAllFileObjectSubnodes();
        state.ResumeTiming();
    }
    state.counters["children"] = double(node->childNodes().size());
}
BENCHMARK(BM_LocalPane_RefreshAfterOneFileAdded)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalPane_Baseline_LsSort(benchmark::State &state)
{
    const std::string &folder = folderOf100k();
    for (auto _ : state)
        runPipeline({{"ls", "-f", folder}, {"sort", "-f"}});
}
BENCHMARK(BM_LocalPane_Baseline_LsSort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    using benchsupport::RatioPair;
    return benchsupport::runWithRatios(
        argc, argv,
        {{"BM_LocalCopies_OneBatch", "BM_LocalCopies_Baseline_FindWalk", RatioPair::Time},
         {"BM_LocalPane_RefreshAfterOneFileAdded", "BM_LocalPane_Baseline_LsSort", RatioPair::Time}});
}
