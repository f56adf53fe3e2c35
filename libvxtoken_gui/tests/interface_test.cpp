// The exported interface and the event handler: data ids, task starts, the
// instance's last result, and the token library's events answered by the
// dialogs (answered here through the dialog hook) while a task's operation
// runs. The token library's operations are stood in for by a fake that
// raises events through the installed callback as the library does.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialogs/DialogHook.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/DialogTimeouts.h"
#include "dialogs/PluginWindow.h"
#include "events/VXTokenCallback.h"
#include "instance/Instance.h"
#include "qt_test_app.h"
#include "recording_host.h"
#include "tasks/TokenCalls.h"
#include "vxtoken_gui.h"

namespace {

using namespace VEXLOR;
namespace Names = VEXLOR::DialogNames;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kHostName[] = "Halvane Interface Test";
constexpr char kService[] = "Shop of Examples";

// ------------------------------------------------------------ fake library

struct Script {
    // Guards answers, codes, autoConfirm and handedOut, which task threads write and the test
    // thread reads; fakeRun reads events and the result settings without it, so tests set those
    // before starting a task.
    std::mutex lock;
    // Each operation walks the whole list from the start; with an empty list an operation raises
    // nothing and reports 200.
    std::vector<VXTokenEvent_t> events;  // raised by every operation, in order
    // Holds one entry per raised event and keeps growing across operations in the same test. Two
    // operations that each time out leave {-1, -1}.
    std::vector<int> answers;            // the callback's answers
    std::vector<std::string> codes;      // parameter 6 as the callback set it
    std::vector<int> autoConfirm;        // parameter 15 as the callback set it
    // Handed out by address through fakeGetParam, so anything it points to must stay alive while
    // an operation runs.
    VXTokenResult failed{};              // parameter 26 while set
    bool hasFailed = false;
    std::string message = "OK";
    // When set, the result carries no message, ticket or session key: its pointers stay null and
    // its key length stays 0.
    bool nullTexts = false;
    // Holds the message and ticket addresses of every result fakeRun made. Tests compare them with
    // the instance's last result to show that result owns separate buffers.
    std::vector<const void *> handedOut;  // buffers of the results made
    // Atomic because tests read it without taking the lock.
    std::atomic<int> operations{0};
};
// The fake functions are plain function pointers with no user data, so they reach the test's
// Script through this global. SetUp points it at the fixture's Script before installing the fakes,
// and TearDown clears it last. A fake that runs while it is null dereferences null.
Script *script = nullptr;

// Answers two parameters itself and forwards every other id to the real library. This keeps the
// service name fixed for the confirmation text and controls whether a failed result exists.
intptr_t fakeGetParam(VXTokenContext ctx, int id)
{
    if (id == VXTOKEN_PARAM_SERVICE_NAME)
        return reinterpret_cast<intptr_t>(kService);
    // Returns 0 unless the test set hasFailed, so the handler sees either no failed result or the
    // address of script->failed.
    if (id == VXTOKEN_PARAM_FAILED_RESULT)
        return script->hasFailed ? reinterpret_cast<intptr_t>(&script->failed) : 0;
    return vxtoken_getParam(ctx, id);
}

// Records password and auto-confirm values instead of storing them in the context, so tests see
// exactly what the callback set and in what order. Every other id reaches the real context.
int fakeSetParam(VXTokenContext ctx, int id, const void *value)
{
    std::lock_guard<std::mutex> guard(script->lock);
    if (id == VXTOKEN_PARAM_PASSWORD) {
        // The value must be a NUL-terminated string. It is copied into a std::string, so the
        // record does not depend on the caller's buffer.
        script->codes.emplace_back(static_cast<const char *>(value));
        return 0;
    }
    if (id == VXTOKEN_PARAM_AUTO_CONFIRM) {
        // The value must point to an int, and only that int is kept.
        script->autoConfirm.push_back(*static_cast<const int *>(value));
        return 0;
    }
    return vxtoken_setParam(ctx, id, value);
}

// One operation: the user data becomes parameter 1, the scripted events are
// raised through the context's callback, and the answers decide the status
// as the library would (-1 a time-out, 0 declined).
VXTokenResult fakeRun(VXTokenContext ctx, void *userData)
{
    // Stores the task pointer as parameter 1 before any event is raised, so the callback can find
    // the task from the context alone.
    vxtoken_setParam(ctx, VXTOKEN_PARAM_USER_DATA, userData);
    // Reads back the callback the instance installed. If none is installed, every event counts as
    // answered 0.
    auto callback = reinterpret_cast<VXTokenContextCallback>(vxtoken_getParam(ctx, VXTOKEN_PARAM_CALLBACK));
    int status = 200;
    for (VXTokenEvent_t event : script->events) {
        // Every event gets an answer, including notices and unknown ids. So the recorded answers
        // line up one-to-one with the scripted events.
        const int answer = callback != nullptr ? callback(ctx, event) : 0;
        {
            std::lock_guard<std::mutex> guard(script->lock);
            script->answers.push_back(answer);
        }
        // Only the first decisive answer to an interactive event (SELECT_TOKEN through
        // NEW_RECOVERY_PASSWORD) sets the status: -1 gives 605 and 0 gives 603. Any later answer
        // is ignored once the status has left 200. For example, answers {-1, 0} give 605. Events
        // outside the range, such as the shown and hidden notices that the cases answer 0, leave
        // 200 alone.
        if (event >= VXTOKEN_EVENT_SELECT_TOKEN && event <= VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD && status == 200) {
            if (answer == -1)
                status = 605;
            else if (answer == 0)
                status = 603;
        }
    }
    // Zero-initialised, so a result without texts has null pointers and a session key length of 0.
    VXTokenResult r{};
    r.status = status;
    if (!script->nullTexts) {
        // Heap copies, because the result is later released through kCalls' free function, which
        // is the real library's vxtoken_freeResult.
        r.message = strdup(script->message.c_str());
        r.ticket = strdup("NEW-TICKET");
        r.sessionKey = malloc(4);
        memcpy(r.sessionKey, "\x01\x02\x03\x04", 4);
        r.sessionKeyLength = 4;
    }
    // The guard lasts to the end of the function, so the recorded addresses and the operation
    // count change together.
    std::lock_guard<std::mutex> guard(script->lock);
    script->handedOut.push_back(r.message);
    script->handedOut.push_back(r.ticket);
    script->operations.fetch_add(1);
    return r;
}

// Each adapter drops its own arguments and runs the same scripted sequence.
VXTokenResult fakeTransfer(VXTokenContext ctx, const char *, void *userData) { return fakeRun(ctx, userData); }
VXTokenResult fakeOperation(VXTokenContext ctx, const char *, const void *, size_t, void *userData)
{
    return fakeRun(ctx, userData);
}
VXTokenResult fakeUserCommands(VXTokenContext ctx, void *userData) { return fakeRun(ctx, userData); }
VXTokenResult fakeGetUserData(VXTokenContext ctx, const char *, size_t, void **, size_t *)
{
    // These calls take no user-data argument, so parameter 1 is passed back unchanged and
    // fakeRun's store leaves the task pointer as it was.
    return fakeRun(ctx, reinterpret_cast<void *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA)));
}
VXTokenResult fakeSetUserData(VXTokenContext ctx, const char *, size_t, const void *, size_t)
{
    return fakeRun(ctx, reinterpret_cast<void *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA)));
}
// Returns 1 at once without waiting.
int fakeWaitRemoval(VXTokenContext, long) { return 1; }

