// Contexts: lifecycle and references across threads, invalid handles, the
// context mutex, and every parameter's set and get rule.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <halvane/blocked_thread.h>

#include "ContextCallbacks.h"
#include "ContextData.h"
#include "SRPPassword.h"
#include "TokenHandle.h"
#include "UserConfig.h"
#include "VadiDISession.h"
#include "context_test_support.h"
#include "vxtoken/context.h"
#include "vxtoken/tokeninfo.h"

using ctxtest::FakeToken;
using ctxtest::ScopedTokenMaker;
using ctxtest::TokenTracker;

namespace {

// Loads the counter cell through std::atomic_ref, so the read is atomic with the library's own
// updates. The tests also call it on released handles; that works because the cell outlives the
// context block, as ReleaseDestroysAndDeadContextStaysDead checks.
uint32_t refCountOf(const VXTokenContext &ctx) { return std::atomic_ref<uint32_t>(*ctx.refCount).load(); }

// Callbacks with distinct return values, so a test can tell which one ran and that
// callContextCallback passes its result through.
int answerOne(VXTokenContext, VXTokenEvent_t) { return 1; }

int answerTwo(VXTokenContext, VXTokenEvent_t) { return 2; }

// ---------------------------------------------------------------- lifecycle

TEST(ContextLifecycle, NewContextIsLiveWithOneReference)
{
    VXTokenContext ctx = vxtoken_getContext();
    ASSERT_NE(ctx.data, nullptr);
    ASSERT_NE(ctx.refCount, nullptr);
    // Every live handle carries this marker; the invalid-handle cases below flip single bits of
    // it.
    EXPECT_EQ(ctx.magic, 0xA0DFC11EULL);
    // A fresh context starts with the one reference held by the caller of vxtoken_getContext.
    EXPECT_EQ(refCountOf(ctx), 1u);
    // Defaults visible through the parameters.
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_NO_DEFAULT_TOKEN), 0);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_CALLBACK), 0);
    // These defaults have no parameter to read them by, so they are read straight from the data
    // block.
    EXPECT_EQ(ctx.data->askKeyOnce.load(), 1);
    EXPECT_EQ(ctx.data->autoConfirm.load(), 1);
    EXPECT_EQ(ctx.data->notifyConfirmation.load(), 1);
    // The session is created with the context, while the password factor stays NULL until
    // authFactorsFactory makes one.
    EXPECT_NE(ctx.data->session, nullptr);
    EXPECT_EQ(ctx.data->passwordFactor, nullptr);
    vxtoken_releaseContext(ctx);
}

TEST(ContextLifecycle, ReleaseDestroysAndDeadContextStaysDead)
{
    TokenTracker tracker;
    VXTokenContext ctx = vxtoken_getContext();
    // The context owns this key, so the tracker's destroyed count shows exactly when the data
    // block is torn down.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, new FakeToken(&tracker)), 0);
    ASSERT_EQ(vxtoken_addRef(ctx), 0);
    EXPECT_EQ(refCountOf(ctx), 2u);
    vxtoken_releaseContext(ctx);
    EXPECT_EQ(tracker.destroyed, 0) << "a held context must not be destroyed";
    // This second release drops the count from 1 to 0, which destroys the block and the owned key
    // with it.
    vxtoken_releaseContext(ctx);
    EXPECT_EQ(tracker.destroyed, 1);

    // The counter outlives the block: a second release, and every call on a
    // copy of the handle, sees a dead context (ASan would flag a freed cell).
    vxtoken_releaseContext(ctx);
    // The extra release leaves the counter at 0 rather than wrapping it below zero.
    EXPECT_EQ(refCountOf(ctx), 0u);
    EXPECT_EQ(vxtoken_addRef(ctx), -1);
    EXPECT_EQ(refCountOf(ctx), 0u) << "a count of 0 is never raised again";
    EXPECT_EQ(tracker.destroyed, 1);
}

TEST(ContextLifecycle, CountersAreNeverReusedSoOldHandlesStayDead)
{
    VXTokenContext old = vxtoken_getContext();
    vxtoken_releaseContext(old);
    // The released context's cell is put in the set first, so the library handing it out again
    // would fail the insert below.
    std::set<uint32_t *> cells{old.refCount};
    std::vector<VXTokenContext> live;
    // Odd iterations stay alive and even ones are released at once, so new contexts are made while
    // both live and dead cells exist. Across 3000 contexts no cell may repeat.
    for (int i = 0; i < 3000; ++i) {
        VXTokenContext ctx = vxtoken_getContext();
        EXPECT_TRUE(cells.insert(ctx.refCount).second) << "counter cell handed out twice";
        if (i % 2)
            live.push_back(ctx);
        else
            vxtoken_releaseContext(ctx);
    }
    // The old handle's cell was never reused, so it still reads 0 and every call on it sees a dead
    // context.
    EXPECT_EQ(vxtoken_addRef(old), -1);
    EXPECT_EQ(vxtoken_getParam(old, VXTOKEN_PARAM_SHOW_ERRORS), 0);
    for (const VXTokenContext &ctx : live)
        vxtoken_releaseContext(ctx);
}

// ------------------------------------------------------- invalid handles

