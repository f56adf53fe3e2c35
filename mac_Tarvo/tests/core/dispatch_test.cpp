// The process runner: steps, groups, rejection, stopping, the operation
// semaphore, and the timed loop on a virtual clock. Steps run on the main
// queue (drained by settle()) and on real serial queues where the order
// between threads matters.
#include "TarvoCore.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoDispatch.h"
#include "TarvoLocalFolder.h"
#include "tarvo_core_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <thread>

namespace dispatch = halvane::dispatch;
using namespace std::chrono_literals;

namespace {

// Runs queued work, on the pool and on the main queue, until none is left.
void settle()
{
    // Each round drains the pool, runs the main queue, then drains and runs again; it returns only
    // when a main-queue pass ran nothing both before and after a second drain, because work on
    // either side can post work to the other. The cap of 1000 rounds makes a process that never
    // ends fail the test instead of hanging it.
    for (int round = 0; round < 1000; ++round) {
        // ASSERT_TRUE in a void helper returns from settle() on failure, so the test goes on with
        // work still queued.
        ASSERT_TRUE(dispatch::drain(10s));
        if (dispatch::runMainQueuePending() == 0 && dispatch::drain(10s) && dispatch::runMainQueuePending() == 0)
            return;
    }
    FAIL() << "work kept arriving";
}

// Each test gets a one-count semaphore and a cleaned-up dispatcher, and TearDown settles before
// the shared setup is undone, so one test's leftover steps never run inside the next.
class DispatchTest : public tarvotest::CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // With a count of one, at most one semaphore process holds it at a time; tests read
        // value() back as 1 to show it was given back.
        semaphore = std::make_shared<dispatch::Semaphore>(1);
        TarvoDispatch::setSemaphore(semaphore);
        // The numProcesses() checks at the end of the tests count from this cleaned-up start.
        TarvoDispatch::cleanup();
    }
    void TearDown() override
    {
        // Settling first lets queued steps that still reach the semaphore or the termination hooks
        // finish before both are set to null.
        settle();
        TarvoDispatch::setSemaphore(nullptr);
        TarvoDispatch::setTerminationHooks(nullptr);
        CoreTest::TearDown();
    }

    dispatch::SemaphorePtr semaphore;
    // Worker-queue tests still push here only from final and error blocks, which run on the main
    // queue.
    std::vector<std::string> events;  // touched on the main thread only
};

}  // namespace

