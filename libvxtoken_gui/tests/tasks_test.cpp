// The task classes: the token-library call each makes on its own thread, the
// result its host callback receives on the main thread, the instance's last
// result, stopping, and a task that outlives its instance.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance/Instance.h"
#include "qt_test_app.h"
#include "recording_host.h"
#include "tasks/AuthenticationTask.h"
#include "tasks/BackgroundJsTask.h"
#include "tasks/GetUserDataTask.h"
#include "tasks/OnKeyRemovedTask.h"
#include "tasks/OperationTask.h"
#include "tasks/SetUserDataTask.h"
#include "tasks/TokenCalls.h"
#include "tasks/UserCommandsTask.h"
#include "threads/pthread/Event.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace VEXLOR;

// ------------------------------------------------------------ fake library

char *dup(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

// What the fake token library answers and what it saw. One per test.
struct FakeToken {
    // Guards `calls` and every `seen*` and `removal*` field, which task threads write while the
    // test thread reads them.
    std::mutex lock;
    std::vector<std::string> calls;  // in order, with their arguments
    // Only `status` is read from this. `make()` builds fresh heap copies of the texts for each
    // call, so every result owns its strings and `fakeFree` can release them one result at a time.
    VXTokenResult answer{};          // template: copied (texts duplicated) per call
    std::string answerTicket, answerMessage;
    // These flags separate an absent text from an empty one, so a case can make the fake answer a
    // null ticket or message.
    bool hasTicket = false, hasMessage = false;
    void *seenUserData = nullptr;
    intptr_t seenParam1 = 0;
    // Lets a test check that the call ran on a thread other than the test's own.
    pthread_t seenThread{};
    const void *seenBlob = nullptr;
    std::vector<unsigned char> seenBlobBytes;
    size_t seenBlobLength = 0;
    std::vector<long> removalSteps;
    // `fakeWaitRemoval` takes these from the front. When the list is empty, every further step
    // answers 0.
    std::vector<int> removalAnswers;  // consumed in order; then 0
    ::Event block;                    // operations wait on it when blocking is set
    // `finish` reads this on task threads while the test sets it, hence atomic.
    std::atomic<bool> blocking{false};
    // `make` adds one and `fakeFree` takes one away. `TearDown` expects zero, which shows that
    // each result handed to a task was freed exactly once.
    std::atomic<int> liveResults{0};
    // Counts only the `finish` calls that got past the block.
    std::atomic<int> operationsEnded{0};

    // A null ticket or message leaves its string empty and marks it absent, so `make` hands back
    // null rather than "".
    void setAnswer(int status, const char *ticket, const char *message)
    {
        answer.status = status;
        hasTicket = ticket != nullptr;
        hasMessage = message != nullptr;
        answerTicket = ticket != nullptr ? ticket : "";
        answerMessage = message != nullptr ? message : "";
    }

    // Example: after `setAnswer(605, nullptr, "Timeout")` this returns status 605, a null ticket
    // and a heap copy of "Timeout", and `liveResults` rises by one.
    VXTokenResult make()
    {
        VXTokenResult r{};
        r.status = answer.status;
        r.ticket = hasTicket ? dup(answerTicket.c_str()) : nullptr;
        r.message = hasMessage ? dup(answerMessage.c_str()) : nullptr;
        liveResults.fetch_add(1);
        return r;
    }

    // Each call overwrites the `seen*` values, so a test reads those of the last recorded call.
    // The user-data parameter is read from the context as the call sees it.
    void record(const std::string &call, VXTokenContext ctx, void *userData)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
        seenUserData = userData;
        seenParam1 = vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA);
        seenThread = pthread_self();
    }

    VXTokenResult finish(VXTokenContext ctx)
    {
        // A blocked call stays here until a test or `TearDown` sets `block`. `TearDown` does that
        // first, so no call can stay blocked past the test.
        if (blocking) {
            block.wait(0);  // ignores every stop, like a call that never returns in time
            // The context is still usable however late the call returns.
            vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA);
        }
        // Counted after the wait, so a test can tell that a blocked call really ran to its end.
        operationsEnded.fetch_add(1);
        return make();
    }

    // Returns a copy taken under the lock, so the caller can iterate while task threads keep
    // appending.
    std::vector<std::string> callList()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// The fake functions are plain function pointers with no state argument, so they reach the current
// test's `FakeToken` through this pointer. `SetUp` sets it and `TearDown` clears it.
FakeToken *fake = nullptr;

VXTokenResult fakeTransfer(VXTokenContext ctx, const char *ticket, void *userData)
{
    // A null ticket is logged as "(null)", so a test can still tell that the call happened.
    fake->record(std::string("transferTicket:") + (ticket ? ticket : "(null)"), ctx, userData);
    return fake->finish(ctx);
}