struct InvalidCase {
    const char *what;
    std::function<VXTokenContext(const VXTokenContext &live)> make;
};

TEST(ContextInvalid, EveryFunctionRefusesInvalidHandles)
{
    // Every case except deadContext and the released context shares the live context's counter or
    // data. A call that ignored the fault would therefore change the live context visibly.
    std::vector<InvalidCase> cases = {
        {"deadContext", [](const VXTokenContext &) { return deadContext; }},
        {"magic bit 0 flipped",
         [](const VXTokenContext &l) {
             VXTokenContext c = l;
             // Bits 0, 31 and 63 cover both 32-bit halves of the 64-bit marker.
             c.magic ^= 1;
             return c;
         }},
        {"magic bit 31 flipped",
         [](const VXTokenContext &l) {
             VXTokenContext c = l;
             c.magic ^= 1ULL << 31;
             return c;
         }},
        {"magic bit 63 flipped",
         [](const VXTokenContext &l) {
             VXTokenContext c = l;
             c.magic ^= 1ULL << 63;
             return c;
         }},
        {"NULL data on a live counter",
         [](const VXTokenContext &l) {
             VXTokenContext c = l;
             // The counter is still 1 here, so only the NULL data pointer marks the handle as bad.
             c.data = nullptr;
             return c;
         }},
        {"NULL counter",
         [](const VXTokenContext &l) {
             VXTokenContext c = l;
             c.refCount = nullptr;
             return c;
         }},
        {"released context",
         [](const VXTokenContext &) {
             // All fields of this handle are consistent, but its count is already 0.
             VXTokenContext c = vxtoken_getContext();
             vxtoken_releaseContext(c);
             return c;
         }},
    };
    for (const InvalidCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case gets a fresh live context, so one case's leftovers cannot hide another's.
        VXTokenContext live = vxtoken_getContext();
        // The value 7 is distinctive, so any write of 1 through the bad handle would show up
        // below.
        int showErrors = 7;
        ASSERT_EQ(vxtoken_setParam(live, VXTOKEN_PARAM_SHOW_ERRORS, &showErrors), 0);
        VXTokenContext bad = tc.make(live);

        EXPECT_EQ(vxtoken_addRef(bad), -1);
        EXPECT_EQ(vxtoken_lockContext(bad), -1);
        // Unlock returns 0 even on an invalid handle, while lock reports -1.
        EXPECT_EQ(vxtoken_unlockContext(bad), 0);
        EXPECT_EQ(vxtoken_getParam(bad, VXTOKEN_PARAM_SHOW_ERRORS), 0);
        int other = 1;
        EXPECT_EQ(vxtoken_setParam(bad, VXTOKEN_PARAM_SHOW_ERRORS, &other), 0);
        // A live context refuses id 28 with -1 (see ReadOnlyAndUnknownIdsRefuseSet). The invalid
        // handle is rejected before the id is ever looked at.
        EXPECT_EQ(vxtoken_setParam(bad, 28, &other), 0) << "invalid context: 0 even for an unknown id";
        // Nothing is returned here; the CALLBACK check on the live context below shows the
        // callback was not stored.
        vxtoken_setContextCallback(bad, answerOne);
        EXPECT_EQ(vxtoken::callContextCallback(bad, VXTOKEN_EVENT_SELECT_TOKEN), 0);
        EXPECT_EQ(vxtoken::sessionConfirmationCb(bad), 0);
        EXPECT_EQ(vxtoken::srpPasswordCallback(vxtoken::SRP_PASSWORD_ENTER, bad), 0);
        // The factory gives no factor for a bad handle. The live context's passwordFactor, checked
        // below, stays NULL.
        EXPECT_EQ(vxtoken::authFactorsFactory(1, 10, bad), nullptr);
        vxtoken::sessionConfirmationNotifyCb(bad, true);

        // Nothing reached the live context behind the bad value.
        EXPECT_EQ(vxtoken_getParam(live, VXTOKEN_PARAM_SHOW_ERRORS), 7);
        EXPECT_EQ(vxtoken_getParam(live, VXTOKEN_PARAM_CALLBACK), 0);
        EXPECT_EQ(live.data->passwordFactor, nullptr);
        // A count of 1 shows that no call on a bad handle left a reference behind, not even on
        // handles that share the live counter.
        EXPECT_EQ(refCountOf(live), 1u);
        vxtoken_releaseContext(live);
    }
}

TEST(ContextInvalid, ReleaseOfDeadContextDoesNothing)
{
    // deadContext is the library's dead sentinel: a counter cell holding 0, NULL data and the real
    // marker. Releasing it must change none of these.
    vxtoken_releaseContext(deadContext);
    EXPECT_EQ(*deadContext.refCount, 0u);
    EXPECT_EQ(deadContext.data, nullptr);
    EXPECT_EQ(deadContext.magic, VXTOKEN_CONTEXT_MAGIC);
    EXPECT_EQ(vxtoken_addRef(deadContext), -1);
    EXPECT_EQ(*deadContext.refCount, 0u);
}