// Initialised by position, so the order must match TokenCalls' members. Only free-result is the
// real library's; the get and set of parameters go through the fakes, which forward other ids.
const TokenCalls kCalls = {
    &fakeTransfer,    &fakeOperation, &fakeUserCommands,   &fakeGetUserData, &fakeSetUserData,
    &fakeWaitRemoval, &fakeSetParam,  &vxtoken_freeResult, &fakeGetParam,
};

// ------------------------------------------------------------ host side

using namespace guitest;

class GuiInterfaceTest : public ::testing::Test {
protected:
    // The Qt application must exist before an instance or dialog is made, and script is set before
    // setTokenCalls, so no fake ever runs with it null. The previous table is kept so TearDown can
    // restore it.
    void SetUp() override
    {
        guitest::ensureQtApplication();
        QGuiApplication::setApplicationDisplayName(QString::fromLatin1(kHostName));
        script = &fake;
        previous = setTokenCalls(&kCalls);
        instance = vxtoken_gui_create_instance();
        ASSERT_NE(instance, nullptr);
        // Records each dialog under shownLock, because waitShown and shownNames read on the test
        // thread. confirmText, originText and title are overwritten by every dialog, so they
        // describe the most recent one. After recording, the scripted answer for that window name
        // runs outside the lock. A name with no entry leaves the dialog to time out or be aborted.
        setDialogShownHook([this](BaseMacDialog &, PluginWindow &window) {
            const std::string name = window.objectName().toStdString();
            {
                std::lock_guard<std::mutex> guard(shownLock);
                shown.push_back(name);
                shownTexts[name] = DialogDriver::textOf(window, Names::kText).toStdString();
                confirmText = DialogDriver::textOf(window, Names::kConfirmText).toStdString();
                originText = DialogDriver::textOf(window, Names::kOriginText).toStdString();
                title = window.windowTitle().toStdString();
            }
            // answers is read without a lock, so tests fill it before starting a task.
            auto answer = answers.find(name);
            if (answer != answers.end())
                answer->second(window);
        });
    }

    // The instance is released first, so no task still calls the fakes or the hook when they are
    // uninstalled. A test that released the instance itself sets it to null to skip this step.
    void TearDown() override
    {
        if (instance != nullptr) {
            EXPECT_EQ(vxtoken_gui_release_instance(instance), 0);
        }
        setDialogShownHook({});
        setDialogTimeoutScale(1.0);
        // Leave nothing queued for the next test of the same process.
        guitest::deliverPosted();
        setTokenCalls(previous);
        script = nullptr;
    }

