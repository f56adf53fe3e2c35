// A removal wait on a reader key ends as soon as the key is closed, however
// it is closed (its owner deletes it, its context drops it or is released),
// and reports no removal then; a card that really left is still reported.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <halvane/blocked_thread.h>

#include "PCSCToken.h"
#include "PCSCTokenRemoval.h"
#include "reader_status_probe.h"
#include <halvane/reader_rig.h>
#include "vxtoken.h"

namespace {

using namespace pcsctest;
using Clock = std::chrono::steady_clock;
using vxtoken::KeyClosing;
using vxtoken::PCSCToken;

// Far above what a prompt end takes under the sanitizers on a loaded
// machine, well below the waits' own time-outs.
constexpr auto kPromptly = 2500ms;
constexpr long kLongWaitMs = 30000;
// Reader-status reads by a waiting thread that show its wait under way: at
// least two polls of the card (a removal object made on the thread reads the
// status once more), so the wait has been through a pause and goes on.
constexpr size_t kReadsOfARunningWait = 3;

// Runs wait on a thread of its own; waitUntilUnderWay() returns once the
// wait is under way, or false when it never got that far.
class WaitingThread {
public:
    explicit WaitingThread(const std::function<int()> &wait)
        : thread([this, wait] {
              const pid_t self = halvane::test::currentThread();
              const size_t before = readerprobe::statusReads(self);
              {
                  std::lock_guard<std::mutex> guard(lock);
                  me = self;
                  readsBefore = before;
              }
              known.notify_all();
              result = wait();
              ended = Clock::now();
              done = true;
          })
    {}
    ~WaitingThread()
    {
        if (thread.joinable())
            thread.join();
    }

    bool waitUntilUnderWay()
    {
        pid_t self = 0;
        size_t before = 0;
        {
            std::unique_lock<std::mutex> guard(lock);
            known.wait(guard, [this] { return me != 0; });
            self = me;
            before = readsBefore;
        }
        // Generous for a loaded machine; a wait that ended is not waited for.
        const auto deadline = Clock::now() + 60s;
        while (!readerprobe::waitForStatusReads(self, before + kReadsOfARunningWait, 20ms)) {
            if (done || Clock::now() >= deadline)
                return false;
        }
        return true;
    }
    void join() { thread.join(); }

    std::atomic<int> result{-2};
    std::atomic<bool> done{false};
    Clock::time_point ended;

private:
    std::mutex lock;
    std::condition_variable known;
    pid_t me = 0;
    size_t readsBefore = 0;
    std::thread thread;
};

std::unique_ptr<PCSCToken> connectedKey()
{
    auto key = std::make_unique<PCSCToken>();
    if (key->connect(nullptr) != 0)
        ADD_FAILURE() << "connect: " << key->getError();
    return key;
}

// Runs wait on a thread of its own, closes the key with close once the wait
// runs, and checks that the wait then ends at once without a removal.
void expectCloseEndsWait(const std::function<int()> &wait, const std::function<void()> &close)
{
    WaitingThread waiter(wait);
    // Not an ASSERT: the thread is joined below either way.
    EXPECT_TRUE(waiter.waitUntilUnderWay()) << "the wait never polled the card twice: " << waiter.result.load();
    EXPECT_FALSE(waiter.done.load()) << "the wait ended before the key was closed: " << waiter.result.load();
    const Clock::time_point closed = Clock::now();
    close();
    waiter.join();
    EXPECT_EQ(waiter.result.load(), 0) << "a closed key is not a removed card";
    EXPECT_TRUE(waiter.ended >= closed) << "the wait ended before the key was closed";
    EXPECT_LT(waiter.ended - closed, kPromptly)
        << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(waiter.ended - closed).count() << " ms";
}

// --- the polling loop -----------------------------------------------------

TEST(RemovalPollClosing, CloseEndsTheWaitBetweenPolls)
{
    for (long ms : {kLongWaitMs, 0L}) {  // with a time-out, and without one
        KeyClosing closing;
        std::mutex pollLock;
        std::condition_variable polled;
        int polls = 0;
        int pollsAfterClose = 0;
        std::atomic<int> result{-2};
        Clock::time_point ended;
        std::thread waiter([&] {
            result = vxtoken::pollForRemoval(
                ms,
                [&] {
                    {
                        std::lock_guard<std::mutex> guard(pollLock);
                        ++polls;
                        if (closing.isClosed())
                            ++pollsAfterClose;
                    }
                    polled.notify_all();
                    return false;
                },
                &closing);
            ended = Clock::now();
        });
        // Two polls made: the wait is in its pause between polls, the card
        // still there.
        {
            std::unique_lock<std::mutex> guard(pollLock);
            EXPECT_TRUE(polled.wait_for(guard, std::chrono::milliseconds(kLongWaitMs), [&] { return polls >= 2; }))
                << ms << ": polls: " << polls;
        }
        const Clock::time_point closed = Clock::now();
        closing.close();
        waiter.join();
        EXPECT_EQ(result.load(), 0) << ms;
        EXPECT_LT(ended - closed, kPromptly) << ms;
        EXPECT_GE(polls, 2) << ms;
        EXPECT_EQ(pollsAfterClose, 0) << ms << ": the close ends the pause, no poll follows it";
        EXPECT_TRUE(closing.isClosed());
    }
}

TEST(RemovalPollClosing, AClosedKeyIsPolledOnceSoAnEarlierRemovalStillCounts)
{
    KeyClosing closing;
    closing.close();
    int polls = 0;
    auto start = Clock::now();
    EXPECT_EQ(vxtoken::pollForRemoval(
                  kLongWaitMs, [&] { return ++polls == 1; }, &closing),
              1);
    EXPECT_EQ(polls, 1);

    polls = 0;
    EXPECT_EQ(vxtoken::pollForRemoval(
                  kLongWaitMs, [&] { return ++polls > 1; }, &closing),
              0);
    EXPECT_EQ(polls, 1) << "no second poll after the close";
    EXPECT_EQ(vxtoken::pollForRemoval(
                  0, [] { return false; }, &closing),
              0)
        << "no limit, but closed";
    EXPECT_TRUE(closing.sleepUnlessClosed(1000));
    EXPECT_LT(Clock::now() - start, kPromptly);
}

TEST(RemovalPollClosing, WithoutACloseTheTimeOutAndThePollCountStay)
{
    KeyClosing closing;
    int polls = 0;
    auto start = Clock::now();
    EXPECT_EQ(vxtoken::pollForRemoval(
                  250,
                  [&] {
                      ++polls;
                      return false;
                  },
                  &closing),
              0);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(polls, 3);
    EXPECT_FALSE(closing.isClosed());
    start = Clock::now();
    EXPECT_FALSE(closing.sleepUnlessClosed(120));
    EXPECT_GE(Clock::now() - start, 120ms);
}

// --- against pcscd ----------------------------------------------------------

TEST(PCSCRemovalClose, DeletingTheKeyEndsItsWatchersWait)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        std::unique_ptr<PCSCToken> key = connectedKey();
        std::unique_ptr<vxtoken::TokenRemoval> watcher(key->getTokenRemovalObj());
        ASSERT_NE(watcher, nullptr);
        expectCloseEndsWait([&] { return watcher->wait(kLongWaitMs); }, [&] { key.reset(); });
        EXPECT_TRUE(rig.watcher().waitCard(true, 60s)) << "the card is still in the reader";

