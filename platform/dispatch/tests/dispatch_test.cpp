#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

using namespace halvane::dispatch;
using namespace std::chrono_literals;

namespace {

// Waits for a condition that other threads make true.
template <typename F> bool eventually(F condition, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

}  // namespace

TEST(DispatchSerialQueue, RunsBlocksOneAtATimeInTheOrderTheyCame)
{
    auto queue = createSerialQueue("com.example.fifo");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    // Submitted from several threads; each thread's blocks must keep their order.
    std::vector<std::thread> threads;
    std::mutex orderMutex;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                queue->async([&, t, i] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    {
                        std::lock_guard lock(orderMutex);
                        order.push_back(t * 1000 + i);
                    }
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto &t : threads)
        t.join();
    queue->sync([] {});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 1000u);
    int last[4] = {-1, -1, -1, -1};
    for (int v : order) {
        const int t = v / 1000, i = v % 1000;
        EXPECT_EQ(i, last[t] + 1) << "thread " << t;
        last[t] = i;
    }
}

TEST(DispatchSerialQueue, SyncFromAWorkerWaitsForEarlierBlocksAndReturnsTheirEffect)
{
    auto queue = createSerialQueue("com.example.sync");
    std::atomic<int> value{0};
    queue->async([&] {
        std::this_thread::sleep_for(50ms);
        value = 1;
    });
    std::promise<int> seen;
    // The key wait calls sync onto the communication queue from a global worker.
    globalQueue(Priority::Default)->async([&] {
        int inside = -1;
        queue->sync([&] { inside = value.load(); });
        seen.set_value(inside);
    });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), 1);
}

TEST(DispatchSerialQueue, SyncPassesAnExceptionBackToTheCaller)
{
    auto queue = createSerialQueue("com.example.throw");
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
    // The queue keeps working afterwards.
    int v = 0;
    queue->sync([&] { v = 5; });
    EXPECT_EQ(v, 5);
}

TEST(DispatchSerialQueueDeathTest, SyncOntoTheRunningQueueAbortsInsteadOfHanging)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto queue = createSerialQueue("com.example.self");
            queue->sync([&] { queue->sync([] {}); });
        },
        "com.example.self");
}

TEST(DispatchSerialQueue, AReleasedQueueStillRunsItsBlocksAndDrainWaitsForThem)
{
    std::atomic<int> ran{0};
    for (int q = 0; q < 20; ++q) {
        auto queue = createSerialQueue("com.example.released");
        for (int i = 0; i < 50; ++i)
            queue->async([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                ++ran;
            });
        // The last reference goes here while blocks are still queued.
    }
    ASSERT_TRUE(drain(30s));
    EXPECT_EQ(ran.load(), 1000);
}

TEST(DispatchGlobalQueue, BlockedWorkersDoNotStopThePool)
{
    // More blocks that wait than there are processors, and the block that
    // releases them queued last: the pool must grow to reach it.
    const int waiters = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 4;
    Semaphore release(0);
    std::atomic<int> done{0};
    for (int i = 0; i < waiters; ++i)
        globalQueue()->async([&] {
            release.wait();
            ++done;
        });
    globalQueue()->async([&] {
        for (int i = 0; i < waiters; ++i)
            release.signal();
    });
    EXPECT_TRUE(eventually([&] { return done.load() == waiters; }));
}

TEST(DispatchGlobalQueue, SyncRunsOnTheCallingThread)
{
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    globalQueue(Priority::High)->sync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, caller);
}

TEST(DispatchGroup, NotifyRunsOnceEveryMemberHasFinished)
{
    auto group = std::make_shared<Group>();
    auto queue = createSerialQueue("com.example.notify");
    std::atomic<int> members{0};
    std::promise<int> notified;
    for (int i = 0; i < 10; ++i)
        async(globalQueue(), group, [&] {
            std::this_thread::sleep_for(5ms);
            ++members;
        });
    group->notify(queue, [&] { notified.set_value(members.load()); });
    auto f = notified.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 10);
    EXPECT_TRUE(group->wait(0ns));
}

TEST(DispatchGroup, WaitTimesOutWhileAMemberIsOutstanding)
{
    Group group;
    group.enter();
    EXPECT_FALSE(group.wait(20ms));
    group.leave();
    EXPECT_TRUE(group.wait(20ms));
    group.leave();  // unbalanced: ignored, the group stays usable
    group.enter();
    EXPECT_FALSE(group.wait(1ms));
    group.leave();
}