    // Waits up to limit (60 s by default) for the host to hold n results.
    bool waitForResults(int n, milliseconds limit = milliseconds(60000)) { return host.waitFor(n, limit); }
    // Every task of the instance has returned and the main loop has served
    // all they posted: a check that nothing more came follows this.
    bool settle() { return guitest::settleTasks(instance->pool); }
    // Runs the event loop while polling, so work queued to the main loop can proceed until n
    // dialogs have been recorded.
    bool waitShown(size_t n)
    {
        return guitest::runEventsUntil([&] {
            std::lock_guard<std::mutex> guard(shownLock);
            return shown.size() >= n;
        });
    }
    // The host's single recorded outcome.
    Outcome only() { return host.only(); }
    std::vector<std::string> shownNames()
    {
        std::lock_guard<std::mutex> guard(shownLock);
        return shown;
    }

    // One Script per test, because gtest builds a new fixture for each test.
    Script fake;
    const TokenCalls *previous = nullptr;
    vxtoken_gui_instance *instance = nullptr;
    Host host;
    // Keyed by window object name; the hook looks each dialog up here.
    std::map<std::string, Answer> answers;
    std::mutex shownLock;
    std::vector<std::string> shown;
    std::map<std::string, std::string> shownTexts;
    std::string confirmText, originText, title;
};

// ------------------------------------------------------------ events

struct EventCase {
    const char *name;
    std::vector<VXTokenEvent_t> events;
    std::map<std::string, Answer> answers;
    // One answer per scripted event, in the order raised.
    std::vector<int> expectedAnswers;
    int status;
    std::vector<std::string> codes;
    // Window names in the order the hook saw them; an empty list means no dialog appeared.
    std::vector<std::string> windows;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const EventCase &c, std::ostream *os) { *os << c.name; }

class EventAnswerTest : public GuiInterfaceTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventAnswerTest, DialogAnswersReachTheLibraryAndTheResultComesOnce)
{
    const EventCase &c = GetParam();
    fake.events = c.events;
    answers = c.answers;
    // Starts the task with the host as the result callback's user data. The 0 return only means
    // the task was started.
    ASSERT_EQ(vxtoken_gui_authenticate(instance, "Shop:p:0001", nullptr, &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(1));
    ASSERT_TRUE(settle());
    const Outcome o = only();
    EXPECT_TRUE(o.onMain);
    EXPECT_EQ(o.status, c.status);
    // On 200 the host expects the ticket as the result text; otherwise it expects the message,
    // which the fake always sets to "OK".
    EXPECT_EQ(o.text, c.status == 200 ? "NEW-TICKET" : "OK");
    std::lock_guard<std::mutex> guard(fake.lock);
    EXPECT_EQ(fake.answers, c.expectedAnswers);
    EXPECT_EQ(fake.codes, c.codes);
    EXPECT_EQ(shownNames(), c.windows);
}

// Each case traces through fakeRun. For example, confirm_cancel answers 0 to CONFIRM_SESSION,
// which gives 603. code_cancel_sets_nothing shows that a cancelled password dialog sets no
// parameter 6. In the last case, the notices are answered 0 without a window and the ids 0 and 10
// are answered -255. None of these is a decisive interactive answer, so the status stays 200.
const EventCase kEventCases[] = {
    {"confirm_ok",
     {VXTOKEN_EVENT_CONFIRM_SESSION},
     {{Names::kConfirmationDialog, ok()}},
     {1},
     200,
     {},
     {Names::kConfirmationDialog}},
    {"confirm_cancel",
     {VXTOKEN_EVENT_CONFIRM_SESSION},
     {{Names::kConfirmationDialog, cancel()}},
     {0},
     603,
     {},
     {Names::kConfirmationDialog}},
    {"code_ok",
     {VXTOKEN_EVENT_ENTER_PASSWORD},
     {{Names::kPasswordDialog, typeCode("abcd1234")}},
     {1},
     200,
     {"abcd1234"},
     {Names::kPasswordDialog}},
    {"code_cancel_sets_nothing",
     {VXTOKEN_EVENT_ENTER_PASSWORD},
     {{Names::kPasswordDialog, cancel()}},
     {0},
     603,
     {},
     {Names::kPasswordDialog}},
    {"recovery_code",
     {VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD},
     {{Names::kPasswordDialog, typeCode("Recover99")}},
     {1},
     200,
     {"Recover99"},
     {Names::kPasswordDialog}},
    {"new_code",
     {VXTOKEN_EVENT_NEW_PASSWORD},
     {{Names::kSetPasswordDialog, typeNewCode("Abcd1234", "Abcd1234")}},
     {1},
     200,
     {"Abcd1234"},
     {Names::kSetPasswordDialog}},
    {"new_recovery_code",
     {VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD},
     {{Names::kSetPasswordDialog, typeNewCode("Zyxw9876", "Zyxw9876")}},
     {1},
     200,
     {"Zyxw9876"},
     {Names::kSetPasswordDialog}},
    {"confirm_then_code",
     {VXTOKEN_EVENT_CONFIRM_SESSION, VXTOKEN_EVENT_ENTER_PASSWORD},
     {{Names::kConfirmationDialog, ok()}, {Names::kPasswordDialog, typeCode("abcd1234")}},
     {1, 1},
     200,
     {"abcd1234"},
     {Names::kConfirmationDialog, Names::kPasswordDialog}},
    {"notices_and_unknown_events_show_nothing",
     {VXTOKEN_EVENT_CONFIRMATION_SHOWN, VXTOKEN_EVENT_CONFIRMATION_HIDDEN, static_cast<VXTokenEvent_t>(0),
      static_cast<VXTokenEvent_t>(10)},
     {},
     {0, 0, -255, -255},
     200,
     {},
     {}},
};

// Names each instance after its case, for example Events/EventAnswerTest.confirm_ok.
INSTANTIATE_TEST_SUITE_P(Events, EventAnswerTest, ::testing::ValuesIn(kEventCases),
                         [](const ::testing::TestParamInfo<EventCase> &info) { return std::string(info.param.name); });

TEST_F(GuiInterfaceTest, UnansweredDialogsTimeOutWithMinusOne)
{
    // 120 s and 300 s become 60 ms and 150 ms.
    setDialogTimeoutScale(0.0005);
    fake.events = {VXTOKEN_EVENT_CONFIRM_SESSION};
    // leave() answers nothing, so the dialog waits out its scaled time-out, the callback returns
    // -1 and fakeRun reports 605.
    answers = {{Names::kConfirmationDialog, leave()}};
    const auto begin = Clock::now();
    ASSERT_EQ(vxtoken_gui_authenticate(instance, "Shop:p:0001", nullptr, &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(1));
    // Well under the unscaled 120 s, which shows the scale reached the dialog.
    EXPECT_LT(Clock::now() - begin, milliseconds(5000));
    EXPECT_EQ(only().status, 605);

    fake.events = {VXTOKEN_EVENT_NEW_PASSWORD};
    answers = {{Names::kSetPasswordDialog, leave()}};
    ASSERT_EQ(vxtoken_gui_do_operation(instance, "setpassword", &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(2));
    std::lock_guard<std::mutex> guard(fake.lock);
    // Both operations' answers accumulate in one vector: one time-out each, and no new password
    // was set.
    EXPECT_EQ(fake.answers, (std::vector<int>{-1, -1}));
    EXPECT_TRUE(fake.codes.empty());
    EXPECT_EQ(host.outcomes.at(1).status, 605);
}

TEST_F(GuiInterfaceTest, ConfirmationNamesTheServiceAndTheRequesterTheHostGave)
{
    // Two confirmations in one operation, both answered OK. The recorded texts are the second
    // dialog's.
    fake.events = {VXTOKEN_EVENT_CONFIRM_SESSION, VXTOKEN_EVENT_CONFIRM_SESSION};
    answers = {{Names::kConfirmationDialog, ok()}};
    ASSERT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_APP_NAME, "Google Chrome - Shop", 0), 0);
    ASSERT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_REQUESTER_ORIGIN, "https://shop.example", 0), 0);
    ASSERT_EQ(vxtoken_gui_authenticate(instance, "Shop:p:0001", nullptr, &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(1));
    // The service name comes from fakeGetParam, not from the host.
    EXPECT_EQ(confirmText, std::string("Allow authentication into:\n") + kService + "?");
    EXPECT_EQ(originText, "Requested by: https://shop.example");
    // The window carries the host application's own name.
    EXPECT_EQ(title, kHostName);

    // Cleared: no requester line.
    ASSERT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_REQUESTER_ORIGIN, nullptr, 0), 0);
    ASSERT_EQ(vxtoken_gui_authenticate(instance, "Shop:p:0001", nullptr, &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(2));
    EXPECT_EQ(originText, "");
}

