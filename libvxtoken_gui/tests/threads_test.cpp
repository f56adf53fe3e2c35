// Lock, Event, Runnable and ThreadPool: the thread primitives under the tasks.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "threads/pthread/Event.h"
#include "threads/pthread/Lock.h"
#include "threads/pthread/Runnable.h"
#include "threads/pthread/ThreadPool.h"
#include "vxlogger.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// ---------------------------------------------------------------- Event

TEST(EventTest, WaitOnUnsetEventTimesOutAfterItsDeadline)
{
    Event event;
    for (unsigned ms : {30u, 250u, 1100u}) {  // the last one carries a second
        const auto start = Clock::now();
        EXPECT_EQ(event.wait(ms), ETIMEDOUT) << ms;
        const long long took = elapsedMs(start);
        EXPECT_GE(took, ms) << ms;
        // Under a second late: a wrong carry of the seconds is a whole second
        // off, while a loaded machine may wake the waiter late.
        EXPECT_LT(took, ms + 900) << ms;
    }
    EXPECT_EQ(event.get(), 0);
}

TEST(EventTest, SetBeforeWaitReturnsAtOnceAndWaitKeepsTheState)
{
    Event event;
    EXPECT_EQ(event.set(7), 7);
    const auto start = Clock::now();
    EXPECT_EQ(event.wait(5000), 0);
    EXPECT_EQ(event.wait(0), 0);        // no time-out, but already set
    EXPECT_LT(elapsedMs(start), 2500);  // well short of the 5 s wait
    EXPECT_EQ(event.get(), 7);
    // Setting 0 again makes it wait again.
    EXPECT_EQ(event.set(0), 0);
    EXPECT_EQ(event.wait(20), ETIMEDOUT);
}

TEST(EventTest, SetFromAnotherThreadEndsAWaitWithoutLimit)
{
    Event event;
    // Taken before the setter starts its 50 ms, however late this thread
    // gets to the wait.
    const auto start = Clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(50));
        event.set(3);
    });
    EXPECT_EQ(event.wait(0), 0);
    EXPECT_GE(elapsedMs(start), 40);
    EXPECT_EQ(event.get(), 3);
    setter.join();
}

TEST(EventTest, CancelledStateIsFinal)
{
    Event event;
    EXPECT_EQ(event.set(-1), -1);
    EXPECT_EQ(event.set(1), -1);
    EXPECT_EQ(event.set(0), -1);
    EXPECT_EQ(event.wait(0), 0);
    EXPECT_EQ(event.wait(10), 0);
    EXPECT_EQ(event.get(), -1);
}

TEST(EventTest, OneSetWakesEveryWaiter)
{
    Event event;
    constexpr int kWaiters = 6;
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            waiting.fetch_add(1);
            if (event.wait(10000) == 0)
                woken.fetch_add(1);
        });
    }
    while (waiting.load() < kWaiters)
        std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(50));  // let them block
    const auto start = Clock::now();
    event.set(1);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_LT(elapsedMs(start), 5000);  // well short of the waiters' 10 s
}

TEST(LockTest, KeepsOtherThreadsOut)
{
    Lock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                lock.lock();
                const long seen = counter;
                counter = seen + 1;
                lock.unlock();
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

// ---------------------------------------------------------------- Runnable

// A runnable whose run() blocks until released; cancel() may or may not
// release it.
class Blocker : public Runnable {
public:
    explicit Blocker(bool honourCancel, std::atomic<int> *destroyed = nullptr)
        : honourCancel(honourCancel), destroyed(destroyed)
    {
        live.fetch_add(1);
    }
    ~Blocker() override
    {
        if (destroyed != nullptr)
            destroyed->fetch_add(1);
        live.fetch_sub(1);
    }
    // Blockers not yet freed, in any test of the process.
    static inline std::atomic<int> live{0};
    void run() override
    {
        runThread = pthread_self();
        started.set(1);
        release.wait(0);
        runs.fetch_add(1);
    }
    void cancel() override
    {
        cancels.fetch_add(1);
        if (honourCancel)
            release.set(1);
    }

    const bool honourCancel;
    std::atomic<int> *destroyed;
    ::Event started;
    ::Event release;
    std::atomic<int> runs{0};
    std::atomic<int> cancels{0};
    pthread_t runThread{};
};

// Every thread of a test has ended (and its object is freed) before the next
// test starts, so that no late log line lands in another test's capture.
class RunnableTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (int i = 0; i < 1000 && Blocker::live.load() != 0; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(Blocker::live.load(), 0);
    }
};
using ThreadPoolTest = RunnableTest;

