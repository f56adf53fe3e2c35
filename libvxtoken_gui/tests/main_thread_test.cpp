// Calls from task threads to the main thread: the library's own engine over
// the Qt main loop, a host dispatcher, and what happens to calls of a
// released instance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "instance/Instance.h"
#include "mainthread/AsyncCall.h"
#include "mainthread/AsyncCallEngine.h"
#include "qt_test_app.h"

namespace {

using std::chrono::milliseconds;
using VEXLOR::AsyncCallEngine;

// Counts how many payloads are alive, so that a dropped call can be seen to
// free what it carries.
struct Payload {
    explicit Payload(std::atomic<int> &alive) : alive(alive) { alive.fetch_add(1); }
    ~Payload() { alive.fetch_sub(1); }
    std::atomic<int> &alive;
};

struct Delivery {
    std::atomic<int> calls{0};
    std::atomic<int> onMain{0};
    void record()
    {
        calls.fetch_add(1);
        if (guitest::onMainThread())
            onMain.fetch_add(1);
    }
};

void recordDelivery(void *arg) { static_cast<Delivery *>(arg)->record(); }

// A bound call that owns a payload and records its delivery.
std::unique_ptr<VEXLOR::AsyncCallBase> payloadCall(Delivery &delivery, std::atomic<int> &alive)
{
    return VEXLOR::bindCall([&delivery, payload = std::make_unique<Payload>(alive)] { delivery.record(); });
}

class MainThreadTest : public ::testing::Test {
protected:
    void SetUp() override { guitest::ensureQtApplication(); }
    void TearDown() override
    {
        // Leave nothing queued for the next test of the same process.
        guitest::deliverPosted();
    }
};

TEST_F(MainThreadTest, EngineRunsCallsFromOtherThreadsOnTheMainThreadLater)
{
    AsyncCallEngine engine;
    Delivery delivery;
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i)
            engine.async_call(&recordDelivery, &delivery);
    });
    worker.join();
    // Posting returned without running anything.
    EXPECT_EQ(delivery.calls.load(), 0);
    ASSERT_TRUE(guitest::runEventsUntil([&] { return delivery.calls.load() == 5; }));
    EXPECT_EQ(delivery.onMain.load(), 5);
}

TEST_F(MainThreadTest, BoundCallRunsOnceAndIsFreed)
{
    AsyncCallEngine engine;
    Delivery delivery;
    std::atomic<int> alive{0};
    std::thread worker([&] { engine.async_call(payloadCall(delivery, alive)); });
    worker.join();
    EXPECT_EQ(alive.load(), 1);
    ASSERT_TRUE(guitest::runEventsUntil([&] { return delivery.calls.load() == 1; }));
    guitest::runEventsUntil([&] { return alive.load() == 0; }, milliseconds(60000));
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(delivery.onMain.load(), 1);
}

TEST_F(MainThreadTest, CallsOfAnEndedEngineAreDroppedAndFreed)
{
    Delivery delivery;
    std::atomic<int> alive{0};
    {
        AsyncCallEngine engine;
        engine.async_call(payloadCall(delivery, alive));
        engine.async_call(&recordDelivery, &delivery);
    }
    ASSERT_TRUE(guitest::runEventsUntil([&] { return alive.load() == 0; }));
    // Both calls were posted before this marker: served or dropped by now.
    ASSERT_TRUE(guitest::deliverPosted());
    EXPECT_EQ(delivery.calls.load(), 0);
}

TEST_F(MainThreadTest, EndingOneEngineLeavesTheOthersDelivering)
{
    const int before = AsyncCallEngine::liveEngines();
    Delivery fromA, fromB, fromNew;
    std::atomic<int> aliveA{0}, aliveB{0};
    auto a = std::make_unique<AsyncCallEngine>();
    AsyncCallEngine b;
    EXPECT_EQ(AsyncCallEngine::liveEngines(), before + 2);

    a->async_call(payloadCall(fromA, aliveA));
    b.async_call(payloadCall(fromB, aliveB));
    a.reset();  // A is released with a call pending
    EXPECT_EQ(AsyncCallEngine::liveEngines(), before + 1);
    EXPECT_TRUE(AsyncCallEngine::active());
    // B keeps posting after A's end.
    std::thread worker([&] { b.async_call(&recordDelivery, &fromNew); });
    worker.join();

    ASSERT_TRUE(guitest::runEventsUntil([&] { return fromB.calls.load() == 1 && fromNew.calls.load() == 1; }));
    guitest::runEventsUntil([&] { return aliveA.load() == 0 && aliveB.load() == 0; }, milliseconds(60000));
    EXPECT_EQ(fromA.calls.load(), 0);
    EXPECT_EQ(aliveA.load(), 0);
    EXPECT_EQ(aliveB.load(), 0);
    EXPECT_EQ(fromB.onMain.load(), 1);
    EXPECT_EQ(fromNew.onMain.load(), 1);
}

// ------------------------------------------------ through the instance