TEST_F(GuiInterfaceTest, FailedOperationShowsTheErrorWithItsStatusExceptFor200)
{
    fake.events = {VXTOKEN_EVENT_OPERATION_FAILED};
    fake.hasFailed = true;
    // A local buffer is enough because the operation finishes before the test returns;
    // failed.message points into it.
    char message[] = "Failed to connect to Vexlor network";
    fake.failed.status = 503;
    fake.failed.message = message;
    answers = {{Names::kErrorMessageDialog, cancel()}};
    ASSERT_EQ(vxtoken_gui_do_operation(instance, "auth", &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(1));
    // Built as "Error: " + message + " (" + status + ")".
    EXPECT_EQ(shownTexts[Names::kErrorMessageDialog], "Error: Failed to connect to Vexlor network (503)");

    // A failed result with status 200 is answered -255 and shows no window, so the answers are {0
    // from the cancelled dialog, -255}.
    fake.failed.status = 200;
    ASSERT_EQ(vxtoken_gui_do_operation(instance, "auth", &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(2));
    std::lock_guard<std::mutex> guard(fake.lock);
    EXPECT_EQ(fake.answers, (std::vector<int>{0, -255}));
    EXPECT_EQ(shownNames().size(), 1u);
}

TEST(ErrorDialogText, LongMessagesAreCutAtACharacterBoundaryToFitTheBuffer)
{
    // With no message, only the status suffix remains.
    EXPECT_EQ(errorDialogText(nullptr, 500), " (500)");
    // 'é' is two bytes: a cut in its middle backs off to before it.
    std::string message(kErrorTextBufferSize - 7, 'a');
    message += "\xC3\xA9tail";
    const std::string text = errorDialogText(message.c_str(), 503);
    EXPECT_LT(text.size(), kErrorTextBufferSize);
    // The expected text is all the 'a's plus the suffix, and it is shorter than the buffer. So the
    // two-byte character and "tail" are dropped whole rather than split.
    EXPECT_EQ(text, std::string(kErrorTextBufferSize - 7, 'a') + " (503)");
}

TEST_F(GuiInterfaceTest, UserDataThatIsNoTaskIsDeclinedWithoutADialog)
{
    // A host that keeps the context and runs its own operation with user
    // data of its own: the handler must not take that for a task.
    VXTokenContext ctx{};
    // Fetches the instance's own context, whose callback is VXTokenCallback.
    ASSERT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_CONTEXT, &ctx, sizeof ctx), 0);
    long notATask = 42;
    // Parameter 1 now points at a long rather than a task.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_USER_DATA, &notATask), 0);
    EXPECT_EQ(VXTokenCallback(ctx, VXTOKEN_EVENT_SELECT_TOKEN), 0);
    EXPECT_EQ(VXTokenCallback(ctx, VXTOKEN_EVENT_CONFIRM_SESSION), 0);
    EXPECT_EQ(VXTokenCallback(ctx, VXTOKEN_EVENT_ENTER_PASSWORD), 0);
    // Interactive events above were declined with 0; the failure notice gets -255.
    EXPECT_EQ(VXTokenCallback(ctx, VXTOKEN_EVENT_OPERATION_FAILED), -255);
    // Serves anything the handler might have queued, so an empty list really means no dialog.
    ASSERT_TRUE(guitest::deliverPosted());
    EXPECT_TRUE(shownNames().empty());
    // Clears parameter 1, so the context does not keep the address of a local that goes out of
    // scope.
    vxtoken_setParam(ctx, VXTOKEN_PARAM_USER_DATA, nullptr);
}