TEST(DispatchSemaphore, WaitersAreServedFirstComeFirstServed)
{
    Semaphore sem(1);
    ASSERT_TRUE(sem.wait());
    auto queue = createSerialQueue("com.example.fair");
    std::vector<int> order;
    std::mutex m;
    // Asynchronous and blocking waiters mixed, in a known arrival order.
    sem.acquireAsync(queue, [&] {
        std::lock_guard l(m);
        order.push_back(1);
    });
    std::thread blocking([&] {
        sem.wait();
        std::lock_guard l(m);
        order.push_back(2);
    });
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));  // the thread is in line
    sem.acquireAsync(queue, [&] {
        std::lock_guard l(m);
        order.push_back(3);
    });
    sem.signal();  // -> waiter 1
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(m);
        return order.size() == 1;
    }));
    sem.signal();  // -> waiter 2
    blocking.join();
    sem.signal();  // -> waiter 3
    queue->sync([] {});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(m);
        return order.size() == 3;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sem.value(), 0);
    sem.signal();
    EXPECT_EQ(sem.value(), 1);
}

TEST(DispatchSemaphore, AThousandAsynchronousWaitersParkNoThread)
{
    // The operation semaphore of many queued uploads: each continuation runs
    // only when the previous holder signals, one at a time, in order.
    auto sem = std::make_shared<Semaphore>(1);
    std::atomic<int> holders{0};
    std::atomic<bool> overlap{false};
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 1000; ++i) {
        sem->acquireAsync(globalQueue(), [&, i, sem] {
            if (holders.fetch_add(1) != 0)
                overlap = true;
            {
                std::lock_guard l(m);
                order.push_back(i);
            }
            holders.fetch_sub(1);
            sem->signal();
        });
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(m);
        return order.size() == 1000;
    }));
    EXPECT_FALSE(overlap);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(order[i], i);
    EXPECT_EQ(sem->value(), 1);
}

TEST(DispatchSemaphore, TimedWaitGivesUpAndLeavesTheLine)
{
    Semaphore sem(0);
    EXPECT_FALSE(sem.wait(10ms));
    sem.signal();  // no waiter left: the unit is kept
    EXPECT_EQ(sem.value(), 1);
    EXPECT_TRUE(sem.wait(0ns));
}

TEST(DispatchOnce, RunsExactlyOnceUnderContention)
{
    OnceFlag flag;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            once(flag, [&] {
                ++runs;
                std::this_thread::sleep_for(5ms);
            });
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchVirtualClock, TimerFiresImmediatelyThenEverySecond)
{
    ManualClock clock;
    auto queue = createSerialQueue("com.example.timer");
    std::vector<long long> ticks;
    auto timer = TimerSource::create(queue, &clock);
    timer->setTimer(0s, 1s, 7000ns);
    timer->setEventHandler(
        [&] { ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now()).count()); });
    int cancelled = 0;
    timer->setCancelHandler([&] { ++cancelled; });
    timer->resume();
    clock.advance(0s);  // the first firing is due at once; leeway not reached yet
    queue->sync([] {});
    EXPECT_TRUE(ticks.empty());
    clock.advance(7000ns);
    queue->sync([] {});
    ASSERT_EQ(ticks.size(), 1u);
    for (int i = 0; i < 2; ++i) {
        clock.advance(1s);
        queue->sync([] {});
    }
    EXPECT_EQ(ticks, (std::vector<long long>{0, 1, 2}));
    clock.advance(3s);  // one call per interval, even in one step
    queue->sync([] {});
    EXPECT_EQ(ticks.size(), 6u);
    EXPECT_EQ(timer->firings(), 6u);
    timer->cancel();
    timer->cancel();
    clock.advance(10s);
    queue->sync([] {});
    EXPECT_EQ(ticks.size(), 6u);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(DispatchVirtualClock, LeewayGathersFiringsIntoOneWakeUp)
{
    ManualClock clock;
    std::vector<std::pair<int, long long>> fired;
    auto queue = createSerialQueue("com.example.leeway");
    auto a = TimerSource::create(queue, &clock);
    a->setTimer(1000ms, 0ns, 500ms);
    a->setEventHandler([&] {
        fired.push_back({1, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count()});
    });
    a->resume();
    clock.advance(1400ms);  // within A's leeway: not yet
    queue->sync([] {});
    EXPECT_TRUE(fired.empty());
    auto b = TimerSource::create(queue, &clock);
    b->setTimer(50ms, 0ns, 0ns);  // due at 1450 ms, no leeway
    b->setEventHandler([&] {
        fired.push_back({2, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count()});
    });
    b->resume();
    clock.advance(50ms);
    queue->sync([] {});
    // A rode along with B's wake-up at 1450 ms instead of waking at 1500 ms.
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0], (std::pair<int, long long>{1, 1450}));
    EXPECT_EQ(fired[1], (std::pair<int, long long>{2, 1450}));
    clock.advance(10s);
    queue->sync([] {});
    EXPECT_EQ(fired.size(), 2u);  // one-shot timers do not come back
}