// Release skips the marker check that addRef and the other calls make. A forged marker still drops
// the shared count.
TEST(ContextInvalid, ReleaseDoesNotCheckTheMarker)
{
    VXTokenContext ctx = vxtoken_getContext();
    // The extra reference keeps the forged release from destroying the block, so the test can
    // observe the count afterwards.
    ASSERT_EQ(vxtoken_addRef(ctx), 0);
    VXTokenContext forged = ctx;
    forged.magic ^= 4;
    vxtoken_releaseContext(forged);
    // The count fell from 2 to 1, so the forged release counted.
    EXPECT_EQ(refCountOf(ctx), 1u);
    vxtoken_releaseContext(ctx);
}

// ------------------------------------------------------------- threads

TEST(ContextThreads, ConcurrentAddRefAndReleaseDestroyOnce)
{
    TokenTracker tracker;
    VXTokenContext ctx = vxtoken_getContext();
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, new FakeToken(&tracker)), 0);

    // With 8 threads of 20000 rounds, many addRef and release pairs interleave on one counter.
    const int threads = 8, rounds = 20000;
    // Each thread takes a reference of its own first and drops it last, so
    // the block must survive until the main thread's release.
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        // The main thread takes each worker's reference before starting it. This means the count
        // can never reach 0 while any worker still runs.
        ASSERT_EQ(vxtoken_addRef(ctx), 0);
        // The handle is copied by value; copies share the same counter cell and data block.
        workers.emplace_back([ctx, &failures] {
            for (int i = 0; i < rounds; ++i) {
                // This addRef must succeed, because the worker already holds its own reference.
                if (vxtoken_addRef(ctx) != 0)
                    ++failures;
                // No session work replaces a key here, so any non-zero count would mean a
                // corrupted read.
                if (vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE_COUNT) != 0)
                    ++failures;
                vxtoken_releaseContext(ctx);
            }
            vxtoken_releaseContext(ctx);
        });
    }
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(failures, 0);
    // Each worker's rounds are balanced and each worker dropped its own reference at the end. That
    // leaves only the main thread's 1.
    EXPECT_EQ(refCountOf(ctx), 1u);
    EXPECT_EQ(tracker.destroyed, 0);
    vxtoken_releaseContext(ctx);
    EXPECT_EQ(tracker.destroyed, 1);
    // Only one key was ever made, and the final release deleted it exactly once.
    EXPECT_EQ(tracker.made, 1);
}

TEST(ContextThreads, CallsRacingTheLastReleaseStaySafe)
{
    // Other threads keep calling on copies of the handle while the last
    // holder releases it: each call either runs on a live block (and the
    // block then dies with that call's release) or sees a dead context.
    for (int iteration = 0; iteration < 200; ++iteration) {
        TokenTracker tracker;
        VXTokenContext ctx = vxtoken_getContext();
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, new FakeToken(&tracker)), 0);
        // The racers spin on this flag, so they start together with the main thread's release
        // instead of finishing before it.
        std::atomic<bool> go{false};
        std::vector<std::thread> racers;
        for (int t = 0; t < 4; ++t) {
            // The racers hold no reference of their own, so their calls race the block's
            // destruction. t offsets each thread's rotation so the four call kinds overlap.
            racers.emplace_back([ctx, t, &go] {
                while (!go.load()) {}
                int flag = 1;
                for (int i = 0; i < 200; ++i) {
                    switch ((t + i) % 4) {
                    case 0:
                        vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_NAME);
                        break;
                    case 1:
                        vxtoken_setParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS, &flag);
                        break;
                    case 2:
                        // Release only after a successful addRef; releasing after a refused one
                        // would drop a reference that was never taken.
                        if (vxtoken_addRef(ctx) == 0)
                            vxtoken_releaseContext(ctx);
                        break;
                    default:
                        // Unlock only when the lock succeeded; a failed lock took no reference to
                        // give back.
                        if (vxtoken_lockContext(ctx) == 0)
                            vxtoken_unlockContext(ctx);
                        break;
                    }
                }
            });
        }
        go = true;
        // This drops the only reference that was held before the racers started.
        vxtoken_releaseContext(ctx);
        for (std::thread &r : racers)
            r.join();
        // Exactly one destruction must happen, whether the main release or a racer's release
        // brought the count to 0.
        EXPECT_EQ(tracker.destroyed, 1);
        EXPECT_EQ(vxtoken_addRef(ctx), -1);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS), 0);
    }
}

// ------------------------------------------------------------- the mutex