TEST_F(GuiInterfaceTest, AbortEndsTheWaitingDialogAndEveryLaterOneAndTheResultStillComes)
{
    // The password dialog is left waiting; the confirmation after it must not show at all once the
    // calls are aborted.
    fake.events = {VXTOKEN_EVENT_ENTER_PASSWORD, VXTOKEN_EVENT_CONFIRM_SESSION};
    answers = {{Names::kPasswordDialog, leave()}};
    ASSERT_EQ(vxtoken_gui_authenticate(instance, "Shop:p:0001", nullptr, &onResult, &host), 0);
    // Waits until the dialog is up, so the abort hits a waiting dialog.
    ASSERT_TRUE(waitShown(1));
    const auto begin = Clock::now();
    vxtoken_gui_abort_all_calls(instance);
    // Abort must return within 2 s rather than wait for the dialog's own time-out.
    EXPECT_LT(Clock::now() - begin, milliseconds(2000));
    ASSERT_TRUE(waitForResults(1));
    ASSERT_TRUE(settle());
    // The aborted password dialog answers 0, which fakeRun turns into 603.
    EXPECT_EQ(only().status, 603);
    EXPECT_EQ(shownNames(), std::vector<std::string>{Names::kPasswordDialog});
    EXPECT_EQ(newestOpenDialogWindow(), nullptr);
    std::lock_guard<std::mutex> guard(fake.lock);
    // Both events were answered 0, and only one window was recorded, so the confirmation was
    // declined without a dialog.
    EXPECT_EQ(fake.answers, (std::vector<int>{0, 0}));
    EXPECT_TRUE(fake.codes.empty());
}

TEST_F(GuiInterfaceTest, ReleaseWhileADialogWaitsReturnsSoonAndCallsNothing)
{
    fake.events = {VXTOKEN_EVENT_ENTER_PASSWORD};
    answers = {{Names::kPasswordDialog, leave()}};
    ASSERT_EQ(vxtoken_gui_authenticate(instance, "Shop:p:0001", nullptr, &onResult, &host), 0);
    ASSERT_TRUE(waitShown(1));
    ASSERT_EQ(instance->pool.count(), 1u);
    // A weak pointer observes the task's end without keeping it alive.
    const std::weak_ptr<Runnable> task = instance->pool.list().front();
    const auto begin = Clock::now();
    EXPECT_EQ(vxtoken_gui_release_instance(instance), 0);
    // Cleared so TearDown does not release the instance a second time.
    instance = nullptr;
    EXPECT_LT(Clock::now() - begin, milliseconds(2000));
    EXPECT_EQ(fake.operations.load(), 1);
    // The task is gone once its thread has ended; whatever it posted before
    // is served next.
    ASSERT_TRUE(guitest::runEventsUntil([&] { return task.expired(); }));
    ASSERT_TRUE(guitest::deliverPosted());
    // Release ends the task without delivering its result to the host.
    EXPECT_EQ(host.count.load(), 0);
    EXPECT_EQ(newestOpenDialogWindow(), nullptr);
}

// Counts calls to the host's dispatcher and notes whether any call came from the main thread.
struct Dispatcher {
    std::atomic<int> calls{0};
    std::atomic<bool> fromMain{false};
};

