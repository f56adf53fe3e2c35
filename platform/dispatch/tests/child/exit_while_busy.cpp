// A program that returns from main while the pool is still busy: one block
// runs on a global queue and reads the program's static state once the exit
// has begun, and more blocks wait behind a long one on a released serial
// queue and in a group. Its run must end with exit status 0 and without a
// sanitizer report: the pool lets the running block finish before the
// static objects go, and drops the waiting ones without running them.
#include "platform/dispatch.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace halvane::dispatch;
using namespace std::chrono_literals;

namespace {

// Destroyed last: gives a block still running time to reach freed state
// while the rest of the process is being torn down.
struct SlowTeardown {
    ~SlowTeardown() { std::this_thread::sleep_for(800ms); }
} slowTeardown;

// Destroyed before slowTeardown; the running block reads it.
std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "epsilon, long enough for the heap"};

// Set by the first block as it starts: main returns only once a worker has
// taken it, however slow the machine is to schedule that worker.
std::atomic<bool> firstBlockStarted{false};

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "running";
    if (mode == "running") {
        globalQueue()->async([] {
            firstBlockStarted = true;
            std::this_thread::sleep_for(300ms);
            size_t total = 0;
            for (const auto &w : words)
                total += w.size();
            // Queues more work while the process is ending.
            globalQueue(Priority::Low)->async([] {});
            if (total == 0)
                std::abort();
            std::fputs("running block finished\n", stdout);
            std::fflush(stdout);
        });
    } else if (mode == "queued") {
        // A serial queue and a group released with blocks still waiting
        // behind a long one: the waiting blocks never run.
        auto queue = createSerialQueue("exit.serial");
        auto group = std::make_shared<Group>();
        async(queue, group, [] {
            firstBlockStarted = true;
            std::this_thread::sleep_for(300ms);
            std::fputs("first queued block finished\n", stdout);
            std::fflush(stdout);
        });
        for (int i = 0; i < 8; ++i)
            async(queue, group, [] {
                std::fputs("a queued block ran after exit began\n", stderr);
                std::_Exit(3);
            });
        group->notify(globalQueue(), [] { std::_Exit(4); });
    } else {
        return 2;
    }
    // Return from main while the first block runs: wait until a worker has
    // taken it (the deadline only bounds a broken pool).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!firstBlockStarted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!firstBlockStarted) {
        std::fputs("no worker took the first block\n", stderr);
        return 5;
    }
    return 0;
}