        // Later waits on the closed key's watcher end after one poll too,
        // and still tell a card that left and came back.
        auto start = Clock::now();
        EXPECT_EQ(watcher->wait(kLongWaitMs), 0);
        EXPECT_LT(Clock::now() - start, kPromptly);
        ASSERT_TRUE(rig.eject());
        ASSERT_TRUE(rig.insert());
        EXPECT_EQ(watcher->wait(kLongWaitMs), 1);
    });
}

TEST(PCSCRemovalClose, ClosingOrReleasingTheContextEndsItsRemovalWait)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        TokenInfo info{const_cast<char *>(kReader), VXTOKEN_KIND_PCSC, nullptr};

        VXTokenContext ctx = vxtoken_getContext();
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, &info), 0);
        ASSERT_EQ(vxtoken_isContextTokenValid(ctx), 1);
        expectCloseEndsWait([&] { return vxtoken_waitContextTokenRemoval(ctx, kLongWaitMs); },
                            [&] { vxtoken_closeContextToken(ctx); });
        EXPECT_EQ(vxtoken_isContextTokenValid(ctx), 0) << "the context has no key now";

        // The same through the non-locking form, the key made current again.
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, &info), 0);
        expectCloseEndsWait([&] { return vxtoken_waitContextTokenRemovalNonLocking(ctx, kLongWaitMs); },
                            [&] { vxtoken_closeContextToken(ctx); });

        // The last reference going takes the key with it.
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, &info), 0);
        expectCloseEndsWait([&] { return vxtoken_waitContextTokenRemoval(ctx, kLongWaitMs); },
                            [&] { vxtoken_releaseContext(ctx); });
        EXPECT_TRUE(rig.watcher().waitCard(true, 60s));
    });
}

TEST(PCSCRemovalClose, ARemovalIsStillReportedBeforeOrAfterAClose)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        TokenInfo info{const_cast<char *>(kReader), VXTOKEN_KIND_PCSC, nullptr};
        VXTokenContext ctx = vxtoken_getContext();
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, &info), 0);

        // Pulled out while the context's wait runs: reported.
        {
            WaitingThread waiter([&] { return vxtoken_waitContextTokenRemoval(ctx, kLongWaitMs); });
            EXPECT_TRUE(waiter.waitUntilUnderWay());
            ASSERT_TRUE(rig.eject());
            waiter.join();
            EXPECT_EQ(waiter.result.load(), 1);
        }
        vxtoken_closeContextToken(ctx);
        vxtoken_releaseContext(ctx);

        // A watcher whose card left before its key closed still reports it.
        ASSERT_TRUE(rig.insert());
        std::unique_ptr<PCSCToken> key = connectedKey();
        std::unique_ptr<vxtoken::TokenRemoval> watcher(key->getTokenRemovalObj());
        ASSERT_NE(watcher, nullptr);
        ASSERT_TRUE(rig.eject());
        key.reset();
        EXPECT_EQ(watcher->wait(kLongWaitMs), 1);
    });
}

}  // namespace