// A host's own route to its user-interface thread: queued to the main loop.
void dispatch(void *data, void (*fn)(void *), void *arg)
{
    auto *dispatcher = static_cast<Dispatcher *>(data);
    dispatcher->calls.fetch_add(1);
    if (guitest::onMainThread())
        dispatcher->fromMain = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [fn, arg] { fn(arg); }, Qt::QueuedConnection);
}

TEST_F(GuiInterfaceTest, HostDispatcherCarriesTheDialogsAndTheResult)
{
    Dispatcher dispatcher;
    // The function pointer is passed through set_data as an untyped pointer.
    ASSERT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_ASYNC_CALL, reinterpret_cast<const void *>(&dispatch), 0), 0);
    ASSERT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_ASYNC_CALL_DATA, &dispatcher, 0), 0);
    fake.events = {VXTOKEN_EVENT_CONFIRM_SESSION};
    answers = {{Names::kConfirmationDialog, ok()}};
    ASSERT_EQ(vxtoken_gui_authenticate(instance, "Shop:p:0001", nullptr, &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(1));
    ASSERT_TRUE(settle());
    EXPECT_EQ(only().status, 200);
    // The window's creation and its closing, then the result; all from the
    // task's thread.
    EXPECT_EQ(dispatcher.calls.load(), 3);
    // No dispatch was requested from the main thread.
    EXPECT_FALSE(dispatcher.fromMain.load());
    EXPECT_EQ(newestOpenDialogWindow(), nullptr);
}

// ------------------------------------------------------------ interface

TEST_F(GuiInterfaceTest, LastResultIsACopyThatOutlivesTheCallback)
{
    ASSERT_EQ(vxtoken_gui_authenticate(instance, "Shop:p:0001", nullptr, &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(1));
    ASSERT_TRUE(settle());
    // Read after settle, so the host callback and the freeing of the fake's buffers are done.
    const VXTokenResult *last = vxtoken_gui_return_vxtoken_authentication_result(instance);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->status, 200);
    // The callback's buffers are freed by now; the copy's are its own.
    ASSERT_NE(last->ticket, nullptr);
    ASSERT_NE(last->message, nullptr);
    EXPECT_STREQ(last->ticket, "NEW-TICKET");
    EXPECT_STREQ(last->message, "OK");
    ASSERT_EQ(last->sessionKeyLength, 4u);
    EXPECT_EQ(memcmp(last->sessionKey, "\x01\x02\x03\x04", 4), 0);
    {
        std::lock_guard<std::mutex> guard(fake.lock);
        // None of the fake's buffers is the copy's, so the copy owns its texts.
        for (const void *given : fake.handedOut) {
            EXPECT_NE(given, static_cast<const void *>(last->ticket));
            EXPECT_NE(given, static_cast<const void *>(last->message));
        }
    }

    // The next result replaces it; a result without texts is handed as "".
    fake.nullTexts = true;
    ASSERT_EQ(vxtoken_gui_do_operation(instance, "newkeyset", &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(2));
    // The same pointer is returned, so the newer result replaces the old one in place.
    EXPECT_EQ(last, vxtoken_gui_return_vxtoken_authentication_result(instance));
    EXPECT_EQ(last->message, nullptr);
    EXPECT_EQ(last->ticket, nullptr);
    EXPECT_EQ(last->sessionKey, nullptr);
    std::lock_guard<std::mutex> guard(host.lock);
    // A null ticket and message reach the host callback as an empty string.
    EXPECT_EQ(host.outcomes.at(1).text, "");
}

TEST_F(GuiInterfaceTest, TaskFunctionsWithoutInstanceStartNothing)
{
    void *data = nullptr;
    size_t length = 0;
    // Every task starter returns -1 without an instance. Release returns 0, and the last result is
    // null.
    EXPECT_EQ(vxtoken_gui_authenticate(nullptr, "T", nullptr, &onResult, &host), -1);
    EXPECT_EQ(vxtoken_gui_do_operation(nullptr, "auth", &onResult, &host), -1);
    EXPECT_EQ(vxtoken_gui_do_operation_with_param(nullptr, "auth", "x", 1, &onResult, &host), -1);
    EXPECT_EQ(vxtoken_gui_on_key_removed(nullptr, &onResult, &host), -1);
    EXPECT_EQ(vxtoken_gui_perform_background(nullptr, nullptr, &host), -1);
    EXPECT_EQ(vxtoken_gui_user_commands(nullptr, &onResult, &host), -1);
    EXPECT_EQ(vxtoken_gui_get_user_data(nullptr, "k", 1, &data, &length, &onResult, &host), -1);
    EXPECT_EQ(vxtoken_gui_set_user_data(nullptr, "k", 1, "d", 1, &onResult, &host), -1);
    vxtoken_gui_abort_all_calls(nullptr);
    EXPECT_EQ(vxtoken_gui_release_instance(nullptr), 0);
    EXPECT_EQ(vxtoken_gui_release_instance_no_cancel(nullptr), 0);
    EXPECT_EQ(vxtoken_gui_return_vxtoken_authentication_result(nullptr), nullptr);
    // Serves queued work, so a stray host callback would have been counted.
    ASSERT_TRUE(guitest::deliverPosted());
    EXPECT_EQ(host.count.load(), 0);
    EXPECT_EQ(fake.operations.load(), 0);
}

TEST_F(GuiInterfaceTest, EveryTaskKindReportsOnceOnTheMainThread)
{
    void *data = nullptr;
    size_t length = 0;
    // With no events scripted, each kind of task runs one fake call and should report once.
    ASSERT_EQ(vxtoken_gui_do_operation_with_param(instance, "newkeyset", "\x01\x02", 2, &onResult, &host), 0);
    ASSERT_EQ(vxtoken_gui_user_commands(instance, &onResult, &host), 0);
    ASSERT_EQ(vxtoken_gui_get_user_data(instance, "k", 1, &data, &length, &onResult, &host), 0);
    ASSERT_EQ(vxtoken_gui_set_user_data(instance, "k", 1, "d", 1, &onResult, &host), 0);
    ASSERT_EQ(vxtoken_gui_on_key_removed(instance, &onResult, &host), 0);
    ASSERT_TRUE(waitForResults(5));
    ASSERT_TRUE(settle());
    std::lock_guard<std::mutex> guard(host.lock);
    ASSERT_EQ(host.outcomes.size(), 5u);
    for (const Outcome &o : host.outcomes) {
        EXPECT_TRUE(o.onMain);
        EXPECT_EQ(o.status, 200);
    }
}

// onMain starts true, so a background function that never ran cannot pass the later false check.
// ran is stored last.
struct BackgroundSeen {
    std::atomic<bool> ran{false};
    vxtoken_gui_instance *instance = nullptr;
    void *task = nullptr;
    intptr_t param1 = 0;
    bool onMain = true;
    bool sameContext = false;
};

// Records what the task thread sees. ran is an atomic store made after the other writes, so the
// test can read them once it observes true.
void background(vxtoken_gui_instance *instance, void *task, void *userData)
{
    auto *seen = static_cast<BackgroundSeen *>(userData);
    VXTokenContext ctx{};
    vxtoken_gui_get_data(instance, VXTOKEN_GUI_CONTEXT, &ctx, sizeof ctx);
    seen->instance = instance;
    seen->task = task;
    seen->param1 = vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA);
    seen->onMain = guitest::onMainThread();
    // True when the context read here has non-null data.
    seen->sameContext = ctx.data != nullptr;
    seen->ran.store(true);
}