struct DispatchLog {
    std::vector<void *> data;
    std::vector<void (*)(void *)> functions;
    std::vector<void *> args;
    std::atomic<int> count{0};
};
DispatchLog *dispatchLog = nullptr;

void recordingDispatcher(void *data, void (*fn)(void *), void *arg)
{
    dispatchLog->data.push_back(data);
    dispatchLog->functions.push_back(fn);
    dispatchLog->args.push_back(arg);
    dispatchLog->count.fetch_add(1);
}

class InstanceCallTest : public MainThreadTest {
protected:
    void SetUp() override
    {
        MainThreadTest::SetUp();
        context = vxtoken_getContext();
        instance = std::make_unique<vxtoken_gui_instance>(context);
    }
    void TearDown() override
    {
        instance.reset();
        vxtoken_releaseContext(context);
        dispatchLog = nullptr;
        MainThreadTest::TearDown();
    }

    VXTokenContext context{};
    std::unique_ptr<vxtoken_gui_instance> instance;
};

TEST_F(InstanceCallTest, WithoutDispatcherTheEngineDeliversOnTheMainThread)
{
    Delivery delivery;
    std::thread worker([&] { instance->async_call(&recordDelivery, &delivery); });
    worker.join();
    EXPECT_EQ(delivery.calls.load(), 0);
    ASSERT_TRUE(guitest::runEventsUntil([&] { return delivery.calls.load() == 1; }));
    EXPECT_EQ(delivery.onMain.load(), 1);
}

TEST_F(InstanceCallTest, DispatcherReceivesEveryCallAndTheLibraryNeverRunsIt)
{
    DispatchLog log;
    dispatchLog = &log;
    int hostData = 0;
    instance->asyncCallData = &hostData;
    instance->asyncCall = &recordingDispatcher;

    Delivery delivery;
    std::atomic<int> alive{0};
    std::thread worker([&] {
        instance->async_call(payloadCall(delivery, alive));
        instance->async_call(&recordDelivery, &delivery);
    });
    worker.join();
    // Had the library posted either call to its own engine as well, the
    // main loop would have run it by now.
    ASSERT_TRUE(guitest::deliverPosted());
    ASSERT_EQ(log.count.load(), 2);
    EXPECT_EQ(delivery.calls.load(), 0);
    EXPECT_EQ(log.data[0], &hostData);
    EXPECT_EQ(log.functions[0], &vxtoken_gui_async_call_cb);
    EXPECT_EQ(log.functions[1], &recordDelivery);
    EXPECT_EQ(log.args[1], &delivery);

    // The host runs them on its thread; the trampoline frees the bound object.
    log.functions[0](log.args[0]);
    log.functions[1](log.args[1]);
    EXPECT_EQ(delivery.calls.load(), 2);
    EXPECT_EQ(alive.load(), 0);

    // Clearing the dispatcher switches back to the engine.
    instance->asyncCall = nullptr;
    instance->async_call(&recordDelivery, &delivery);
    ASSERT_TRUE(guitest::runEventsUntil([&] { return delivery.calls.load() == 3; }));
    EXPECT_EQ(log.count.load(), 2);
}

TEST_F(InstanceCallTest, ReleasingOneInstanceDropsOnlyItsPendingCalls)
{
    VXTokenContext otherContext = vxtoken_getContext();
    auto other = std::make_unique<vxtoken_gui_instance>(otherContext);
    Delivery mine, theirs;
    std::atomic<int> aliveMine{0}, aliveTheirs{0};
    std::thread worker([&] {
        instance->async_call(payloadCall(mine, aliveMine));
        other->async_call(payloadCall(theirs, aliveTheirs));
    });
    worker.join();

    auto link = instance->link;  // what a task thread keeps
    instance.reset();
    EXPECT_FALSE(link->alive());
    // A late call through the link of the released instance is dropped too.
    link->async_call(payloadCall(mine, aliveMine));
    other->async_call(&recordDelivery, &theirs);

    ASSERT_TRUE(guitest::runEventsUntil([&] { return theirs.calls.load() == 2; }));
    guitest::runEventsUntil([&] { return aliveMine.load() == 0 && aliveTheirs.load() == 0; });
    EXPECT_EQ(mine.calls.load(), 0);
    EXPECT_EQ(aliveMine.load(), 0);
    EXPECT_EQ(aliveTheirs.load(), 0);
    EXPECT_EQ(theirs.onMain.load(), 2);

    other.reset();
    vxtoken_releaseContext(otherContext);
}

TEST_F(InstanceCallTest, ApplicationNameDefaultsToUnknown)
{
    EXPECT_STREQ(instance->applicationNameText(), "Unknown");
    instance->setApplicationName("Host - Page");
    EXPECT_EQ(instance->applicationNameCopy(), "Host - Page");
    instance->setApplicationName(nullptr);
    EXPECT_STREQ(instance->applicationNameText(), "Unknown");
}

}  // namespace