// The blob's bytes are copied while the call runs, so a test can compare them with what the caller
// passed even after the caller has wiped its buffer. A null `param` leaves `seenBlobBytes`
// untouched.
VXTokenResult fakeOperation(VXTokenContext ctx, const char *name, const void *param, size_t length, void *userData)
{
    fake->record(std::string("operation:") + (name ? name : "(null)"), ctx, userData);
    {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->seenBlob = param;
        fake->seenBlobLength = length;
        if (param != nullptr)
            fake->seenBlobBytes.assign(static_cast<const unsigned char *>(param),
                                       static_cast<const unsigned char *>(param) + length);
    }
    return fake->finish(ctx);
}

VXTokenResult fakeUserCommands(VXTokenContext ctx, void *userData)
{
    fake->record("userCommands", ctx, userData);
    return fake->finish(ctx);
}

// The key is built from `keyLength`, not from a terminator: "record-key" with length 6 logs
// "getUserData:record". The user data is logged as null because this call has none.
VXTokenResult fakeGetUserData(VXTokenContext ctx, const char *key, size_t keyLength, void **data, size_t *length)
{
    fake->record("getUserData:" + std::string(key, keyLength), ctx, nullptr);
    // Writes "abc" and sets `*length` to 3 only when the caller gave a buffer of at least 3 bytes.
    // Otherwise buffer and length are left as they were.
    if (data != nullptr && *data != nullptr && length != nullptr && *length >= 3) {
        memcpy(*data, "abc", 3);
        *length = 3;
    }
    return fake->finish(ctx);
}

// Both strings are built from their lengths, so neither needs a terminator. Key "record-key" with
// length 6 and "payload" with length 7 log "setUserData:record=payload".
VXTokenResult fakeSetUserData(VXTokenContext ctx, const char *key, size_t keyLength, const void *data, size_t length)
{
    fake->record("setUserData:" + std::string(key, keyLength) + "=" +
                     std::string(static_cast<const char *>(data), length),
                 ctx, nullptr);
    return fake->finish(ctx);
}

// Records the wait asked for at each step and answers the next queued value. A nonzero answer
// returns at once. With the queue {0, 0, 1} there are three steps, two 20 ms sleeps, and then 1.
int fakeWaitRemoval(VXTokenContext, long ms)
{
    int answer = 0;
    {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->removalSteps.push_back(ms);
        if (!fake->removalAnswers.empty()) {
            answer = fake->removalAnswers.front();
            fake->removalAnswers.erase(fake->removalAnswers.begin());
        }
    }
    if (answer == 0)
        std::this_thread::sleep_for(milliseconds(20));  // stands for the 2500 ms step
    return answer;
}

// Logs only the key-type-name parameter, which lets a test see that it is set before the transfer.
// Every value is still passed on to the real `vxtoken_setParam`, so the context holds it.
int recordingSetParam(VXTokenContext ctx, int id, const void *value)
{
    if (id == VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME) {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->calls.push_back(std::string("setParam16:") + static_cast<const char *>(value));
    }
    return vxtoken_setParam(ctx, id, value);
}

// `make` zero-initialises the result, so `sessionKey` is null here and `free` does nothing with
// it.
void fakeFree(VXTokenResult result)
{
    free(result.ticket);
    free(result.message);
    free(result.sessionKey);
    fake->liveResults.fetch_sub(1);
}

// Task threads are detached; a test that ended while one still ran its last
// steps (the task's destructor drops the context's last reference) would free
// what that thread still reads. Every thread the library starts here is
// counted until its start routine has returned, and each test waits for none.
std::atomic<int> threadsRunning{0};

// Heap block that carries the real routine and its argument to `countedRoutine` as the new
// thread's single argument.
struct CountedStart {
    void *(*routine)(void *);
    void *arg;
};

// The block is freed before the counter drops, so the count reaches zero only once the thread has
// nothing left to do but return.
void *countedRoutine(void *arg)
{
    std::unique_ptr<CountedStart> start(static_cast<CountedStart *>(arg));
    void *result = start->routine(start->arg);
    start.reset();
    threadsRunning.fetch_sub(1);
    return result;
}

// The count rises before the thread exists, so it cannot read zero while the thread lives. On
// success the thread owns the block. On failure the `unique_ptr` frees it and the increment is
// undone.
int countedCreate(pthread_t *id, const pthread_attr_t *attr, void *(*routine)(void *), void *arg)
{
    auto start = std::make_unique<CountedStart>(CountedStart{routine, arg});
    threadsRunning.fetch_add(1);
    const int ret = pthread_create(id, attr, &countedRoutine, start.get());
    if (ret == 0)
        start.release();
    else
        threadsRunning.fetch_sub(1);
    return ret;
}

// Aggregate initialisation, so the entries must follow the order of `TokenCalls`' fields. The last
// entry is the real `vxtoken_getParam`, so values set through `recordingSetParam` read back.
const TokenCalls kFakeCalls = {
    &fakeTransfer,    &fakeOperation,     &fakeUserCommands, &fakeGetUserData,  &fakeSetUserData,
    &fakeWaitRemoval, &recordingSetParam, &fakeFree,         &vxtoken_getParam,
};