TEST_F(RunnableTest, RunsOnItsOwnThreadAndReportsFinished)
{
    auto task = std::make_shared<Blocker>(true);
    EXPECT_TRUE(task->isFinished());  // never started
    ASSERT_EQ(task->start(), 0);
    ASSERT_EQ(task->started.wait(5000), 0);
    EXPECT_FALSE(task->isFinished());
    EXPECT_FALSE(pthread_equal(task->runThread, pthread_self()));
    task->release.set(1);
    for (int i = 0; i < 500 && !task->isFinished(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(task->runs.load(), 1);
    // Stopping a finished runnable does not cancel it.
    EXPECT_EQ(task->stop(1000), 0);
    EXPECT_EQ(task->cancels.load(), 0);
}

TEST_F(RunnableTest, StopCancelsAndWaitsForTheThread)
{
    auto task = std::make_shared<Blocker>(true);
    ASSERT_EQ(task->start(), 0);
    ASSERT_EQ(task->started.wait(5000), 0);
    EXPECT_EQ(task->stop(5000), 0);
    EXPECT_EQ(task->cancels.load(), 1);
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(task->runs.load(), 1);
}

// Log lines of the library, mirrored into a temporary file.
class LogCapture {
public:
    LogCapture() : file(tmpfile()) { vxlogger_set_param(VXLOGGER_PARAM_MIRROR, file); }
    ~LogCapture()
    {
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
        if (file != nullptr)
            fclose(file);
    }
    std::string text()
    {
        std::string all;
        if (file == nullptr)
            return all;
        fflush(file);
        rewind(file);
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
            all.append(buffer, n);
        return all;
    }

private:
    FILE *file;
};

TEST_F(RunnableTest, StopThatRunsOutLogsAndGoesOn)
{
    LogCapture log;
    std::atomic<int> destroyed{0};
    auto task = std::make_shared<Blocker>(false, &destroyed);
    ASSERT_EQ(task->start(), 0);
    ASSERT_EQ(task->started.wait(5000), 0);
    const auto start = Clock::now();
    EXPECT_EQ(task->stop(150), ETIMEDOUT);
    EXPECT_GE(elapsedMs(start), 150);
    EXPECT_EQ(task->cancels.load(), 1);
    EXPECT_FALSE(task->isFinished());
    const std::string text = log.text();
    EXPECT_NE(text.find("ASSERT wait(join_timeout) = 110("), std::string::npos) << text;
    EXPECT_NE(text.find("Runnable.cpp("), std::string::npos) << text;
    task->release.set(1);
    EXPECT_EQ(task->stop(5000), 0);
    // The thread logs once more as it ends; the capture must outlive that.
    task.reset();
    for (int i = 0; i < 500 && destroyed.load() == 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(destroyed.load(), 1);
}

int failingCreate(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

// Restores thread creation whatever the test does.
class FailingThreadCreation {
public:
    FailingThreadCreation() : previous(Runnable::setThreadCreator(&failingCreate)) {}
    ~FailingThreadCreation() { Runnable::setThreadCreator(previous); }

private:
    Runnable::ThreadCreator previous;
};

TEST_F(RunnableTest, FailedThreadCreationIsReturnedAndLogged)
{
    LogCapture log;
    auto task = std::make_shared<Blocker>(true);
    {
        FailingThreadCreation failing;
        EXPECT_EQ(task->start(), EAGAIN);
    }
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(task->stop(1000), 0);
    EXPECT_EQ(task->cancels.load(), 0);
    EXPECT_EQ(task->runs.load(), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("ASSERT ret = pthread_create(&threadID, NULL, &start_thread, this) = 11("), std::string::npos)
        << text;
}

TEST_F(RunnableTest, ThreadKeepsItsObjectAliveUntilRunReturns)
{
    std::atomic<int> destroyed{0};
    auto task = std::make_shared<Blocker>(false, &destroyed);
    Blocker *raw = task.get();
    ASSERT_EQ(task->start(), 0);
    ASSERT_EQ(task->started.wait(5000), 0);
    EXPECT_EQ(task->stop(50), ETIMEDOUT);
    // The thread is held inside run() until released, so nothing but the
    // reset below can free the object: without the thread's own reference
    // the reset would free it on this thread, under the running thread (and
    // hang there, destroying the event the thread waits on).
    if (task.use_count() < 2) {
        ADD_FAILURE() << "the running thread holds no reference of its own";
        task->release.set(1);  // let run() end before the object goes
        while (!task->isFinished())
            std::this_thread::sleep_for(milliseconds(10));
        return;
    }
    task.reset();  // the last outside reference
    ASSERT_EQ(destroyed.load(), 0);
    raw->release.set(1);  // still a live object
    // Generous: a loaded machine may take long to schedule the thread.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (destroyed.load() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(destroyed.load(), 1);  // freed by its own thread
}

// ---------------------------------------------------------------- ThreadPool

class Quick : public Runnable {
public:
    Quick() { Blocker::live.fetch_add(1); }
    ~Quick() override { Blocker::live.fetch_sub(1); }
    void run() override {}
    void cancel() override {}
};

TEST_F(ThreadPoolTest, StartSweepsFinishedTasksAndKeepsRunningOnesInOrder)
{
    ThreadPool pool;
    auto quick = std::make_shared<Quick>();
    auto running = std::make_shared<Blocker>(true);
    ASSERT_EQ(pool.start(quick), 0);
    for (int i = 0; i < 500 && !quick->isFinished(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(quick->isFinished());
    ASSERT_EQ(pool.start(running), 0);
    ASSERT_EQ(running->started.wait(5000), 0);
    // The finished task went with the second start.
    ASSERT_EQ(pool.count(), 1u);
    auto third = std::make_shared<Blocker>(true);
    ASSERT_EQ(pool.start(third), 0);
    ASSERT_EQ(pool.count(), 2u);
    EXPECT_EQ(pool.list()[0].get(), running.get());
    EXPECT_EQ(pool.list()[1].get(), third.get());
    // The pool let go of it. Its own thread holds it until run() has
    // returned, a moment after it reads as finished, so wait for that
    // reference to go; one the pool kept would stay.
    for (int i = 0; i < 500 && quick.use_count() > 1; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(quick.use_count(), 1);
}

TEST_F(ThreadPoolTest, FailedStartIsNotKept)
{
    ThreadPool pool;
    auto task = std::make_shared<Blocker>(true);
    {
        FailingThreadCreation failing;
        EXPECT_EQ(pool.start(task), EAGAIN);
    }
    EXPECT_EQ(pool.count(), 0u);
    EXPECT_EQ(task.use_count(), 1);
}

TEST_F(ThreadPoolTest, StopAllCancelsEveryTaskAndKeepsThem)
{
    ThreadPool pool;
    std::vector<std::shared_ptr<Blocker>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(std::make_shared<Blocker>(true));
        ASSERT_EQ(pool.start(tasks.back()), 0);
        ASSERT_EQ(tasks.back()->started.wait(5000), 0);
    }
    pool.stopAll();
    EXPECT_EQ(pool.count(), 3u);
    for (const auto &task : tasks) {
        EXPECT_EQ(task->cancels.load(), 1);
        EXPECT_TRUE(task->isFinished());
    }
}

TEST_F(ThreadPoolTest, ClearWithATaskThatIgnoresTheStopLeavesItToItsThread)
{
    std::atomic<int> destroyed{0};
    auto stuck = std::make_shared<Blocker>(false, &destroyed);
    Blocker *raw = stuck.get();
    {
        ThreadPool pool;
        pool.setStopTimeout(100);
        ASSERT_EQ(pool.start(stuck), 0);
        ASSERT_EQ(raw->started.wait(5000), 0);
        stuck.reset();
        const auto start = Clock::now();
        pool.clear();
        EXPECT_GE(elapsedMs(start), 100);
        EXPECT_EQ(pool.count(), 0u);
    }
    EXPECT_EQ(destroyed.load(), 0);
    raw->release.set(1);
    for (int i = 0; i < 500 && destroyed.load() == 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ThreadPoolTest, StopWaitsFiveSecondsPerTaskByDefault)
{
    ThreadPool pool;
    EXPECT_EQ(pool.stopTimeout(), 5000u);
    auto stuck = std::make_shared<Blocker>(false);
    ASSERT_EQ(pool.start(stuck), 0);
    ASSERT_EQ(stuck->started.wait(5000), 0);
    const auto start = Clock::now();
    pool.stopAll();
    const long long took = elapsedMs(start);
    EXPECT_GE(took, 5000);
    EXPECT_LT(took, 6500);
    stuck->release.set(1);
}

}  // namespace