TEST(ContextMutex, LockHoldsOffOtherThreadsAndIsRecursive)
{
    VXTokenContext ctx = vxtoken_getContext();
    ASSERT_EQ(vxtoken_lockContext(ctx), 0);
    // The second lock succeeds on the same thread, so the mutex counts nested holds.
    ASSERT_EQ(vxtoken_lockContext(ctx), 0);  // recursive on this thread
    int one = 1;
    // setParam takes the context mutex. It goes through here because this thread already holds it.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS, &one), 0);

    // The writer publishes its own thread id, so waitUntilBlockedOn can check where that thread
    // sleeps.
    std::atomic<pid_t> writerThread{0};
    std::atomic<bool> writerDone{false};
    std::thread writer([ctx, &writerThread, &writerDone] {
        writerThread = halvane::test::currentThread();
        int two = 2;
        vxtoken_setParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS, &two);
        writerDone = true;
    });
    // A thread that does not hold the mutex cannot release it.
    std::thread stranger([ctx] { EXPECT_EQ(vxtoken_unlockContext(ctx), 0); });
    stranger.join();

    // Reading takes no lock.
    std::thread reader([ctx] { EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS), 1); });
    reader.join();

    // The writer has tried to take the mutex and sleeps on it.
    while (writerThread.load() == 0)
        std::this_thread::yield();
    // This passes only if the writer thread is sleeping on this context's lock, not merely running
    // slowly.
    EXPECT_TRUE(halvane::test::waitUntilBlockedOn(writerThread.load(), ctx.data->lock))
        << "setParam ran while another thread held the mutex";
    EXPECT_FALSE(writerDone);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS), 1);

    // Still held once after one unlock: this thread's own write goes through
    // at once and the writer stays out.
    EXPECT_EQ(vxtoken_unlockContext(ctx), 0);
    int three = 3;
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS, &three), 0);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS), 3);
    EXPECT_FALSE(writerDone) << "one unlock released a twice-taken mutex";
    // The second unlock ends this thread's hold, and the blocked writer can then go through.
    EXPECT_EQ(vxtoken_unlockContext(ctx), 0);
    writer.join();
    EXPECT_TRUE(writerDone);
    // The writer's 2 overwrote this thread's 3, so it ran only after the final unlock.
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS), 2) << "the writer's write came last";
    // Each unlock took its lock's reference back. A mutex let go at the first
    // unlock refuses the second, as this thread no longer holds it, and its
    // reference stays behind.
    EXPECT_EQ(refCountOf(ctx), 1u) << "one unlock released a twice-taken mutex";
    vxtoken_releaseContext(ctx);
}

TEST(ContextMutex, LockedContextOutlivesItsLastRelease)
{
    TokenTracker tracker;
    VXTokenContext ctx = vxtoken_getContext();
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, new FakeToken(&tracker)), 0);
    // Holding the lock also holds a reference on the context.
    ASSERT_EQ(vxtoken_lockContext(ctx), 0);
    // The caller's reference is gone, and the lock's reference alone keeps the block alive.
    vxtoken_releaseContext(ctx);
    EXPECT_EQ(tracker.destroyed, 0) << "the mutex was destroyed while held";
    // A thread that does not hold the mutex must neither unlock it nor drop the lock's reference.
    std::thread stranger([ctx] { vxtoken_unlockContext(ctx); });
    stranger.join();
    EXPECT_EQ(tracker.destroyed, 0) << "an unlock by a thread without the mutex dropped the lock's reference";
    // The owner's unlock returns the last reference, so the block and its key are destroyed here.
    EXPECT_EQ(vxtoken_unlockContext(ctx), 0);
    EXPECT_EQ(tracker.destroyed, 1);
    // The context is now dead, so lock refuses it.
    EXPECT_EQ(vxtoken_lockContext(ctx), -1);
}

TEST(ContextMutex, SetContextCallbackStoresTheCallback)
{
    VXTokenContext ctx = vxtoken_getContext();
    vxtoken_setContextCallback(ctx, answerTwo);
    // getParam returns the stored function pointer as an intptr_t.
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_CALLBACK), reinterpret_cast<intptr_t>(answerTwo));
    // callContextCallback returns whatever the stored callback returns, here 2.
    EXPECT_EQ(vxtoken::callContextCallback(ctx, VXTOKEN_EVENT_CONFIRM_SESSION), 2);
    vxtoken_releaseContext(ctx);
}

// ---------------------------------------------------------- parameters

class ContextParams : public ::testing::Test {
protected:
    // Tests that release ctx themselves assign a fresh context to it afterwards, so TearDown
    // always has one to release.
    void SetUp() override { ctx = vxtoken_getContext(); }
    void TearDown() override { vxtoken_releaseContext(ctx); }
    // A reference to the session the context made when it was created.
    vxtoken::VadiDISession &session() { return *ctx.data->session; }
    VXTokenContext ctx;
};

TEST_F(ContextParams, PlainValuesTable)
{
    // The texts are static arrays because the context stores their pointers rather than copies,
    // and the table compares addresses.
    static const char text20[] = "insert", text21[] = "replace", text22[] = "replace2";
    int userData = 0;
    struct Case {
        int id;
        const void *value;
        intptr_t expectedGet;
    };
    int seven = 7, zero = 0, minusThree = -3;
    // NO_DEFAULT_TOKEN appears twice, 7 and then 0, to show a later set overwrites an earlier one.
    const Case cases[] = {
        {VXTOKEN_PARAM_CALLBACK, reinterpret_cast<const void *>(answerOne), reinterpret_cast<intptr_t>(answerOne)},
        {VXTOKEN_PARAM_USER_DATA, &userData, reinterpret_cast<intptr_t>(&userData)},
        {VXTOKEN_PARAM_NO_DEFAULT_TOKEN, &seven, 7},
        {VXTOKEN_PARAM_NO_DEFAULT_TOKEN, &zero, 0},
        {VXTOKEN_PARAM_AUTO_CONFIRM, &zero, 0},  // stored, but get is always 0
        {VXTOKEN_PARAM_INSERT_DIALOG_TEXT, text20, reinterpret_cast<intptr_t>(text20)},
        {VXTOKEN_PARAM_REPLACE_DIALOG_TEXT, text21, reinterpret_cast<intptr_t>(text21)},
        {VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2, text22, reinterpret_cast<intptr_t>(text22)},
        {VXTOKEN_PARAM_SHOW_ERRORS, &minusThree, -3},
        {VXTOKEN_PARAM_HTML_DIAGNOSTICS, &seven, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(vxtoken_setParam(ctx, c.id, c.value), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, c.id), c.expectedGet);
    }
    // The AUTO_CONFIRM get always gives 0, so only the field shows the 0 was actually stored over
    // the default 1.
    EXPECT_EQ(ctx.data->autoConfirm.load(), 0);
    // Borrowed, not copied.
    EXPECT_EQ(reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT)), text20);
}