// ------------------------------------------------------------ host side

using guitest::Host;
using guitest::onResult;
using guitest::Outcome;

class TaskTest : public ::testing::Test {
protected:
    // `fake` is set before the fake table goes in, so no fake function can run while `fake` is
    // null. The counting creator is in place before any task starts, and each test gets a fresh
    // context and instance.
    void SetUp() override
    {
        guitest::ensureQtApplication();
        fake = &token;
        previous = setTokenCalls(&kFakeCalls);
        previousCreator = Runnable::setThreadCreator(&countedCreate);
        context = vxtoken_getContext();
        instance = std::make_unique<vxtoken_gui_instance>(context);
    }

    // `block` is released first so blocked calls can return. Then the instance and context go
    // away. Then the fixture waits up to 60 s for every result to be freed and every counted
    // thread to return. Only after that are creator, table and `fake` restored, because threads
    // still running go on using them.
    void TearDown() override
    {
        token.block.set(1);
        instance.reset();
        vxtoken_releaseContext(context);
        guitest::runEventsUntil([&] { return token.liveResults.load() == 0; }, milliseconds(60000));
        EXPECT_EQ(token.liveResults.load(), 0) << "a result was not freed";
        EXPECT_TRUE(guitest::runEventsUntil([] { return threadsRunning.load() == 0; }, milliseconds(60000)))
            << "a task thread still runs";
        Runnable::setThreadCreator(previousCreator);
        setTokenCalls(previous);
        fake = nullptr;
    }

    // Returns the pool's answer: the tests expect 0 on success and the creator's error, such as
    // EAGAIN, on failure.
    int start(std::shared_ptr<BkgTask> task) { return instance->pool.start(std::move(task)); }

    // The host's count is cumulative, so a second task in the same test waits for 2.
    bool waitForCallbacks(int n, milliseconds limit = milliseconds(60000)) { return host.waitFor(n, limit); }

    // Waits for a task's thread to end while the main loop does not run.
    static bool finishesWithoutTheMainLoop(BkgTask &task)
    {
        // Polls by sleeping, without running events, so posted results stay undelivered. Returns
        // false if the task has not finished after 60 s.
        const auto deadline = Clock::now() + milliseconds(60000);
        while (!task.isFinished() && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        return task.isFinished();
    }
    Outcome only() { return host.only(); }

    FakeToken token;
    Host host;
    const TokenCalls *previous = nullptr;
    Runnable::ThreadCreator previousCreator = nullptr;
    // Released by `TearDown`. A test that releases it itself stores `deadContext` in its place.
    VXTokenContext context{};
    std::unique_ptr<vxtoken_gui_instance> instance;
};

// ------------------------------------------------------------ results

struct ResultCase {
    const char *name;
    int status;
    const char *ticket;
    const char *message;
    // For a status of 603 the ticket is not reported, only the message. For 200 the ticket is.
    const char *authText;  // what an authentication's callback receives
    const char *opText;    // what an operation's callback receives
};

// Lets gtest print a case by its name alone.
void PrintTo(const ResultCase &c, std::ostream *os) { *os << c.name; }

class ResultTextTest : public TaskTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultTextTest, CallbackGetsTheTicketOrTheMessageOnTheMainThread)
{
    const ResultCase &c = GetParam();
    token.setAnswer(c.status, c.ticket, c.message);

    // A null key type, so the fake logs no parameter call before the transfer.
    auto auth1 = std::make_shared<AuthenticationTask>(instance.get(), "T-1", nullptr, &onResult, &host);
    ASSERT_EQ(start(auth1), 0);
    // Delivered only once the main loop runs, never from the task's thread:
    // the task has ended (its result is posted) and nothing was called yet.
    ASSERT_TRUE(finishesWithoutTheMainLoop(*auth1));
    // No callback yet although the task has finished: delivery waits for the main loop.
    EXPECT_EQ(host.count.load(), 0);
    ASSERT_TRUE(waitForCallbacks(1));
    Outcome auth = only();
    EXPECT_EQ(auth.status, c.status);
    EXPECT_EQ(auth.text, c.authText);
    EXPECT_TRUE(auth.onMain);
    // An authentication leaves its status as the instance's last result.
    EXPECT_EQ(instance->lastResult.status, c.status);

    // Clears the record so that `only()` and `waitForCallbacks(1)` apply to the operation alone.
    host.outcomes.clear();
    host.count = 0;
    ASSERT_EQ(start(std::make_shared<OperationTask>(instance.get(), "newkeyset", nullptr, 0, &onResult, &host)), 0);
    ASSERT_TRUE(waitForCallbacks(1));
    Outcome op = only();
    EXPECT_EQ(op.status, c.status);
    EXPECT_EQ(op.text, c.opText);
    EXPECT_TRUE(op.onMain);
    EXPECT_EQ(instance->lastResult.status, c.status);
}

