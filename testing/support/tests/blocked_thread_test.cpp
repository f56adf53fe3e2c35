/*
 * Checks blockedOn and waitUntilBlockedOn against threads in known states: one held off by a
 * locked mutex, one waiting on a condition variable, one sleeping in a loop, one that has ended,
 * and the calling thread while it holds a mutex. Each thread stores its own id through
 * currentThread, the test spins until that id is set, then asks about it; the object asked about
 * must be the very one the thread waits on.
 */
#include <halvane/blocked_thread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using halvane::test::blockedOn;
using halvane::test::currentThread;
using halvane::test::waitUntilBlockedOn;

namespace {

TEST(BlockedThread, SeesAThreadHeldOffByAMutexAndOnlyOnThatMutex)
{
    std::mutex held, other;
    std::atomic<pid_t> thread{0};
    std::atomic<bool> through{false};
    // Locked before the taker starts, so its lock_guard can only wait, and through stays false
    // until this thread unlocks.
    held.lock();
    std::thread taker([&] {
        thread = currentThread();
        std::lock_guard<std::mutex> guard(held);
        through = true;
    });
    // Zero means the taker has not stored its id yet; asking before then would ask about thread 0.
    while (thread.load() == 0)
        std::this_thread::yield();
    // The taker may not have reached the lock yet when its id shows, so this waits rather than
    // asks once.
    EXPECT_TRUE(waitUntilBlockedOn(thread.load(), held));
    EXPECT_FALSE(through.load());
    EXPECT_FALSE(blockedOn(thread.load(), other));
    // This thread holds the mutex and runs: not blocked on it.
    EXPECT_FALSE(blockedOn(currentThread(), held));
    held.unlock();
    // Joined before through is read, so the taker's store is seen.
    taker.join();
    EXPECT_TRUE(through.load());
}

TEST(BlockedThread, SeesAConditionWaitButNotASleepOrAnEndedThread)
{
    std::mutex lock;
    std::condition_variable changed;
    bool go = false;
    std::atomic<pid_t> waiterThread{0}, sleeperThread{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        waiterThread = currentThread();
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return go; });
    });
    std::thread sleeper([&] {
        sleeperThread = currentThread();
        while (!stop)
            std::this_thread::sleep_for(1ms);
    });
    while (waiterThread.load() == 0 || sleeperThread.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(waitUntilBlockedOn(waiterThread.load(), changed));
    EXPECT_FALSE(blockedOn(sleeperThread.load(), changed));
    {
        // go is set under the mutex so the waiter cannot test its predicate between the set and
        // the notify and miss the wakeup.
        std::lock_guard<std::mutex> guard(lock);
        go = true;
    }
    changed.notify_all();
    stop = true;
    // Kept before join: once joined, this id names a thread that has ended, so blockedOn must say
    // no.
    const pid_t ended = waiterThread.load();
    waiter.join();
    sleeper.join();
    EXPECT_FALSE(blockedOn(ended, changed));
}

}  // namespace