TEST_F(ContextParams, IntParametersRefuseNullWithoutChange)
{
    int five = 5;
    // The int-valued parameters are each set to 5 first, so a NULL that changed the value would be
    // visible.
    for (int id : {VXTOKEN_PARAM_NO_DEFAULT_TOKEN, VXTOKEN_PARAM_SHOW_ERRORS, VXTOKEN_PARAM_HTML_DIAGNOSTICS}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(vxtoken_setParam(ctx, id, &five), 0);
        EXPECT_EQ(vxtoken_setParam(ctx, id, nullptr), -1);
        EXPECT_EQ(vxtoken_getParam(ctx, id), 5);
    }
    // AUTO_CONFIRM refuses NULL as well. Its field keeps the default 1.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_AUTO_CONFIRM, nullptr), -1);
    EXPECT_EQ(ctx.data->autoConfirm.load(), 1);
}

TEST_F(ContextParams, ReadOnlyAndUnknownIdsRefuseSet)
{
    // Readable state is given non-default values first, so a write that slipped through a refused
    // set would change the snapshot.
    session().setHandler(13);
    session().setTicket("shop:1");
    session().addTokenReplace();
    ctx.data->firstKeyType = 2;
    ctx.data->secondKeyType = 3;
    int junk = 99;
    struct Snapshot {
        intptr_t values[28];
    };
    // The TOKEN id is skipped because reading it hands ownership to the caller (see
    // GetParam5HandsOwnershipToTheCaller). The description id is left out as well.
    auto snapshot = [this] {
        Snapshot s;
        for (int id = 0; id < 28; ++id)
            s.values[id] =
                id == VXTOKEN_PARAM_TOKEN || id == VXTOKEN_PARAM_OPERATION_DESCRIPTION ? 0 : vxtoken_getParam(ctx, id);
        return s;
    };
    Snapshot before = snapshot();
    // The list mixes known ids that cannot be set with unknown ones, including 28, 29, 1000 and -1
    // beyond the 0 to 27 range. Every set must return -1.
    for (int id : {8, 9, 10, 11, 13, 14, 18, 19, 24, 26, 28, 29, 1000, -1}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(vxtoken_setParam(ctx, id, &junk), -1);
    }
    Snapshot after = snapshot();
    for (int id = 0; id < 28; ++id)
        EXPECT_EQ(before.values[id], after.values[id]) << "id " << id;
    // get returns 0 both for the unknown ids and for these known ids in the state built above.
    for (int id : {28, 29, 1000, -1, 2, 3, 4, 6, 7, 15, 16, 17, 23, 24})
        EXPECT_EQ(vxtoken_getParam(ctx, id), 0) << "id " << id;
}

TEST_F(ContextParams, KeyTypeNames)
{
    struct Case {
        const char *name;
        int number;
    };
    // Names match exactly and in lower case only. Changes of case, a trailing space, the empty
    // string and NULL all map to 0.
    const Case cases[] = {
        {"tessivo", 1},         {"service", 2}, {"blank", 3},   {"blanktessivo", 4}, {"blankservice", 5},
        {"blank2ndservice", 6}, {"Tessivo", 0}, {"TESSIVO", 0}, {"tessivo ", 0},     {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        // An unrecognised name is still accepted with 0; it just stores type 0.
        EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME, c.name), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE), c.number);
        EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_SECOND_KEY_TYPE_NAME, c.name), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SECOND_KEY_TYPE), c.number);
    }
    // The two key types are stored apart, so different names give 3 and 2.
    vxtoken_setParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME, "blank");
    vxtoken_setParam(ctx, VXTOKEN_PARAM_SECOND_KEY_TYPE_NAME, "service");
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE), 3);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SECOND_KEY_TYPE), 2);
}