// The cases show that a 200 authentication reports its ticket while the operation reports its
// message, that 603 and 605 report the message, and that null texts reach the callback as "".
INSTANTIATE_TEST_SUITE_P(Statuses, ResultTextTest,
                         ::testing::Values(ResultCase{"ok", 200, "NEW-TICKET", "ok", "NEW-TICKET", "ok"},
                                           ResultCase{"declined", 603, "T-1", "Authentication cancelled by user",
                                                      "Authentication cancelled by user",
                                                      "Authentication cancelled by user"},
                                           ResultCase{"timeout", 605, nullptr, "Timeout", "Timeout", "Timeout"},
                                           ResultCase{"no_texts", 200, nullptr, nullptr, "", ""}),
                         [](const ::testing::TestParamInfo<ResultCase> &info) { return std::string(info.param.name); });

TEST_F(TaskTest, AuthenticationSetsTheKeyTypeBeforeTheTransfer)
{
    token.setAnswer(200, "X", "ok");
    ASSERT_EQ(start(std::make_shared<AuthenticationTask>(instance.get(), "TICKET", "TypeA", &onResult, &host)), 0);
    ASSERT_TRUE(waitForCallbacks(1));
    std::vector<std::string> calls = token.callList();
    // Exactly two calls, in that order: the key type is set before the ticket goes out.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "setParam16:TypeA");
    EXPECT_EQ(calls[1], "transferTicket:TICKET");

    // Without a key type nothing is set.
    token.calls.clear();
    ASSERT_EQ(start(std::make_shared<AuthenticationTask>(instance.get(), "T2", nullptr, &onResult, &host)), 0);
    ASSERT_TRUE(waitForCallbacks(2));
    EXPECT_EQ(token.callList(), std::vector<std::string>{"transferTicket:T2"});
}

TEST_F(TaskTest, OperationRunsOnItsOwnThreadWithTheTaskAsUserDataAndACopiedBlob)
{
    token.setAnswer(200, nullptr, "done");
    std::vector<unsigned char> blob = {1, 2, 3, 4, 5};
    auto task =
        std::make_shared<OperationTask>(instance.get(), "setuprecovery", blob.data(), blob.size(), &onResult, &host);
    // Taken before `start`, so it can be compared with what the fake received on the task's
    // thread.
    void *expected = task->userData();
    std::fill(blob.begin(), blob.end(), 0);  // the caller may reuse its buffer at once
    ASSERT_EQ(start(task), 0);
    ASSERT_TRUE(waitForCallbacks(1));
    EXPECT_EQ(token.callList(), std::vector<std::string>{"operation:setuprecovery"});
    EXPECT_EQ(token.seenUserData, expected);
    // `fromUserData` maps the pointer the library received back to the task object.
    EXPECT_EQ(BkgTask::fromUserData(token.seenUserData), task.get());
    EXPECT_FALSE(pthread_equal(token.seenThread, pthread_self()));
    // The bytes match the original although the caller zeroed its buffer, so the task copied the
    // blob when it was built.
    EXPECT_EQ(token.seenBlobBytes, (std::vector<unsigned char>{1, 2, 3, 4, 5}));
    EXPECT_EQ(token.seenBlobLength, 5u);
}

TEST_F(TaskTest, OperationWithoutParameterPassesNoBlob)
{
    token.setAnswer(200, nullptr, "done");
    // A length of 99 with a null parameter reaches the fake as 0: without a blob, no length is
    // passed.
    ASSERT_EQ(start(std::make_shared<OperationTask>(instance.get(), "newuser", nullptr, 99, &onResult, &host)), 0);
    ASSERT_TRUE(waitForCallbacks(1));
    EXPECT_EQ(token.seenBlob, nullptr);
    EXPECT_EQ(token.seenBlobLength, 0u);
}

TEST_F(TaskTest, UserCommandsSetsTheTaskAsParameterOneAndKeepsTheResult)
{
    token.setAnswer(200, nullptr, "User command: ok");
    auto task = std::make_shared<UserCommandsTask>(instance.get(), &onResult, &host);
    ASSERT_EQ(start(task), 0);
    ASSERT_TRUE(waitForCallbacks(1));
    EXPECT_EQ(token.callList(), std::vector<std::string>{"userCommands"});
    // The context's user-data parameter holds the task's user-data pointer as an integer, the same
    // pointer the call receives.
    EXPECT_EQ(token.seenParam1, reinterpret_cast<intptr_t>(task->userData()));
    EXPECT_EQ(token.seenUserData, task->userData());
    EXPECT_EQ(only().text, "");  // 200 without a ticket
    EXPECT_EQ(instance->lastResult.status, 200);
}