TEST_F(GuiInterfaceTest, BackgroundFunctionRunsOnTheTaskThreadWithTheTaskAsParameterOne)
{
    BackgroundSeen seen;
    ASSERT_EQ(vxtoken_gui_perform_background(instance, &background, &seen), 0);
    ASSERT_TRUE(guitest::runEventsUntil([&] { return seen.ran.load(); }));
    EXPECT_EQ(seen.instance, instance);
    EXPECT_NE(seen.task, nullptr);
    // Parameter 1 carries the task pointer, as it does for operations.
    EXPECT_EQ(seen.param1, reinterpret_cast<intptr_t>(seen.task));
    EXPECT_FALSE(seen.onMain);
    EXPECT_TRUE(seen.sameContext);
    ASSERT_TRUE(settle());
    // A background function does not report to the host's result callback.
    EXPECT_EQ(host.count.load(), 0);
}

// ------------------------------------------------------------ data ids

TEST_F(GuiInterfaceTest, DataIdsStoreAndReportTheirSettings)
{
    uint64_t word = 77;
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_VERSION, &word, sizeof word), 0);
    // The version id reports 1; setting it is accepted with 0.
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_VERSION, &word, 0), 0);

    int window = 0;
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_PARENT_WINDOW, &window, 0), 0);
    void *pointer = nullptr;
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_PARENT_WINDOW, &pointer, sizeof pointer), 0);
    // The parent window is stored and reported as the same pointer.
    EXPECT_EQ(pointer, &window);

    // Modal: any pointer sets the flag, even one to a zero int; NULL clears.
    const int zero = 0;
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_MODAL, &zero, 0), 0);
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_MODAL, &word, sizeof word), 0);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_MODAL, nullptr, 0), 0);
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_MODAL, &word, sizeof word), 0);
    EXPECT_EQ(word, 0u);

    // Show errors goes to the context as parameter 25.
    const int on = 1;
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_SHOW_ERRORS, &on, 0), 0);
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_SHOW_ERRORS, &word, sizeof word), 0);
    EXPECT_EQ(word, 1u);
    VXTokenContext ctx{};
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_CONTEXT, &ctx, sizeof ctx), 0);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS), 1);
    // The context's callback is the dialogs library's.
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_CALLBACK), reinterpret_cast<intptr_t>(&VXTokenCallback));
    // The context cannot be replaced.
    VXTokenContext other = vxtoken_getContext();
    // Replacing the context is refused with -2, and the old one stays.
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_CONTEXT, &other, sizeof other), -2);
    VXTokenContext again{};
    vxtoken_gui_get_data(instance, VXTOKEN_GUI_CONTEXT, &again, sizeof again);
    EXPECT_EQ(again.data, ctx.data);
    // Releases the extra context this test took.
    vxtoken_releaseContext(other);

    // Application name: copied; NULL gives "Unknown".
    const char *name = nullptr;
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_APP_NAME, &name, sizeof name), 0);
    EXPECT_STREQ(name, "Unknown");
    char given[] = "Google Chrome - Mail";
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_APP_NAME, given, 0), 0);
    // Changing the caller's buffer after the set leaves the stored name unchanged, so the name was
    // copied.
    given[0] = 'X';
    vxtoken_gui_get_data(instance, VXTOKEN_GUI_APP_NAME, &name, sizeof name);
    EXPECT_STREQ(name, "Google Chrome - Mail");
    vxtoken_gui_set_data(instance, VXTOKEN_GUI_APP_NAME, nullptr, 0);
    vxtoken_gui_get_data(instance, VXTOKEN_GUI_APP_NAME, &name, sizeof name);
    EXPECT_STREQ(name, "Unknown");

    // Dispatcher and its data are reported as set.
    auto dispatcher = +[](void *, void (*fn)(void *), void *arg) { fn(arg); };
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_ASYNC_CALL, reinterpret_cast<const void *>(dispatcher), 0), 0);
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_ASYNC_CALL_DATA, &window, 0), 0);
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_ASYNC_CALL, &pointer, sizeof pointer), 0);
    EXPECT_EQ(pointer, reinterpret_cast<void *>(dispatcher));
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_ASYNC_CALL_DATA, &pointer, sizeof pointer), 0);
    EXPECT_EQ(pointer, &window);
    // A null dispatcher is accepted.
    EXPECT_EQ(vxtoken_gui_set_data(instance, VXTOKEN_GUI_ASYNC_CALL, nullptr, 0), 0);

    // Ids outside the table: 0 and nothing written.
    word = 77;
    EXPECT_EQ(vxtoken_gui_get_data(instance, 11, &word, sizeof word), 0);
    EXPECT_EQ(vxtoken_gui_get_data(instance, -1, &word, sizeof word), 0);
    EXPECT_EQ(word, 77u);
    EXPECT_EQ(vxtoken_gui_set_data(instance, 11, &word, 0), 0);
}