TEST_F(ContextParams, SessionStateParameters)
{
    struct Case {
        long handler;
        const char *name;
    };
    // Handler numbers without a name, such as 10, 17 and 20, read as "unknown".
    const Case names[] = {{0, "unknown"},         {1, "auth"},     {9, "deletecode"}, {10, "unknown"},
                          {15, "changepassword"}, {17, "unknown"}, {20, "unknown"},   {24, "addkeyset"}};
    for (const Case &c : names) {
        session().setHandler(c.handler);
        EXPECT_STREQ(reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_NAME)), c.name)
            << c.handler;
    }

    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_TICKET), 0);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SERVICE_NAME), 0);
    // The service name is the ticket's part before the first colon, with %20 decoded, so
    // "My%20Shop:p:2a" gives "My Shop".
    session().setTicket("My%20Shop:p:2a");
    EXPECT_STREQ(reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_TICKET)), "My%20Shop:p:2a");
    EXPECT_STREQ(reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_SERVICE_NAME)), "My Shop");

    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE), 0);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE_COUNT), 0);
    session().addTokenReplace();
    session().addTokenReplace();
    // After two adds, TOKEN_REPLACE reads 1, while TOKEN_REPLACE_COUNT reads the true count of 2.
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE), 1);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE_COUNT), 2);

    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_FAILED_RESULT), 0);
    int result = 0;
    // The pointer is returned as it is. It is reset afterwards because result is a local.
    ctx.data->failedResult = &result;
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_FAILED_RESULT), reinterpret_cast<intptr_t>(&result));
    ctx.data->failedResult = nullptr;
}

TEST_F(ContextParams, DescriptionIsNullOutsideAnEvent)
{
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_DESCRIPTION), 0);
}

// Parameters 6 and 7: the access code.

TEST_F(ContextParams, PasswordNeedsTheFactor)
{
    // With no password factor yet, the password has nowhere to go and is refused.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, "1234"), -1);
    // The factory records the factor it makes in the context. Later password sets reach this
    // object.
    auto *factor = dynamic_cast<vxtoken::SRPPassword *>(vxtoken::authFactorsFactory(0, 10, ctx));
    ASSERT_NE(factor, nullptr);
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, "1234"), 0);
    EXPECT_STREQ(factor->requestPassword(vxtoken::SRP_PASSWORD_ENTER), "1234");

    std::string longCode(200, 'x');
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, longCode.c_str()), 0);
    // A 200-character code reaches the factor cut down to its first 127 characters.
    EXPECT_EQ(std::string(factor->requestPassword(vxtoken::SRP_PASSWORD_ENTER)), std::string(127, 'x'));

    // NULL is accepted and clears the factor's password.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, nullptr), 0);
    EXPECT_FALSE(factor->hasPassword());
}

TEST_F(ContextParams, StoredPasswordOutsideAnEventIsOnlyStored)
{
    auto *factor = dynamic_cast<vxtoken::SRPPassword *>(vxtoken::authFactorsFactory(0, 10, ctx));
    ASSERT_NE(factor, nullptr);
    char code[] = "2468";
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_STORED_PASSWORD, code), 0);
    memset(code, 'z', 4);  // the context keeps its own copy
    EXPECT_STREQ(ctx.data->storedPassword.get(), "2468");
    // Outside an event the code is only kept in the context, and the factor gets nothing.
    EXPECT_FALSE(factor->hasPassword());
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_STORED_PASSWORD, nullptr), 0);
    EXPECT_FALSE(ctx.data->storedPassword.has());
}

// A context callback takes no extra arguments, so the test passes the code in and the result out
// through these globals.
int g_storedResult;
const char *g_storedCode;

// This sets the stored password from inside the event and returns 1, which callContextCallback
// then hands back.
int storeDuringEvent(VXTokenContext ctx, VXTokenEvent_t)
{
    g_storedResult = vxtoken_setParam(ctx, VXTOKEN_PARAM_STORED_PASSWORD, g_storedCode);
    return 1;
}

TEST_F(ContextParams, StoredPasswordDuringAnEventReachesTheFactor)
{
    vxtoken_setContextCallback(ctx, storeDuringEvent);
    g_storedCode = "1357";
    // No factor yet: the stored copy is kept, the hand-over fails.
    EXPECT_EQ(vxtoken::callContextCallback(ctx, VXTOKEN_EVENT_ENTER_PASSWORD), 1);
    EXPECT_EQ(g_storedResult, -1);
    EXPECT_STREQ(ctx.data->storedPassword.get(), "1357");

    auto *factor = dynamic_cast<vxtoken::SRPPassword *>(vxtoken::authFactorsFactory(0, 10, ctx));
    ASSERT_NE(factor, nullptr);
    g_storedCode = "8642";
    // Now a factor exists, so setting the stored password during the event passes the code on and
    // returns 0.
    EXPECT_EQ(vxtoken::callContextCallback(ctx, VXTOKEN_EVENT_ENTER_PASSWORD), 1);
    EXPECT_EQ(g_storedResult, 0);
    EXPECT_STREQ(factor->requestPassword(vxtoken::SRP_PASSWORD_ENTER), "8642");
}

// Parameters 3, 4, 5 and 23: one owner per key object.