TEST_F(TaskTest, UserDataTasksUseTheCallersBuffersAndLeaveTheLastResult)
{
    // A sentinel value that shows the user-data tasks leave the last result alone.
    instance->lastResult.status = 4242;
    token.setAnswer(200, nullptr, nullptr);

    char buffer[8] = {};
    void *data = buffer;
    size_t length = sizeof buffer;
    const char key[] = "record-key";
    // Only the first 6 characters of the key are passed, i.e. "record".
    auto get = std::make_shared<GetUserDataTask>(instance.get(), key, 6, &data, &length, &onResult, &host);
    ASSERT_EQ(start(get), 0);
    ASSERT_TRUE(waitForCallbacks(1));
    EXPECT_EQ(token.seenParam1, reinterpret_cast<intptr_t>(get->userData()));
    // The fake wrote into the caller's own buffer and length, so the task passed the caller's
    // pointers through.
    EXPECT_EQ(std::string(buffer, length), "abc");

    token.setAnswer(502, nullptr, "No user session");
    const char record[] = "payload";
    ASSERT_EQ(start(std::make_shared<SetUserDataTask>(instance.get(), key, 6, record, 7, &onResult, &host)), 0);
    ASSERT_TRUE(waitForCallbacks(2));
    EXPECT_EQ(token.callList(), (std::vector<std::string>{"getUserData:record", "setUserData:record=payload"}));
    EXPECT_EQ(host.outcomes[0].status, 200);
    EXPECT_EQ(host.outcomes[0].text, "");
    EXPECT_EQ(host.outcomes[1].status, 502);
    EXPECT_EQ(host.outcomes[1].text, "No user session");
    // Still the sentinel, even after the 502 failure.
    EXPECT_EQ(instance->lastResult.status, 4242);
}

// ------------------------------------------------------------ key removal

struct RemovalCase {
    const char *name;
    // Queued answers for `fakeWaitRemoval`, one per step.
    std::vector<int> answers;
    int status;
};

void PrintTo(const RemovalCase &c, std::ostream *os) { *os << c.name; }

class KeyRemovalTest : public TaskTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(KeyRemovalTest, ReportsRemovalOrFailure)
{
    token.removalAnswers = GetParam().answers;
    ASSERT_EQ(start(std::make_shared<OnKeyRemovedTask>(instance.get(), &onResult, &host)), 0);
    ASSERT_TRUE(waitForCallbacks(1));
    Outcome o = only();
    EXPECT_EQ(o.status, GetParam().status);
    EXPECT_EQ(o.text, "");
    EXPECT_TRUE(o.onMain);
    std::lock_guard<std::mutex> guard(token.lock);
    // One step per queued answer: the watch stops at the first nonzero answer, and every step asks
    // for 2500 ms.
    EXPECT_EQ(token.removalSteps.size(), GetParam().answers.size());
    for (long step : token.removalSteps)
        EXPECT_EQ(step, 2500);
}

// An answer of 1 gives 200. Answers of -1 and 2 give 500. Zeros before them only add steps.
INSTANTIATE_TEST_SUITE_P(
    Answers, KeyRemovalTest,
    ::testing::Values(RemovalCase{"removed_at_once", {1}, 200}, RemovalCase{"removed_after_steps", {0, 0, 1}, 200},
                      RemovalCase{"cannot_watch", {-1}, 500}, RemovalCase{"after_steps_cannot_watch", {0, 2}, 500}),
    [](const ::testing::TestParamInfo<RemovalCase> &info) { return std::string(info.param.name); });

TEST_F(TaskTest, StoppedKeyRemovalWatchStillReports500)
{
    auto task = std::make_shared<OnKeyRemovedTask>(instance.get(), &onResult, &host);
    ASSERT_EQ(start(task), 0);
    // A few steps with the key present.
    ASSERT_TRUE(guitest::runEventsUntil([&] {
        std::lock_guard<std::mutex> guard(token.lock);
        return token.removalSteps.size() >= 3;
    }));
    // The stop ends the watch between two steps: it waits for no removal,
    // nor for the pool's own stop limit.
    const auto begin = Clock::now();
    instance->pool.stopAll();
    // Under 4 s, so the stop did not run into a 2500 ms wait or the pool's limit.
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count(), 4000);
    // Already finished when `stopAll` returns.
    EXPECT_TRUE(task->isFinished());
    ASSERT_TRUE(waitForCallbacks(1));
    Outcome o = only();
    EXPECT_EQ(o.status, 500);
    EXPECT_EQ(o.text, "");
    // Its cancel only sets the flag: the answer event is left alone.
    EXPECT_EQ(task->answerEvent().get(), 0);
}

// ------------------------------------------------------------ background tasks

