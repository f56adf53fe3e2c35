// Test helper: waits for a condition that some other thread or process
// brings about, polling, up to a limit that only bounds a wait that never
// ends: a loaded machine makes the event late, never absent.
#ifndef HALVANE_TEST_WAIT_H
#define HALVANE_TEST_WAIT_H

#include <chrono>
#include <functional>
#include <thread>

namespace halvane::test {

// True once condition() holds; false when the limit passed first.
inline bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace halvane::test

#endif