TEST_F(ContextParams, TokenOwnedThroughParam5IsDeletedWithTheContext)
{
    TokenTracker tracker;
    auto *first = new FakeToken(&tracker);
    auto *second = new FakeToken(&tracker);
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, first), 0);
    // Setting the key already held is accepted and must not delete it.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, first), 0);
    EXPECT_EQ(tracker.destroyed, 0) << "setting the same key again must not delete it";
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, second), 0);
    EXPECT_EQ(tracker.destroyed, 1) << "the replaced owned key leaks";
    EXPECT_EQ(ctx.data->token.load(), second);
    EXPECT_EQ(ctx.data->ownsToken.load(), 1);
    // ctx gets a fresh context for TearDown, and releasing the old handle destroys the second
    // owned key.
    VXTokenContext other = ctx;
    ctx = vxtoken_getContext();
    vxtoken_releaseContext(other);
    EXPECT_EQ(tracker.destroyed, 2);
}

TEST_F(ContextParams, GetParam5HandsOwnershipToTheCaller)
{
    TokenTracker tracker;
    auto *key = new FakeToken(&tracker);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, key), 0);
    // Reading TOKEN returns the pointer and clears ownsToken, while the context keeps the key in
    // use.
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN), reinterpret_cast<intptr_t>(key));
    EXPECT_EQ(ctx.data->ownsToken.load(), 0);
    EXPECT_EQ(ctx.data->token.load(), key) << "the context keeps using the key";
    vxtoken_releaseContext(ctx);
    EXPECT_EQ(tracker.destroyed, 0);
    // The caller now owns the key and must delete it; releasing the context did not.
    delete key;
    ctx = vxtoken_getContext();
}

TEST_F(ContextParams, Param5NullDropsAndDeletesAnOwnedKey)
{
    TokenTracker tracker;
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, new FakeToken(&tracker)), 0);
    // NULL clears the key and deletes it, because the context owned it.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, nullptr), 0);
    EXPECT_EQ(ctx.data->token.load(), nullptr);
    EXPECT_EQ(ctx.data->ownsToken.load(), 0);
    EXPECT_EQ(tracker.destroyed, 1);
}

TEST_F(ContextParams, HandleKeysAreBorrowed)
{
    TokenTracker tracker;
    auto handleKey = std::make_unique<FakeToken>(&tracker);
    // The handle only points at the key, and the unique_ptr here is what frees it.
    _TokenHandle handle{handleKey.get()};

    // An owned key replaced by a handle's key is deleted, the handle's is not.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, new FakeToken(&tracker)), 0);
    // Switching to the handle's key deletes the owned key it replaces. The handle's key stays
    // borrowed, so ownsToken is 0.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, &handle), 0);
    EXPECT_EQ(tracker.destroyed, 1);
    EXPECT_EQ(ctx.data->token.load(), handleKey.get());
    EXPECT_EQ(ctx.data->ownsToken.load(), 0);

    // NULL clears the borrowed key without deleting it.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr), 0);
    EXPECT_EQ(ctx.data->token.load(), nullptr);
    EXPECT_EQ(ctx.data->ownsToken.load(), 0);
    EXPECT_EQ(tracker.destroyed, 1);

    // NULL after an owned key deletes it and leaves no owner flag behind.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, new FakeToken(&tracker)), 0);
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr), 0);
    EXPECT_EQ(tracker.destroyed, 2);
    EXPECT_EQ(ctx.data->ownsToken.load(), 0);

    // Handle, then a made key: the borrowed key survives, the new one is owned.
    TokenTracker made;
    // While in scope, the library makes key objects through this lambda, and they are counted by a
    // separate tracker.
    ScopedTokenMaker maker([&made](int) { return new FakeToken(&made); });
    TokenInfo *info = vxtoken_tokenInfoFromString("PCSC:Reader 1");
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, &handle), 0);
    // TOKEN_INFO makes and connects a new key, which the context owns. The borrowed handle key is
    // not deleted.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info), 0);
    EXPECT_EQ(tracker.destroyed, 2);
    EXPECT_EQ(ctx.data->ownsToken.load(), 1);
    EXPECT_NE(ctx.data->token.load(), handleKey.get());
    // The name "Reader 1" after the "PCSC:" prefix is what connect received.
    EXPECT_EQ(static_cast<FakeToken *>(ctx.data->token.load())->connectedTo, "Reader 1");
    vxtoken_freeTokenInfo(info);
    // Releasing deletes the key made from the info; ctx is then replaced for TearDown.
    vxtoken_releaseContext(ctx);
    EXPECT_EQ(made.destroyed, 1);
    ctx = vxtoken_getContext();
}

TEST_F(ContextParams, TokenInfoDropsTheCurrentKeyEvenWhenCreationFails)
{
    TokenTracker tracker;
    int connectResult = 0;
    ScopedTokenMaker maker([&](int kind) -> vxtoken::TokenDevice * {
        if (kind > 1)
            return nullptr;
        auto *key = new FakeToken(&tracker);
        key->connectResult = connectResult;
        return key;
    });
    TokenInfo *info = vxtoken_tokenInfoFromString("IP:10.0.0.5:26003");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info), 0);
    EXPECT_EQ(tracker.made, 1);

    connectResult = -1;  // the key cannot be reached: the new object is deleted
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info), -1);
    EXPECT_EQ(ctx.data->token.load(), nullptr);
    EXPECT_EQ(tracker.made, 2);
    EXPECT_EQ(tracker.destroyed, 2);

    connectResult = 0;
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info), 0);
    // NULL info still drops and deletes the current key, but reports -1.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, nullptr), -1);
    EXPECT_EQ(ctx.data->token.load(), nullptr);
    EXPECT_EQ(tracker.destroyed, 3);

    info->kind = 7;  // no such kind
    // No key object can be made for kind 7, so the set fails.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info), -1);
    info->kind = 1;
    vxtoken_freeTokenInfo(info);
}