struct BackgroundRun {
    // The task thread writes these and the test reads them once `isFinished` holds. The two fields
    // polled during the run are atomic.
    std::atomic<int> calls{0};
    vxtoken_gui_instance *instance = nullptr;
    void *task = nullptr;
    intptr_t param1 = 0;
    // Starts true, so a run that never records it cannot pass the off-main-thread check.
    bool onMain = true;
    // Stands for a dialog wait of the task: a first wait ended by the stop,
    // then one more that must end at once.
    bool waitAsADialog = false;
    std::atomic<bool> reachedFirstWait{false};
    // -1 marks a wait that never took place.
    int firstWait = -1, secondWait = -1;
    long long secondWaitMs = -1;
};

// Records what `BackgroundJsTask` passes to the host function and what the context holds for it on
// the task's thread.
void backgroundFunction(vxtoken_gui_instance *instance, void *task, void *userData)
{
    auto *run = static_cast<BackgroundRun *>(userData);
    run->instance = instance;
    run->task = task;
    run->onMain = guitest::onMainThread();
    run->param1 = vxtoken_getParam(instance->context, VXTOKEN_PARAM_USER_DATA);
    if (run->waitAsADialog) {
        ::Event &answer = BkgTask::fromUserData(task)->answerEvent();
        // Clears the event first, so the first wait can end only through the stop.
        answer.set(0);
        run->reachedFirstWait = true;
        run->firstWait = answer.wait(0);
        answer.set(0);  // the next dialog resets it, but the task is cancelled
        const auto begin = Clock::now();
        // Allowed up to 120 s and timed, to show that after the stop it returns at once.
        run->secondWait = answer.wait(120000);
        run->secondWaitMs = std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count();
    }
    run->calls.fetch_add(1);
}

TEST_F(TaskTest, BackgroundTaskRunsTheHostFunctionOnItsThread)
{
    BackgroundRun run;
    auto task = std::make_shared<BackgroundJsTask>(instance.get(), &backgroundFunction, &run);
    ASSERT_EQ(start(task), 0);
    // Runs events while waiting, so any posted callback would be delivered before the count check
    // below.
    ASSERT_TRUE(guitest::runEventsUntil([&] { return task->isFinished(); }));
    EXPECT_EQ(run.calls.load(), 1);
    EXPECT_EQ(run.instance, instance.get());
    EXPECT_EQ(run.task, task->userData());
    EXPECT_EQ(run.param1, reinterpret_cast<intptr_t>(task->userData()));
    EXPECT_FALSE(run.onMain);
    // Flushes whatever is still posted: any host callback would show up in the count.
    ASSERT_TRUE(guitest::deliverPosted());
    EXPECT_EQ(host.count.load(), 0);  // reports by its own means only
}

TEST_F(TaskTest, StopEndsADialogWaitAtOnceAndEveryLaterOne)
{
    BackgroundRun run;
    run.waitAsADialog = true;
    auto task = std::make_shared<BackgroundJsTask>(instance.get(), &backgroundFunction, &run);
    ASSERT_EQ(start(task), 0);
    // The stop comes while the task waits, or just before: either way both
    // waits end at once.
    const auto reachLimit = Clock::now() + milliseconds(60000);
    // Spins without the main loop until the host function has cleared the event and is about to
    // wait.
    while (!run.reachedFirstWait && Clock::now() < reachLimit)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(run.reachedFirstWait);
    const auto begin = Clock::now();
    instance->pool.stopAll();
    // Neither the pool's 5 s stop limit nor the 120 s dialog wait.
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count(), 4000);
    ASSERT_TRUE(task->isFinished());
    EXPECT_EQ(run.firstWait, 0);
    EXPECT_EQ(run.secondWait, 0);
    EXPECT_LT(run.secondWaitMs, 4000);
    // After the stop this task's answer event reads -1, unlike the key-removal watch's, which
    // stays 0.
    EXPECT_EQ(task->answerEvent().get(), -1);
}

// ------------------------------------------------------------ pool and dispatcher

TEST_F(TaskTest, NewTaskSweepsFinishedOnesAndKeepsRunningOnes)
{
    // The first task runs to the end and is finished before the next start.
    token.setAnswer(200, "T", "ok");
    auto first = std::make_shared<AuthenticationTask>(instance.get(), "A", nullptr, &onResult, &host);
    ASSERT_EQ(start(first), 0);
    ASSERT_TRUE(waitForCallbacks(1));
    ASSERT_TRUE(guitest::runEventsUntil([&] { return first->isFinished(); }));

    // From here the third task's transfer blocks in `finish`. The key watch keeps running on its
    // own because every removal step answers 0.
    token.blocking = true;
    auto running = std::make_shared<OnKeyRemovedTask>(instance.get(), &onResult, &host);
    ASSERT_EQ(start(running), 0);
    // Starting the watch swept out the finished first task.
    EXPECT_EQ(instance->pool.count(), 1u);
    auto third = std::make_shared<AuthenticationTask>(instance.get(), "C", nullptr, &onResult, &host);
    ASSERT_EQ(start(third), 0);
    // The third start keeps the still-running watch and appends behind it.
    ASSERT_EQ(instance->pool.count(), 2u);
    EXPECT_EQ(instance->pool.list()[0].get(), running.get());
    EXPECT_EQ(instance->pool.list()[1].get(), third.get());
    // Lets the blocked transfer return before the stop, so the stop waits out no limit.
    token.block.set(1);
    instance->pool.stopAll();
    // Three callbacks in all: the first task's, the stopped watch's and the third task's.
    ASSERT_TRUE(waitForCallbacks(3));
}