TEST(DispatchVirtualClock, SuspendedTimerSkipsAndAfterUsesTheDefaultClock)
{
    ManualClock clock;
    setDefaultClock(&clock);
    auto queue = createSerialQueue("com.example.after");
    std::atomic<int> afterRan{0};
    after(300ms, queue, [&] { ++afterRan; });
    auto timer = TimerSource::create(queue);
    std::atomic<int> ticks{0};
    timer->setTimer(1s, 1s, 0ns);
    timer->setEventHandler([&] { ++ticks; });
    clock.advance(2s);  // never resumed: nothing
    queue->sync([] {});
    EXPECT_EQ(ticks.load(), 0);
    EXPECT_EQ(afterRan.load(), 1);
    // Firings missed while suspended come as one call at once, then the
    // period goes on: at 2 s (the missed 1 s and 2 s) and 3 s.
    timer->resume();
    clock.advance(1s);
    queue->sync([] {});
    EXPECT_EQ(ticks.load(), 2);
    timer->suspend();
    clock.advance(5s);
    queue->sync([] {});
    EXPECT_EQ(ticks.load(), 2);
    setDefaultClock(nullptr);
}

TEST(DispatchSystemClock, AfterAndATimerFireOnRealTime)
{
    auto queue = createSerialQueue("com.example.real");
    std::promise<void> done;
    const auto start = std::chrono::steady_clock::now();
    after(30ms, queue, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    std::atomic<int> ticks{0};
    auto timer = TimerSource::create(queue, &systemClock());
    timer->setTimer(0ms, 10ms, 1ms);
    timer->setEventHandler([&] { ++ticks; });
    timer->resume();
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    timer->cancel();
}

// ---- main queue -------------------------------------------------------------

TEST(DispatchMainQueue, BlocksFromWorkersRunOnTheMainThreadInOrder)
{
    int argc = 1;
    char name[] = "dispatch_test";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    EXPECT_TRUE(isMainThread());
    std::vector<int> order;
    std::atomic<bool> offMain{false};
    std::thread worker([&] {
        EXPECT_FALSE(isMainThread());
        for (int i = 0; i < 100; ++i)
            mainQueue()->async([&, i] {
                if (!isMainThread())
                    offMain = true;
                order.push_back(i);
            });
        // sync from a worker waits for the main thread to run it
        mainQueue()->sync([&] { order.push_back(100); });
        mainQueue()->async([&] { app.quit(); });
    });
    app.exec();
    worker.join();
    EXPECT_FALSE(offMain);
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i)
        EXPECT_EQ(order[i], i);
    // sync on the main thread runs in place instead of waiting for itself
    bool inPlace = false;
    mainQueue()->sync([&] { inPlace = true; });
    EXPECT_TRUE(inPlace);
}

TEST(DispatchMainQueue, RunsInsideAModalDialogsNestedLoop)
{
    int argc = 1;
    char name[] = "dispatch_test";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QDialog dialog;
    bool ranInsideDialog = false;
    std::thread worker;
    // Once the dialog's own loop runs, a worker posts to the main queue and
    // waits for it: the block must run inside that loop and close the dialog.
    QTimer::singleShot(0, &dialog, [&] {
        worker = std::thread([&] {
            mainQueue()->sync([&] {
                ranInsideDialog = dialog.isVisible();
                dialog.done(7);
            });
        });
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &dialog, [&] { dialog.done(-1); });
    guard.start(20000);
    const int result = dialog.exec();
    worker.join();
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(ranInsideDialog);
}

TEST(DispatchMainQueue, BlocksQueuedBeforeTheApplicationRunOnceItExists)
{
    int ran = 0;
    mainQueue()->async([&] { ++ran; });
    mainQueue()->async([&] { ++ran; });
    int argc = 1;
    char name[] = "dispatch_test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    mainQueue()->async([&] { app.quit(); });
    app.exec();
    EXPECT_EQ(ran, 2);
}

TEST(DispatchMainQueue, PendingBlocksRunWithoutAnEventLoop)
{
    std::vector<int> order;
    std::thread t([&] {
        for (int i = 0; i < 3; ++i)
            mainQueue()->async([&order, i] { order.push_back(i); });
    });
    t.join();
    EXPECT_EQ(runMainQueuePending(), 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(runMainQueuePending(), 0);
}

TEST(DispatchExit, EndingTheProcessWhileThePoolIsBusyTouchesNoFreedState)
{
    // The child returns from main while a block runs (it reads the child's
    // static state after the exit began) or while blocks wait behind a long
    // one on a released serial queue and in a group.
    const struct {
        const char *mode;
        const char *printed;  // what the block that was running prints when it finishes
    } cases[] = {
        {"running", "running block finished\n"},
        {"queued", "first queued block finished\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        QProcess child;
        child.start(DISPATCH_EXIT_CHILD, {c.mode});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << err.toStdString();
        EXPECT_FALSE(err.contains("Sanitizer")) << err.toStdString();
        EXPECT_FALSE(err.contains("runtime error")) << err.toStdString();
        // The running block was waited for, not cut off.
        EXPECT_EQ(QString::fromLocal8Bit(child.readAllStandardOutput()).toStdString(), c.printed);
    }
}
