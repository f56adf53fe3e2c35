// A program that returns from main while the pool is still busy: one block
// runs on a global queue and reads the program's static state once the exit
// has begun, and more blocks wait behind a long one on a released serial
// queue and in a group. Its run must end with exit status 0 and without a
// sanitizer report: the pool lets the running block finish before the
// static objects go, and drops the waiting ones without running them.
#include "platform/dispatch.h"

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

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "running";
    if (mode == "running") {
        globalQueue()->async([] {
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
    // Give the worker time to take its first block, then return from main.
    std::this_thread::sleep_for(50ms);
    return 0;
}