TEST_F(ContextParams, CardHandleMakesAnOwnedPcscKey)
{
    TokenTracker tracker;
    std::vector<int> kinds;
    // The maker records which kinds it was asked for, so the test can check that only the PCSC
    // kind was requested.
    ScopedTokenMaker maker([&](int kind) {
        kinds.push_back(kind);
        return new FakeToken(&tracker);
    });
    int hCard = 0x1234;
    // NULL is refused before any key is made.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PCSC_CARD_HANDLE, nullptr), -1);
    EXPECT_EQ(tracker.made, 0);
    // With no key present, a PCSC key is made and the card handle is passed to it through
    // setHCard.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PCSC_CARD_HANDLE, &hCard), 0);
    ASSERT_EQ(kinds, std::vector<int>{VXTOKEN_KIND_PCSC});
    auto *key = static_cast<FakeToken *>(ctx.data->token.load());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->lastHCard, 0x1234);
    EXPECT_TRUE(key->connectedTo.empty()) << "an adopted card is not connected again";
    EXPECT_EQ(ctx.data->ownsToken.load(), 1);

    // An existing key adopts the handle itself; its result is the answer.
    key->hCardResult = -1;
    hCard = 0x99;
    // An existing key takes the new handle itself and no new key is made. Its -1 becomes the
    // result of setParam.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PCSC_CARD_HANDLE, &hCard), -1);
    EXPECT_EQ(key->lastHCard, 0x99);
    EXPECT_EQ(tracker.made, 1);
    vxtoken_releaseContext(ctx);
    EXPECT_EQ(tracker.destroyed, 1);
    ctx = vxtoken_getContext();
}

TEST_F(ContextParams, CardHandleWithoutAPcscKindFails)
{
    int hCard = 1;
    ScopedTokenMaker maker([](int) { return nullptr; });
    // When no key can be made for the PCSC kind, setParam fails and the context stays without a
    // key.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PCSC_CARD_HANDLE, &hCard), -1);
    EXPECT_EQ(ctx.data->token.load(), nullptr);
}

TEST_F(ContextParams, DroppedKeyInUseBySessionLivesUntilTheSessionLetsGo)
{
    TokenTracker tracker;
    auto *key = new FakeToken(&tracker);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, key), 0);
    // The session is made to hold the key as one of its factors.
    session().rememberFactor(1, 1, key);
    // TOKEN_INFO with NULL drops the key and gives -1. Because the session still uses the key, it
    // is handed to the session instead of deleted.
    EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, nullptr), -1);
    EXPECT_EQ(tracker.destroyed, 0) << "deleted while the session still works with it";
    EXPECT_TRUE(session().ownsToken(key));
    session().forgetFactor(1, 1);
    // Only after the session forgets the factor and releases what it adopted is the key deleted.
    session().releaseAdoptedTokens();
    EXPECT_EQ(tracker.destroyed, 1);
}

// Parameter 2: the saved default key.

TEST(ContextDefaultToken, SavesTheTextFormAndActsAsTokenInfo)
{
    // The body runs in a forked child with a fresh HOME, so writing the setting touches only that
    // directory and leaks are checked.
    ctxtest::runWithOwnHome([](const std::string &) {
        TokenTracker tracker;
        ScopedTokenMaker maker([&](int) { return new FakeToken(&tracker); });
        VXTokenContext ctx = vxtoken_getContext();
        TokenInfo *info = vxtoken_tokenInfoFromString("IP:192.168.1.9:26003");
        ASSERT_NE(info, nullptr);
        // DEFAULT_TOKEN saves the info's text form in the settings and, like TOKEN_INFO, makes an
        // owned key.
        EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_DEFAULT_TOKEN, info), 0);
        // getVar returns a malloc'd copy, which the test frees.
        char *saved = vxtoken::UserConfig::getInstance()->getVar("defaultToken", nullptr);
        ASSERT_NE(saved, nullptr);
        EXPECT_STREQ(saved, "IP:192.168.1.9:26003");
        free(saved);
        EXPECT_EQ(ctx.data->ownsToken.load(), 1);
        EXPECT_NE(ctx.data->token.load(), nullptr);

        // NULL saves nothing and leaves no key.
        EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_DEFAULT_TOKEN, nullptr), -1);
        EXPECT_EQ(ctx.data->token.load(), nullptr);
        saved = vxtoken::UserConfig::getInstance()->getVar("defaultToken", nullptr);
        EXPECT_STREQ(saved, "IP:192.168.1.9:26003");
        free(saved);
        vxtoken_freeTokenInfo(info);
        vxtoken_releaseContext(ctx);
        // Every key made in the child was deleted by the end.
        EXPECT_EQ(tracker.destroyed, tracker.made);
    });
}

}  // namespace