TEST_F(TaskTest, FailedThreadCreationStartsNothingAndCallsNothing)
{
    auto task = std::make_shared<AuthenticationTask>(instance.get(), "A", nullptr, &onResult, &host);
    // A creator that starts no thread and reports EAGAIN. The counting creator is put back at
    // once, for `TearDown` to restore.
    const auto previousCreator = Runnable::setThreadCreator(
        [](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; });
    const int ret = start(task);
    Runnable::setThreadCreator(previousCreator);
    EXPECT_EQ(ret, EAGAIN);
    // A task whose thread could not start is not kept in the pool.
    EXPECT_EQ(instance->pool.count(), 0u);
    ASSERT_TRUE(guitest::deliverPosted());
    EXPECT_EQ(host.count.load(), 0);
    EXPECT_TRUE(token.callList().empty());
}

// Records each (function, argument) pair handed to the host instead of running it.
struct Dispatched {
    std::mutex lock;
    std::vector<std::pair<void (*)(void *), void *>> calls;
};

// Matches the instance's `asyncCall` signature, with `data` being `asyncCallData`.
void queueingDispatcher(void *data, void (*fn)(void *), void *arg)
{
    auto *d = static_cast<Dispatched *>(data);
    std::lock_guard<std::mutex> guard(d->lock);
    d->calls.emplace_back(fn, arg);
}

TEST_F(TaskTest, ResultGoesThroughTheHostDispatcherWhenOneIsSet)
{
    Dispatched dispatched;
    instance->asyncCallData = &dispatched;
    instance->asyncCall = &queueingDispatcher;
    token.setAnswer(200, "NEW", "ok");
    ASSERT_EQ(start(std::make_shared<AuthenticationTask>(instance.get(), "A", nullptr, &onResult, &host)), 0);
    // Runs events while waiting, so the result could have been delivered directly if the library
    // did that.
    ASSERT_TRUE(guitest::runEventsUntil([&] {
        std::lock_guard<std::mutex> guard(dispatched.lock);
        return dispatched.calls.size() == 1;
    }));
    ASSERT_TRUE(guitest::deliverPosted());
    EXPECT_EQ(host.count.load(), 0);  // the library does not run it itself
    // The library hands over `vxtoken_gui_async_call_cb`, and running it delivers the result.
    EXPECT_EQ(dispatched.calls[0].first, &vxtoken_gui_async_call_cb);
    dispatched.calls[0].first(dispatched.calls[0].second);  // the host's UI thread
    ASSERT_EQ(host.count.load(), 1);
    EXPECT_EQ(host.outcomes[0].text, "NEW");
}

// ------------------------------------------------------------ release

TEST_F(TaskTest, ReleasedInstanceDropsItsResultsWhileAnotherKeepsItsOwn)
{
    // A second context and instance, separate from the fixture's.
    VXTokenContext otherContext = vxtoken_getContext();
    auto other = std::make_unique<vxtoken_gui_instance>(otherContext);
    Host otherHost;
    token.setAnswer(200, "T", "ok");

    auto mine = std::make_shared<AuthenticationTask>(instance.get(), "A", nullptr, &onResult, &host);
    auto theirs = std::make_shared<AuthenticationTask>(other.get(), "B", nullptr, &onResult, &otherHost);
    ASSERT_EQ(start(mine), 0);
    ASSERT_EQ(other->pool.start(theirs), 0);
    // Both results are posted but not yet served by the main loop.
    while (!mine->isFinished() || !theirs->isFinished())
        std::this_thread::sleep_for(milliseconds(5));
    // Drops the test's own reference, then destroys the instance while its result is still posted.
    mine.reset();
    instance.reset();

    // Only the other instance's result is delivered.
    ASSERT_TRUE(guitest::runEventsUntil([&] { return otherHost.count.load() == 1; }));
    // Flushes anything left: no callback for the released instance means its posted result was
    // dropped.
    ASSERT_TRUE(guitest::deliverPosted());
    EXPECT_EQ(host.count.load(), 0);
    EXPECT_EQ(otherHost.outcomes[0].text, "T");
    EXPECT_TRUE(otherHost.outcomes[0].onMain);

    // The other instance goes on delivering new tasks' results.
    ASSERT_EQ(
        other->pool.start(std::make_shared<OperationTask>(other.get(), "auth", nullptr, 0, &onResult, &otherHost)), 0);
    ASSERT_TRUE(guitest::runEventsUntil([&] { return otherHost.count.load() == 2; }));
    // The fixture only releases its own instance and context, so this test releases the other pair
    // itself.
    other.reset();
    vxtoken_releaseContext(otherContext);
}

