// Many threads and several processes appending to one log file at once:
// every message arrives exactly once, as one whole line.
#include "log_test_support.h"

#include <vxlogger.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace vxlogger_test;

namespace {

// Lengths vary up to well past a stdio buffer and PIPE_BUF, where a line
// written in pieces would be split by other writers.
std::size_t PayloadLength(int thread, int index)
{
    return static_cast<std::size_t>((index * 7919 + thread * 131) % 20000);
}

char PayloadChar(long pid, int thread) { return static_cast<char>('a' + (pid * 7 + thread) % 26); }

// Logs `count` messages from this thread; every third one goes through the
// wide functions.
void LogMessages(int thread, int count)
{
    long pid = static_cast<long>(getpid());
    for (int i = 0; i < count; ++i) {
        std::size_t length = PayloadLength(thread, i);
        if (i % 3 == 2) {
            std::wstring payload(length, static_cast<wchar_t>(PayloadChar(pid, thread)));
            vxlogger_logw(VXLOGGER_INFO, "stress", L"t=%d i=%d %ls", thread, i, payload.c_str());
        } else {
            std::string payload(length, PayloadChar(pid, thread));
            vxlogger_log(VXLOGGER_INFO, "stress", "t=%d i=%d %s", thread, i, payload.c_str());
        }
    }
}

void LogFromThreads(int threads, int count)
{
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(LogMessages, t, count);
    for (auto &w : workers)
        w.join();
}

// Checks that the file holds exactly the expected lines, each whole.
void CheckLog(const std::string &log, const std::set<long> &pids, int threads, int count)
{
    static const std::regex head("t=([0-9]+) i=([0-9]+) ");
    std::map<std::tuple<long, int, int>, int> seen;
    std::map<std::pair<long, int>, std::string> thread_ids;
    std::size_t start_lines = 0, bad = 0;
    for (const std::string &raw : ReadLines(log)) {
        auto line = ParseLine(raw);
        if (!line) {
            if (++bad <= 3)
                ADD_FAILURE() << "not a log line: " << raw.substr(0, 200);
            continue;
        }
        long pid = std::stol(line->pid);
        EXPECT_TRUE(pids.count(pid)) << raw.substr(0, 200);
        if (line->component == "vxlogger") {
            ++start_lines;
            continue;
        }
        std::smatch m;
        std::string text_head = line->text.substr(0, 40);
        if (line->component != "stress" ||
            !std::regex_search(text_head, m, head, std::regex_constants::match_continuous)) {
            if (++bad <= 3)
                ADD_FAILURE() << "unexpected line: " << raw.substr(0, 200);
            continue;
        }
        int thread = std::stoi(m[1].str());
        int index = std::stoi(m[2].str());
        // Compared in place: the payloads are long, and thousands of them.
        const std::size_t payload_at = static_cast<std::size_t>(m.length(0));
        if (line->text.size() - payload_at != PayloadLength(thread, index) ||
            line->text.find_first_not_of(PayloadChar(pid, thread), payload_at) != std::string::npos) {
            if (++bad <= 3)
                ADD_FAILURE() << "mixed or cut line: " << raw.substr(0, 200);
            continue;
        }
        ++seen[{pid, thread, index}];
        auto [it, fresh] = thread_ids.emplace(std::make_pair(pid, thread), line->thread);
        if (!fresh) {
            EXPECT_EQ(it->second, line->thread);
        }
    }
    EXPECT_EQ(0u, bad);
    EXPECT_EQ(pids.size(), start_lines);
    for (long pid : pids)
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < count; ++i) {
                int times = seen.count({pid, t, i}) ? seen[{pid, t, i}] : 0;
                if (times != 1) {
                    ADD_FAILURE() << "message " << pid << "/" << t << "/" << i << " found " << times << " times";
                    return;
                }
            }
    // Each thread of each process wrote under one thread id of its own.
    std::set<std::pair<long, std::string>> distinct;
    for (auto &[key, id] : thread_ids)
        distinct.emplace(key.first, id);
    EXPECT_EQ(thread_ids.size(), distinct.size());
}

// Threads released together all make their first call at once: the set-up
// runs once (one start line), the others wait for it, and no message is lost.
TEST(LogConcurrency, ConcurrentFirstCallsSetUpOnce)
{
    constexpr int kRounds = 10, kThreads = 16;
    for (int round = 0; round < kRounds; ++round) {
        TempDir dir;
        RunInChild([&] {
            UseCacheHome(dir.path());
            std::atomic<int> waiting{kThreads};
            std::vector<std::thread> threads;
            std::vector<int> results(kThreads, -99);
            std::vector<const void *> files(kThreads, nullptr);
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    waiting.fetch_sub(1);
                    // More threads than cores: a spinner that keeps its
                    // core would hold back the ones still to arrive.
                    while (waiting.load() > 0)
                        std::this_thread::yield();
                    if (t % 4 == 3)
                        files[static_cast<std::size_t>(t)] = vxlogger_get_param(VXLOGGER_PARAM_LOG_PATH);
                    results[static_cast<std::size_t>(t)] = vxlogger_log(VXLOGGER_INFO, "first", "thread %d", t);
                });
            for (auto &thread : threads)
                thread.join();
            for (int t = 0; t < kThreads; ++t) {
                EXPECT_EQ(0, results[static_cast<std::size_t>(t)]) << t;
                if (t % 4 == 3) {
                    EXPECT_NE(nullptr, files[static_cast<std::size_t>(t)]) << t;
                }
            }
            std::vector<std::string> lines = ReadLines(UserLogPath(dir.path()));
            ASSERT_EQ(static_cast<std::size_t>(kThreads) + 1, lines.size());
            std::set<std::string> texts;
            int start_lines = 0;
            for (const std::string &raw : lines) {
                auto line = ParseLine(raw);
                ASSERT_TRUE(line) << raw;
                if (line->component == "vxlogger")
                    ++start_lines;
                else
                    texts.insert(line->text);
            }
            EXPECT_EQ(1, start_lines);
            EXPECT_EQ(static_cast<std::size_t>(kThreads), texts.size());
        });
        if (HasFailure())
            return;
    }
}

TEST(LogConcurrency, ManyThreadsEveryLineWholeAndOnce)
{
    constexpr int kThreads = 8, kCount = 600;
    TempDir dir;
    RunInChild([&] {
        UseCacheHome(dir.path());
        LogFromThreads(kThreads, kCount);
        CheckLog(UserLogPath(dir.path()), {static_cast<long>(getpid())}, kThreads, kCount);
    });
}

// Several processes start together (the set-up races too) and log from two
// threads each.
TEST(LogConcurrency, SeveralProcessesEveryLineWholeAndOnce)
{
    constexpr int kProcesses = 4, kThreads = 2, kCount = 400;
    TempDir dir;
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::set<long> pids;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {}
            UseCacheHome(dir.path());
            LogFromThreads(kThreads, kCount);
            _exit(0);
        }
        pids.insert(child);
    }
    close(gate[0]);
    close(gate[1]);  // opens the gate for all at once
    for (long pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(static_cast<pid_t>(pid), &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CheckLog(UserLogPath(dir.path()), pids, kThreads, kCount);
}

}  // namespace