TEST_F(GuiInterfaceTest, PolicyIdsAreNotAvailableWithOrWithoutInstance)
{
    uint64_t word = 77;
    for (vxtoken_gui_instance *target : {instance, static_cast<vxtoken_gui_instance *>(nullptr)}) {
        for (int id : {VXTOKEN_GUI_PASS_ENFORCEMENT, VXTOKEN_GUI_PASS_ENFORCEMENT_DEFAULT}) {
            const int value = 1;
            // Both policy ids answer 1 for get and 0 for set, with or without an instance.
            EXPECT_EQ(vxtoken_gui_get_data(target, id, &word, sizeof word), 1);
            EXPECT_EQ(vxtoken_gui_set_data(target, id, &value, sizeof value), 0);
        }
    }
    // Without an instance the other ids do nothing.
    EXPECT_EQ(vxtoken_gui_set_data(nullptr, VXTOKEN_GUI_CONTEXT, &word, 0), -2);
    // Without an instance, get and set return -1, except a context set, which returns -2.
    EXPECT_EQ(vxtoken_gui_get_data(nullptr, VXTOKEN_GUI_VERSION, &word, sizeof word), -1);
    EXPECT_EQ(vxtoken_gui_set_data(nullptr, VXTOKEN_GUI_APP_NAME, "x", 0), -1);
    // No call without an instance wrote into word.
    EXPECT_EQ(word, 77u);
}

TEST(GuiInstance, CreateFromContextTakesItsOwnReference)
{
    guitest::ensureQtApplication();
    EXPECT_EQ(vxtoken_gui_create_instance_from_context(nullptr), nullptr);
    // A null pointer and deadContext both give no instance.
    EXPECT_EQ(vxtoken_gui_create_instance_from_context(&deadContext), nullptr);

    VXTokenContext ctx = vxtoken_getContext();
    ASSERT_NE(ctx.data, nullptr);
    vxtoken_gui_instance *instance = vxtoken_gui_create_instance_from_context(&ctx);
    ASSERT_NE(instance, nullptr);
    // One reference belongs to the host and one to the new instance.
    EXPECT_EQ(*ctx.refCount, 2u);
    VXTokenContext seen{};
    EXPECT_EQ(vxtoken_gui_get_data(instance, VXTOKEN_GUI_CONTEXT, &seen, sizeof seen), 0);
    EXPECT_EQ(seen.data, ctx.data);
    EXPECT_EQ(seen.refCount, ctx.refCount);
    EXPECT_EQ(vxtoken_gui_resync_instance(instance), 0);
    // Releasing without cancel drops only the instance's reference.
    EXPECT_EQ(vxtoken_gui_release_instance_no_cancel(instance), 0);
    // The host's own reference is left; the callback stays registered.
    EXPECT_EQ(*ctx.refCount, 1u);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_CALLBACK), reinterpret_cast<intptr_t>(&VXTokenCallback));
    // Drops the host's own reference, the last one.
    vxtoken_releaseContext(ctx);
}

}  // namespace