TEST_F(TaskTest, TaskThatOutlivesItsInstanceIsFreedByItsThreadAndDeliversNothing)
{
    token.blocking = true;
    token.setAnswer(200, "LATE", "late");
    // A 100 ms stop limit instead of the default, which the next test times.
    instance->pool.setStopTimeout(100);
    auto task = std::make_shared<AuthenticationTask>(instance.get(), "A", nullptr, &onResult, &host);
    // Expires once the last owner lets go, which here is the task's own thread.
    std::weak_ptr<AuthenticationTask> watch = task;
    ASSERT_EQ(start(task), 0);
    task.reset();
    // Waits until the transfer has been called and is blocked.
    ASSERT_TRUE(guitest::runEventsUntil([&] { return !token.callList().empty(); }));

    // The release: stop all, drop the context, delete the tasks, free it.
    const auto begin = Clock::now();
    instance->pool.stopAll();
    instance.reset();
    vxtoken_releaseContext(context);
    context = deadContext;
    // With the 100 ms limit, stopping and destroying the instance together take at least 200 ms.
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count(), 200);
    EXPECT_FALSE(watch.expired());  // its thread still runs and holds it

    token.block.set(1);  // the token-library call returns at last
    ASSERT_TRUE(guitest::runEventsUntil([&] { return watch.expired(); }));
    // The blocked call ended exactly once.
    EXPECT_EQ(token.operationsEnded.load(), 1);
    ASSERT_TRUE(guitest::runEventsUntil([&] { return token.liveResults.load() == 0; }));
    ASSERT_TRUE(guitest::deliverPosted());
    // The late result was freed (`liveResults` reached zero) but never delivered.
    EXPECT_EQ(host.count.load(), 0);
}

TEST_F(TaskTest, InstanceReleaseWaitsFiveSecondsForAStuckTaskByDefault)
{
    token.blocking = true;
    // A blocked operation with no stop limit set, so the pool uses its default.
    token.setAnswer(590, nullptr, "cancelled");
    ASSERT_EQ(start(std::make_shared<OperationTask>(instance.get(), "auth", nullptr, 0, &onResult, &host)), 0);
    ASSERT_TRUE(guitest::runEventsUntil([&] { return !token.callList().empty(); }));
    const auto begin = Clock::now();
    instance->pool.stopAll();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count();
    // At least 5 s: the default limit was waited out in full.
    EXPECT_GE(took, 5000);
    EXPECT_LT(took, 9000);  // the default limit, not a longer one
    token.block.set(1);
    ASSERT_TRUE(waitForCallbacks(1));  // a stopped task still reports
    EXPECT_EQ(only().status, 590);
}

// ------------------------------------------------------------ the real token library

class RealTokenTaskTest : public TaskTest {
protected:
    // After the base installs the fakes, a null table makes the tasks call the real token library.
    void SetUp() override
    {
        TaskTest::SetUp();
        setTokenCalls(nullptr);
    }
    void TearDown() override
    {
        // The instance goes first, so its tasks end while the real library is still in use.
        instance.reset();
        setTokenCalls(&kFakeCalls);  // restored to `previous` by the base
        TaskTest::TearDown();
    }
};

TEST_F(RealTokenTaskTest, UnknownOperationAnswers501)
{
    ASSERT_EQ(start(std::make_shared<OperationTask>(instance.get(), "noSuchOperation", nullptr, 0, &onResult, &host)),
              0);
    // A 20 s limit, because the real library answers here.
    ASSERT_TRUE(waitForCallbacks(1, milliseconds(20000)));
    Outcome o = only();
    EXPECT_EQ(o.status, 501);
    // The real library's own text for an unknown operation name.
    EXPECT_EQ(o.text, "Unknown operation");
    EXPECT_TRUE(o.onMain);
    EXPECT_EQ(instance->lastResult.status, 501);
}

TEST_F(RealTokenTaskTest, UserDataWithoutASessionFails)
{
    instance->lastResult.status = 4242;
    void *data = nullptr;
    size_t length = 0;
    ASSERT_EQ(start(std::make_shared<GetUserDataTask>(instance.get(), "k", 1, &data, &length, &onResult, &host)), 0);
    ASSERT_TRUE(waitForCallbacks(1, milliseconds(20000)));
    Outcome o = only();
    // Any status but 200, since no session exists.
    EXPECT_NE(o.status, 200);
    EXPECT_EQ(instance->lastResult.status, 4242);
    // The caller's data pointer stays null after the failure.
    EXPECT_EQ(data, nullptr);
}

}  // namespace