TEST_F(DispatchTest, ProcessBlockRunsAgainUntilItFinishesOrFails)
{
    // results holds what the process block returns, one value per call in order; expectedCalls and
    // expectedEnd are what that sequence must produce. Trace {0, 2, 1}: 0 and 2 mean run again, 1
    // finishes, so 3 calls and "final"; {0, -1} fails on the second call, so 2 calls and "error".
    struct Case {
        std::vector<int32_t> results;
        int expectedCalls;
        const char *expectedEnd;
    } cases[] = {
        {{1}, 1, "final"},           {{0, 2, 1}, 3, "final"},
        {{-2, 0, 7, 1}, 4, "final"},  // every value but 1 and -1 means again
        {{0, -1}, 2, "error"},       {{-1}, 1, "error"},
    };
    // Pre-incremented before each use, so the cases run under keys 11 to 15 and never share an
    // entry.
    TarvoProcessKey key = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.results));
        // The deque is shared and captured by value, so it outlives this iteration however late
        // the block runs; each call pops the value it returns.
        auto results = std::make_shared<std::deque<int32_t>>(c.results.begin(), c.results.end());
        int calls = 0;
        std::string end;
        // The third argument is false, so these processes don't wait on the semaphore.
        TarvoDispatch::init()->runAsyncForKey(
            ++key, std::nullopt, false, [] { return true; },
            [&, results] {
                ++calls;
                const int32_t r = results->front();
                results->pop_front();
                return r;
            },
            [&] { end += "final"; }, [&] { end += "error"; });
        settle();
        EXPECT_EQ(calls, c.expectedCalls);
        EXPECT_EQ(end, c.expectedEnd);
    }
    // Checked after all cases: every finished or failed process removed its entries.
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(DispatchTest, FirstProcessIDsAreMinusOneThenMinusTwo)
{
    TarvoDispatch::init()->runAsyncForKey(1, std::nullopt, false, {}, {}, {}, {});
    TarvoDispatch::init()->runAsyncForKey(2, std::nullopt, false, {}, {}, {}, {});
    // Two fresh processes with no group get consecutive negative IDs, counting down from -1.
    EXPECT_EQ(TarvoDispatch::processIDforObject(1), -1);
    EXPECT_EQ(TarvoDispatch::processIDforObject(2), -2);
    // No block at all: the entries and their heads stay until removed.
    EXPECT_EQ(TarvoDispatch::numProcesses(), 4u);
    // Stopping each key removes its own entry and its head entry, which brings the count from 4 to
    // 0.
    TarvoDispatch::stopAsync(1);
    TarvoDispatch::stopAsync(2);
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(DispatchTest, GroupFinalActionRunsOnceAfterTheLastProcessWithEveryonesData)
{
    int actions = 0;
    std::vector<std::string> received;
    std::vector<TarvoColorString> messages;
    // Only notifications whose object is set are collected, so messages holds just the texts set
    // through setText_forObject.
    halvane::notify::Center::defaultCenter().addObserver(this, TarvostatusMessage, nullptr, [&](const auto &n) {
        if (n.object)
            messages.push_back(*static_cast<const TarvoColorString *>(n.object));
    });

    auto runner = TarvoDispatch::init();
    // Key 5's start block gives the group its text, its final action and the first data item, then
    // returns true so the process goes on.
    runner->runAsyncForKey(
        5, std::nullopt, false,
        [&] {
            TarvoDispatch::setText_forObject("2 objects done", 5);
            TarvoDispatch::setFinalAction_forObject(
                [&](const std::optional<TarvoProcessData> &data) {
                    ++actions;
                    for (const auto &folder : data.value_or(TarvoProcessData{}).storageFolders)
                        received.push_back(folder);
                },
                5);
            TarvoDispatch::addData_forObject(std::string("first"), 5);
            return true;
        },
        {}, [&] { events.push_back("final 5"); }, {});
    // Key 6 joins key 5's group by passing this process ID as its group.
    const auto group = TarvoDispatch::processIDforObject(5);
    ASSERT_TRUE(group);
    // The second process waits on a step that returns 0 until told to finish.
    std::atomic<bool> finish{false};
    // Key 6 adds its data from its start block; its process block returns 0, meaning run again,
    // until finish is set.
    runner->runAsyncForKey(
        6, group, false,
        [&] {
            TarvoDispatch::addData_forObject(std::string("second"), 6);
            return true;
        },
        [&] { return finish ? 1 : 0; }, [&] { events.push_back("final 6"); }, {});

    // Let the first process end; the group must not end with it.
    for (int i = 0; i < 5; ++i)
        dispatch::runMainQueuePending();
    // After these passes key 5 has ended but key 6 is still repeating, so the group's final action
    // must not have run.
    EXPECT_EQ(actions, 0);
    finish = true;
    settle();
    // The final action runs exactly once, after key 6 ends, and receives the data of both
    // processes in the order it was added.
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(events, (std::vector<std::string>{"final 5", "final 6"}));
    // The group text is posted once, in black, and not once per process.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], TarvoColorString("2 objects done", TarvoColorBlack));
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
    halvane::notify::Center::defaultCenter().removeOwner(this);
}

// Group ID -99 has no head entry: the process runs and ends in its final block, but the final
// action set for it is never called.
TEST_F(DispatchTest, ProcessIDWithoutGroupHeadEndsWithoutFinalAction)
{
    int actions = 0;
    TarvoDispatch::init()->runAsyncForKey(
        7, -99, false,
        [&] {
            TarvoDispatch::setFinalAction_forObject([&](const auto &) { ++actions; }, 7);
            return true;
        },
        {}, [&] { events.push_back("final"); }, {});
    settle();
    EXPECT_EQ(events, std::vector<std::string>{"final"});
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(DispatchTest, RejectWhileTheFinalStepIsQueuedRunsTheErrorBlock)
{
    // Process steps on a worker queue, final and error on the main queue:
    // the process finishes, its final step waits on the main queue, and the
    // reject lands in between.
    auto runner = TarvoDispatch::init();
    // A serial queue for the process steps splits the work: drain() runs the step, while the final
    // block waits until the main queue is pumped.
    runner->setQueueProcess(dispatch::createSerialQueue("test.process"));
    runner->runAsyncForKey(
        8, std::nullopt, false, {}, [] { return 1; }, [&] { events.push_back("final"); },
        [&] { events.push_back("error"); });
    // The step returned 1 on the worker, and its final block now sits unrun on the main queue.
    ASSERT_TRUE(dispatch::drain(10s));
    EXPECT_TRUE(events.empty());
    // The reject lands after the process finished but before its final block ran, and it turns
    // that queued final into the error path.
    TarvoDispatch::rejectProcessFor(8);
    EXPECT_TRUE(TarvoDispatch::isProcessRejectedFor(8));
    settle();
    EXPECT_EQ(events, std::vector<std::string>{"error"});
    // The reject flag is cleared once the process has ended.
    EXPECT_FALSE(TarvoDispatch::isProcessRejectedFor(8));
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(DispatchTest, RejectedProcessStopsRepeatingAndEndsThroughItsErrorBlock)
{
    int calls = 0;
    TarvoDispatch::init()->runAsyncForKey(
        9, std::nullopt, true, [] { return true; },
        [&] {
            // On the third call the block rejects its own process and returns 1, the value that
            // otherwise means finished.
            if (++calls == 3)
                TarvoDispatch::rejectProcessFor(9);
            return calls == 3 ? 1 : 0;  // a rejected process counts as failed whatever it returns
        },
        [&] { events.push_back("final"); }, [&] { events.push_back("error"); });
    settle();
    // No fourth call: the reject stops the repeating even though 0 was returned on earlier calls.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(events, std::vector<std::string>{"error"});
    // Back to 1: a rejected semaphore process still gives its count back.
    EXPECT_EQ(semaphore->value(), 1);
}

TEST_F(DispatchTest, StopWhileAStepIsQueuedRunsNothingMoreAndFreesTheSemaphore)
{
    auto runner = TarvoDispatch::init();
    int calls = 0;
    runner->runAsyncForKey(
        11, std::nullopt, true, [&] { return true; }, [&] { return ++calls, 0; }, [&] { events.push_back("final 11"); },
        [&] { events.push_back("error 11"); });
    // Start step, then process steps; the next one is always queued.
    dispatch::runMainQueuePending();
    // The first pass runs the start block and the second runs a process step; because the step
    // always returns 0, one more step is always queued.
    dispatch::runMainQueuePending();
    ASSERT_GE(calls, 1);
    // 0 means process 11 holds the only count.
    EXPECT_EQ(semaphore->value(), 0);

    // A second semaphore process must wait for the first.
    runner->runAsyncForKey(
        12, std::nullopt, true,
        [&] {
            events.push_back("start 12");
            return true;
        },
        {}, [&] { events.push_back("final 12"); }, {});
    // Key 12's start block hasn't run: key 12 is a semaphore process and waits while 11 holds the
    // count.
    dispatch::runMainQueuePending();
    EXPECT_EQ(events, std::vector<std::string>{});

    const int callsBeforeStop = calls;
    // Stopping 11 while its next step is already queued must keep that step from calling the
    // block.
    TarvoDispatch::stopAsync(11);
    settle();
    EXPECT_EQ(calls, callsBeforeStop);
    // Neither of 11's end blocks runs. Freeing the semaphore lets 12 start, and with no process
    // block it goes straight to its final block.
    EXPECT_EQ(events, (std::vector<std::string>{"start 12", "final 12"}));
    EXPECT_EQ(semaphore->value(), 1);
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(DispatchTest, StartBlockSayingNoWithoutErrorBlockEndsAndFreesTheSemaphore)
{
    auto runner = TarvoDispatch::init();
    // Key 13's start block says no and it has no error block, so it ends without running its final
    // block. It must still free the semaphore, or key 14 would never start.
    runner->runAsyncForKey(
        13, std::nullopt, true, [] { return false; }, [] { return 1; }, [&] { events.push_back("final 13"); }, {});
    runner->runAsyncForKey(
        14, std::nullopt, true, [] { return true; }, {}, [&] { events.push_back("final 14"); }, {});
    settle();
    EXPECT_EQ(events, std::vector<std::string>{"final 14"});
    EXPECT_EQ(semaphore->value(), 1);
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(DispatchTest, ExceptionsInBlocksAreLoggedAndTakeTheErrorPath)
{
    auto runner = TarvoDispatch::init();
    // Key 15 throws from its start block and key 16 from its process block. Both end through their
    // error blocks, in that order, and each exception is logged with its what() text as the
    // reason.
    runner->runAsyncForKey(
        15, std::nullopt, true, []() -> bool { throw std::runtime_error("start broke"); }, {},
        [&] { events.push_back("final 15"); }, [&] { events.push_back("error 15"); });
    runner->runAsyncForKey(
        16, std::nullopt, true, [] { return true; }, []() -> int32_t { throw std::logic_error("step broke"); },
        [&] { events.push_back("final 16"); }, [&] { events.push_back("error 16"); });
    settle();
    EXPECT_EQ(events, (std::vector<std::string>{"error 15", "error 16"}));
    EXPECT_TRUE(log->containsPart("runAsync strtBlock exception:"));
    EXPECT_TRUE(log->containsPart("reason: start broke"));
    EXPECT_TRUE(log->containsPart("runAsync process exception:"));
    EXPECT_TRUE(log->containsPart("reason: step broke"));
    // Both semaphore processes gave the count back despite the exceptions.
    EXPECT_EQ(semaphore->value(), 1);
}

TEST_F(DispatchTest, SecondProcessForAKeySupersedesTheFirst)
{
    auto runner = TarvoDispatch::init();
    int firstCalls = 0;
    int firstGroupActions = 0;
    runner->runAsyncForKey(
        17, std::nullopt, true,
        [&] {
            TarvoDispatch::setFinalAction_forObject([&](const auto &) { ++firstGroupActions; }, 17);
            return true;
        },
        [&] { return ++firstCalls, 0; }, [&] { events.push_back("final first"); },
        [&] { events.push_back("error first"); });
    // These passes run the first process's start and one step, so it is mid-run and holds the
    // semaphore when the second arrives.
    dispatch::runMainQueuePending();
    dispatch::runMainQueuePending();
    const int callsBeforeSecond = firstCalls;
    ASSERT_GE(callsBeforeSecond, 1);
    // The same key again, without the semaphore: it finishes on its first step and replaces the
    // first process.
    runner->runAsyncForKey(
        17, std::nullopt, false, [] { return true; }, [] { return 1; }, [&] { events.push_back("final second"); },
        [&] { events.push_back("error second"); });
    settle();
    // The first process's process block is never called again once it has been replaced.
    EXPECT_EQ(firstCalls, callsBeforeSecond);
    // The first process's end blocks don't run; only the second's final block does.
    EXPECT_EQ(events, std::vector<std::string>{"final second"});
    // The superseded process gave its semaphore back.
    EXPECT_EQ(semaphore->value(), 1);
    // The first process ended as if stopped: its group ended with it.
    EXPECT_EQ(firstGroupActions, 1);
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
}

TEST_F(DispatchTest, SemaphoreProcessesDoTheirStorageWorkOneAtATime)
{
    // All four runners share this one serial queue for their process steps.
    auto worker = dispatch::createSerialQueue("test.com");
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> finals{0};
    for (TarvoProcessKey key = 20; key < 24; ++key) {
        auto runner = TarvoDispatch::init();
        runner->setQueueProcess(worker);
        // Each process has its own step counter and finishes on its third step.
        auto steps = std::make_shared<int>(0);
        runner->runAsyncForKey(
            key, std::nullopt, true,
            [&] {
                // fetch_add returns the old count: nonzero means another process is between its
                // start and its final block at the same moment.
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                return true;
            },
            [steps] { return ++*steps == 3 ? 1 : 0; },
            [&] {
                inside.fetch_sub(1);
                ++finals;
            },
            {});
    }
    settle();
    // All four processes end, none overlaps, and the semaphore ends at its starting count.
    EXPECT_EQ(finals, 4);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(semaphore->value(), 1);
}

TEST_F(DispatchTest, EntriesEndedOnAWorkerAreRemovedAndAnnouncedOnTheMainThread)
{
    std::vector<std::pair<int64_t, bool>> busy;
    std::mutex busyMutex;
    // The observer may be called off the main thread, so busy is guarded by a mutex, and each
    // record notes which thread posted it.
    halvane::notify::Center::defaultCenter().addObserver(this, TarvoBusyProcess, nullptr, [&](const auto &n) {
        std::lock_guard lock(busyMutex);
        // -1 stands for a notification that carries no "key" value.
        busy.emplace_back(n.template value<int64_t>("key").value_or(-1), dispatch::isMainThread());
    });
    auto runner = TarvoDispatch::init();
    runner->setQueueProcess(dispatch::createSerialQueue("test.com"));
    // No final and no error block: the process step ends the process.
    runner->runAsyncForKey(25, std::nullopt, false, {}, [] { return 1; }, {}, {});
    ASSERT_TRUE(dispatch::drain(10s));
    // The two entries are the process's own entry and its head entry.
    EXPECT_EQ(TarvoDispatch::numProcesses(), 2u);  // removal waits for the main queue
    settle();
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
    halvane::notify::Center::defaultCenter().removeOwner(this);
    ASSERT_EQ(busy.size(), 2u);
    // Two busy notifications, carrying 1 and then 0 under "key", both posted on the main thread
    // although the process ended on the worker.
    EXPECT_EQ(busy[0], std::make_pair(int64_t{1}, true));
    EXPECT_EQ(busy[1], std::make_pair(int64_t{0}, true));
}

TEST_F(DispatchTest, LibraryStartRejectsRunningProcesses)
{
    // The hook makes a library start reject the processes that are running.
    TarvoDispatch::installLibraryHook();
    auto runner = TarvoDispatch::init();
    runner->runAsyncForKey(
        26, std::nullopt, false, [] { return true; }, [] { return 0; }, [&] { events.push_back("final"); },
        [&] { events.push_back("error"); });
    dispatch::runMainQueuePending();
    // Starting the library rejects process 26 while its step, which returns 0, keeps repeating, so
    // it ends in its error block.
    TarvoCore::sharedInstance().inittarvo();
    settle();
    EXPECT_EQ(events, std::vector<std::string>{"error"});
    // The hook is cleared so later library starts in other tests reject nothing.
    TarvoCore::sharedInstance().setBeforeLibraryStartOrEnd({});
}

TEST_F(DispatchTest, MissingKeyOrObjectStartsNothing)
{
    bool ran = false;
    // A missing key and a null tree node start nothing; each call only logs its own internal error
    // line.
    TarvoDispatch::init()->runAsyncForKey(std::nullopt, std::nullopt, false, [&] { return ran = true; }, {}, {}, {});
    TarvoDispatch::dispatch_asyncFor(TarvoTreeNodePtr{}, std::nullopt, false, [&] { return ran = true; }, {}, {}, {});
    settle();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(log->contains("Internal error: can not start runAsyncForKey: no key"));
    EXPECT_TRUE(log->contains("Internal error: can not start dispatch_asyncFor: no object"));
}

TEST_F(DispatchTest, DumpListsEntriesWithTheirData)
{
    // With no blocks, the entry stays until cleanup() at the end of the test.
    TarvoDispatch::init()->runAsyncForKey(30, std::nullopt, false, {}, {}, {}, {});
    // Added out of order: the dump lists the records first, then the storage
    // folders, then the local folders by their paths, each in the order added.
    std::filesystem::create_directories(dir.path() + "/up/inner");
    const auto upFolder = TarvoLocalTarget::forPath(dir.path() + "/up");
    const auto innerFolder = TarvoLocalTarget::forPath(dir.path() + "/up/inner");
    ASSERT_TRUE(upFolder && innerFolder);
    TarvoDispatch::addData_forObject(*upFolder, 30);
    TarvoDispatch::addData_forObject(std::string("/V/src"), 30);
    TarvoDispatch::addData_forObject(TarvoCoreOperationInfo::createWithString_sender("Copy", nullptr), 30);
    TarvoDispatch::addData_forObject(*innerFolder, 30);
    TarvoDispatch::addData_forObject(std::string("/V/src/sub"), 30);
    TarvoDispatch::dump();
    EXPECT_TRUE(log->contains("=====TarvoDispatchNotification:dump========"));
    // The data added for key 30 is listed under key -1, the head entry, in the order the comment
    // above describes.
    EXPECT_TRUE(log->contains("key=-1  processID=-1  data=(TarvoCoreOperationInfo(Copy), /V/src, /V/src/sub, " +
                              dir.path() + "/up, " + dir.path() + "/up/inner)"));
    EXPECT_TRUE(log->contains("key=30  processID=-1"));
    // The dump closes with a line of 41 '=' characters.
    EXPECT_TRUE(log->contains(std::string(41, '=')));
    // The process has no blocks and never ends on its own, so its entries are removed here.
    TarvoDispatch::cleanup();
}

// ---- timed loop ----------------------------------------------------------------

namespace {

// Stands in for the termination hooks: the test sets code to report termination under way, and
// blocks and alerts record every call made to the hooks.
class FakeFrame : public TarvoTerminationHooks {
public:
    int terminationCode() override { return code; }
    void blockTermination(bool block) override { blocks.push_back(block); }
    void terminateWithAlert(const std::string &text) override { alerts.push_back(text); }
    // Atomic so the test can change it while the loop's ticks read it.
    std::atomic<int> code{0};
    std::vector<bool> blocks;
    std::vector<std::string> alerts;
};

// The virtual clock is installed after the base SetUp and removed only after the base TearDown, so
// the final settle still runs on virtual time.
class LoopTest : public DispatchTest {
protected:
    void SetUp() override
    {
        DispatchTest::SetUp();
        dispatch::setDefaultClock(&clock);
        TarvoDispatch::setTerminationHooks(&frame);
    }
    void TearDown() override
    {
        DispatchTest::TearDown();
        dispatch::setDefaultClock(nullptr);
    }
    // Moves virtual time on and runs what became due.
    void advance(dispatch::Nanos step)
    {
        // Moves the virtual clock forward, then settles so the timers that fell due and the work
        // they queue all run.
        clock.advance(step);
        settle();
    }
    void record(const char *what)
    {
        // Stamps each event with whole seconds of virtual time, for example "process@3" for a tick
        // three seconds in.
        events.push_back(std::string(what) + "@" +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.now()).count()));
    }
    void startLoop(std::function<bool()> condition, uint32_t timeout)
    {
        // The arguments are the condition, the timeout in ticks, then the start, process, final
        // and error blocks.
        TarvoDispatch::init()->runAsyncLoop(
            std::move(condition), timeout, [this] { record("start"); }, [this] { record("process"); },
            [this] { record("final"); }, [this] { record("error"); });
    }

    dispatch::ManualClock clock;
    FakeFrame frame;
};

}  // namespace

TEST_F(LoopTest, TimeoutOfFiveTicksEndsInTheErrorBlockAfterFiveSeconds)
{
    startLoop([] { return false; }, 5);
    // A small first step lets the start run without reaching the first whole second.
    advance(10us);
    // Seven seconds are more than the timeout: ticks 1 to 4 run the process block, tick 5 times
    // out into the error block, and seconds 6 and 7 add nothing.
    for (int s = 0; s < 7; ++s)
        advance(1s);
    EXPECT_EQ(events,
              (std::vector<std::string>{"start@0", "process@1", "process@2", "process@3", "process@4", "error@5"}));
    // Termination is blocked when the timer starts and unblocked when the loop ends.
    EXPECT_EQ(frame.blocks, (std::vector<bool>{true, false}));
    // No timer is left once the loop has ended.
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(LoopTest, ConditionThatComesTrueEndsInTheFinalBlock)
{
    std::atomic<int> checks{0};
    // With a timeout of 0 the loop runs until the condition comes true; here that happens on the
    // second tick.
    startLoop([&] { return ++checks == 4; }, 0);  // the first check runs before the timer
    advance(10us);
    for (int s = 0; s < 5; ++s)
        advance(1s);
    EXPECT_EQ(events, (std::vector<std::string>{"start@0", "process@1", "final@2"}));
    EXPECT_EQ(frame.blocks, (std::vector<bool>{true, false}));
}

TEST_F(LoopTest, ConditionTrueAtOnceRunsTheFinalBlockWithoutATimer)
{
    // The condition is already true at the first check: the final block runs at time 0, no timer
    // is set up, and termination is never blocked.
    startLoop([] { return true; }, 5);
    settle();
    EXPECT_EQ(events, std::vector<std::string>{"final@0"});
    EXPECT_TRUE(frame.blocks.empty());
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(LoopTest, TerminationUnderWayEndsTheLoopAtItsNextTick)
{
    startLoop([] { return false; }, 0);
    advance(10us);
    advance(1s);
    // Setting a nonzero termination code after tick 1 makes tick 2 end the loop in its error
    // block; the extra second adds nothing.
    frame.code = 1;
    advance(1s);
    advance(1s);
    EXPECT_EQ(events, (std::vector<std::string>{"start@0", "process@1", "error@2"}));
    EXPECT_EQ(frame.blocks, (std::vector<bool>{true, false}));
}
