// The dialogs library end to end: the real token library, the simulated key
// in a PC/SC reader served by pcscd, and the simulated front end, with the
// dialogs answered through the dialog hook as a user would (off screen).
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qt_test_app.h"
#include "../recording_host.h"
#include "dialogs/DialogHook.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/DialogTimeouts.h"
#include "dialogs/PluginWindow.h"
#include "e2e_rig.h"
#include "instance/Instance.h"
#include "tasks/TokenCalls.h"
#include "vxtoken_gui.h"

namespace {

using namespace VEXLOR;
using namespace std::chrono_literals;
namespace Names = VEXLOR::DialogNames;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kTicket[] = "Shop:p:0000002a";

using namespace guitest;

// One end-to-end session inside the isolated child: the Qt application, a
// dialogs instance, the hook answering dialogs by window name, and the
// result callbacks.
class Session {
public:
    Session()
    {
        guitest::ensureQtApplication();
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Halvane E2E"));
        setDialogShownHook([this](BaseMacDialog &, PluginWindow &window) {
            const std::string name = window.objectName().toStdString();
            Answer answer;
            {
                std::lock_guard<std::mutex> guard(lock);
                shown.push_back(name);
                auto found = answers.find(name);
                if (found != answers.end() && !found->second.empty()) {
                    answer = found->second.front();
                    if (found->second.size() > 1)
                        found->second.erase(found->second.begin());
                }
            }
            if (answer)
                answer(window);
        });
        instance = vxtoken_gui_create_instance();
        EXPECT_NE(instance, nullptr);
    }
    ~Session()
    {
        if (instance != nullptr)
            vxtoken_gui_release_instance(instance);
        setDialogShownHook({});
        // Leave nothing queued for the next session.
        guitest::deliverPosted();
    }

    // The answers for a window, one per showing (the last one repeats).
    void answer(const char *window, std::vector<Answer> list)
    {
        std::lock_guard<std::mutex> guard(lock);
        answers[window] = std::move(list);
    }
    // A user signing in: the confirmation accepted, the key's access code typed.
    void answerSignIn()
    {
        answer(Names::kConfirmationDialog, {ok()});
        answer(Names::kPasswordDialog, {typeCode(guie2e::kCode)});
    }
    std::vector<std::string> windows()
    {
        std::lock_guard<std::mutex> guard(lock);
        return shown;
    }
    bool waitShown(const char *window, milliseconds limit = 60000ms)
    {
        return guitest::runEventsUntil(
            [&] {
                std::lock_guard<std::mutex> guard(lock);
                for (const std::string &name : shown)
                    if (name == window)
                        return true;
                return false;
            },
            limit);
    }
    // Authenticates the ticket and waits for its one result.
    Outcome authenticate(milliseconds limit = 60000ms)
    {
        const int before = host.count.load();
        EXPECT_EQ(vxtoken_gui_authenticate(instance, kTicket, nullptr, &onResult, &host), 0);
        EXPECT_TRUE(waitResults(before + 1, limit));
        EXPECT_TRUE(settle());
        std::lock_guard<std::mutex> guard(host.lock);
        EXPECT_EQ(host.outcomes.size(), static_cast<size_t>(before + 1)) << "one result per task";
        if (host.outcomes.size() <= static_cast<size_t>(before))
            return {-9999, "", false};
        return host.outcomes.back();
    }
    bool waitResults(int n, milliseconds limit = 60000ms) { return host.waitFor(n, limit); }
    // Every task of the instance has returned and the main loop has served
    // all they posted: a check that nothing more came follows this.
    bool settle() { return guitest::settleTasks(instance->pool); }
    // The tasks of the instance, to see them end after a release.
    std::vector<std::weak_ptr<Runnable>> tasks() const
    {
        return {instance->pool.list().begin(), instance->pool.list().end()};
    }
    // Every one of those tasks has ended and what they posted was served.
    static bool ended(const std::vector<std::weak_ptr<Runnable>> &tasks)
    {
        return guitest::runEventsUntil([&] {
                   for (const auto &task : tasks)
                       if (!task.expired())
                           return false;
                   return true;
               }) &&
            guitest::deliverPosted();
    }
    // Starts authenticating the ticket with the confirmation accepted and
    // the code dialog left up, and runs the main loop until that shows.
    ::testing::AssertionResult authenticateUntilTheCodeIsAsked()
    {
        answer(Names::kConfirmationDialog, {ok()});
        answer(Names::kPasswordDialog, {leave()});
        if (vxtoken_gui_authenticate(instance, kTicket, nullptr, &onResult, &host) != 0)
            return ::testing::AssertionFailure() << "the task did not start";
        if (!waitShown(Names::kPasswordDialog))
            return ::testing::AssertionFailure() << "the code was not asked for";
        return ::testing::AssertionSuccess();
    }
    // The first result, once it has come within limit and nothing followed
    // it for a while; nullopt (and a failure) otherwise.
    std::optional<Outcome> onlyResult(milliseconds limit)
    {
        if (!waitResults(1, limit)) {
            ADD_FAILURE() << "no result within " << limit.count() << " ms";
            return std::nullopt;
        }
        if (!settle()) {
            ADD_FAILURE() << "the task did not end";
            return std::nullopt;
        }
        std::lock_guard<std::mutex> guard(host.lock);
        if (host.outcomes.size() != 1u) {
            ADD_FAILURE() << host.outcomes.size() << " results instead of one";
            return std::nullopt;
        }
        return host.outcomes[0];
    }

    vxtoken_gui_instance *instance = nullptr;
    Host host;

private:
    std::mutex lock;
    std::map<std::string, std::vector<Answer>> answers;
    std::vector<std::string> shown;
};

// The peers of a test: whether the key sits in the reader from the start,
// and the front end's settings.
struct RigSetup {
    RigSetup(bool keyInReader = true, std::vector<std::string> knobs = {})
        : keyInReader(keyInReader), knobs(std::move(knobs))
    {}
    bool keyInReader;
    std::vector<std::string> knobs;
};

// Runs body in namespaces of its own once the peers are ready.
void inRig(const RigSetup &setup, const std::function<void(guie2e::Rig &)> &body)
{
    pcsctest::runIsolated([&] {
        guie2e::Rig rig(setup.keyInReader, setup.knobs);
        ASSERT_TRUE(rig.ready(setup.keyInReader)) << rig.logs();
        body(rig);
    });
}

// The same with a session made for the body.
void inSession(const RigSetup &setup, const std::function<void(guie2e::Rig &, Session &)> &body)
{
    inRig(setup, [&](guie2e::Rig &rig) {
        Session session;
        body(rig, session);
    });
}

// ------------------------------------------------------------ signing in

TEST(GuiEndToEnd, KeyAlreadyInTheReaderAsksOnlyConfirmationAndCode)
{
    inSession({}, [](guie2e::Rig &rig, Session &session) {
        session.answerSignIn();
        const Outcome o = session.authenticate();
        EXPECT_EQ(o.status, 200) << o.text << "\n" << rig.logs();
        EXPECT_TRUE(o.onMain);
        // The new ticket the front end wrote to the key.
        EXPECT_EQ(o.text.rfind("Shop:", 0), 0u) << o.text;
        EXPECT_NE(o.text, kTicket);
        EXPECT_EQ(session.windows(), (std::vector<std::string>{Names::kConfirmationDialog, Names::kPasswordDialog}));
        const VXTokenResult *last = vxtoken_gui_return_vxtoken_authentication_result(session.instance);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->status, 200);
        ASSERT_NE(last->ticket, nullptr);
        EXPECT_EQ(o.text, last->ticket);
    });
}

TEST(GuiEndToEnd, KeyInsertedWhileTheInsertDialogShowsIsUsed)
{
    inSession({false}, [](guie2e::Rig &rig, Session &session) {
        std::thread inserter;
        std::atomic<bool> inserted{false};
        session.answer(Names::kInsertTokenDialog, {[&](PluginWindow &) {
                           // The user plugs the key in while the dialog asks for it.
                           inserter = std::thread([&] { inserted = rig.insert(); });
                       }});
        session.answerSignIn();
        const Outcome o = session.authenticate();
        if (inserter.joinable())
            inserter.join();
        EXPECT_TRUE(inserted.load());
        EXPECT_EQ(o.status, 200) << o.text << "\n" << rig.logs();
        EXPECT_EQ(
            session.windows(),
            (std::vector<std::string>{Names::kInsertTokenDialog, Names::kConfirmationDialog, Names::kPasswordDialog}));
        EXPECT_EQ(newestOpenDialogWindow(), nullptr);
    });
}

TEST(GuiEndToEnd, WrongCodeFailsAndTheRightCodeThenSignsIn)
{
    inSession({}, [](guie2e::Rig &rig, Session &session) {
        session.answer(Names::kConfirmationDialog, {ok()});
        session.answer(Names::kPasswordDialog, {typeCode("Wrong0000"), typeCode(guie2e::kCode)});
        std::string errorText;
        session.answer(Names::kErrorMessageDialog, {[&errorText](PluginWindow &w) {
                           errorText = DialogDriver::textOf(w, Names::kText).toStdString();
                           DialogDriver::pressCancel(w);
                       }});
        // Failures are shown as well.
        const int on = 1;
        ASSERT_EQ(vxtoken_gui_set_data(session.instance, VXTOKEN_GUI_SHOW_ERRORS, &on, sizeof on), 0);
        const Outcome wrong = session.authenticate();
        EXPECT_EQ(wrong.status, 402) << wrong.text;
        EXPECT_EQ(wrong.text, "Wrong access code");
        EXPECT_EQ(errorText, "Error: Wrong access code (402)");
        EXPECT_EQ(session.windows().back(), Names::kErrorMessageDialog);
        const Outcome right = session.authenticate();
        EXPECT_EQ(right.status, 200) << right.text << "\n" << rig.logs();
    });
}

// ------------------------------------------------------------ no answer, cancel

struct EndCase {
    const char *name;
    bool keyInReader;
    const char *window;  // the dialog left unanswered or cancelled
    bool cancelIt;       // false: leave it until its time runs out
    int status;
    const char *message;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class GuiEndToEndEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(GuiEndToEndEnds, UnansweredOrCancelledDialogEndsTheOperation)
{
    const EndCase c = GetParam();
    inRig({c.keyInReader}, [&c](guie2e::Rig &rig) {
        // 60 s for a key and 120 s for an answer become 3 s and 6 s: long
        // enough for the answered dialogs on a loaded machine.
        setDialogTimeoutScale(0.05);
        Session session;
        session.answerSignIn();
        session.answer(c.window, {c.cancelIt ? cancel() : leave()});
        const auto begin = Clock::now();
        const Outcome o = session.authenticate(40000ms);
        EXPECT_LT(Clock::now() - begin, 30000ms);
        EXPECT_EQ(o.status, c.status) << o.text << "\n" << rig.logs();
        EXPECT_EQ(o.text, c.message);
        EXPECT_EQ(session.windows().back(), c.window);
        EXPECT_EQ(newestOpenDialogWindow(), nullptr);
    });
}

INSTANTIATE_TEST_SUITE_P(Dialogs, GuiEndToEndEnds,
                         ::testing::Values(EndCase{"no_key_in_time", false, Names::kInsertTokenDialog, false, 605,
                                                   "Timeout occurred while waiting for user action"},
                                           EndCase{"confirmation_unanswered", true, Names::kConfirmationDialog, false,
                                                   605, "Timeout occurred while waiting for user confirmation"},
                                           EndCase{"code_unanswered", true, Names::kPasswordDialog, false, 605,
                                                   "Timeout occurred while entering access code"},
                                           EndCase{"insert_key_cancelled", false, Names::kInsertTokenDialog, true, 603,
                                                   "User has cancelled the operation"},
                                           EndCase{"confirmation_cancelled", true, Names::kConfirmationDialog, true,
                                                   603, "User has cancelled the operation"},
                                           EndCase{"code_cancelled", true, Names::kPasswordDialog, true, 603,
                                                   "User has cancelled the operation"}),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ abort and release

TEST(GuiEndToEnd, AbortWhileTheCodeIsAskedEndsTheTaskWithOneResult)
{
    inSession({}, [](guie2e::Rig &rig, Session &session) {
        ASSERT_TRUE(session.authenticateUntilTheCodeIsAsked()) << rig.logs();
        const auto begin = Clock::now();
        vxtoken_gui_abort_all_calls(session.instance);
        EXPECT_LT(Clock::now() - begin, 5000ms);
        const std::optional<Outcome> o = session.onlyResult(60000ms);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->status, 603);
        EXPECT_TRUE(o->onMain);
        EXPECT_EQ(newestOpenDialogWindow(), nullptr);
    });
}

// What a host's background function saw of its own operation; outlives the
// instance.
struct BackgroundRun {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<int> status{0};
};

void signInInBackground(vxtoken_gui_instance *instance, void *task, void *userData)
{
    auto *run = static_cast<BackgroundRun *>(userData);
    VXTokenContext ctx{};
    vxtoken_gui_get_data(instance, VXTOKEN_GUI_CONTEXT, &ctx, sizeof ctx);
    run->started = true;
    VXTokenResult result = vxtoken_transferTicket(ctx, kTicket, task);
    run->status = result.status;
    vxtoken_freeResult(result);
    run->done = true;
}

TEST(GuiEndToEnd, ReleaseDuringAStalledConversationCancelsItWith590AndCallsNothing)
{
    // The front end holds back its first message for a long time.
    inRig({true, {"fault=stall", "fault-at=1", "stall-ms=60000"}}, [](guie2e::Rig &rig) {
        auto run = std::make_shared<BackgroundRun>();
        {
            Session session;
            session.answerSignIn();
            // A host's own operation in a background task, as the sign-in
            // hosts run theirs.
            ASSERT_EQ(vxtoken_gui_perform_background(session.instance, &signInInBackground, run.get()), 0);
            ASSERT_TRUE(pcsctest::waitFor(
                [&] { return pcsctest::countOf(rig.frontEndLog(), "fault stall in place of message 1") >= 1; }, 60s))
                << rig.logs();
            const auto tasks = session.tasks();
            ASSERT_EQ(tasks.size(), 1u);
            const auto begin = Clock::now();
            EXPECT_EQ(vxtoken_gui_release_instance(session.instance), 0);
            session.instance = nullptr;
            // The task ends well before its stop time-out.
            EXPECT_LT(Clock::now() - begin, 4000ms);
            ASSERT_TRUE(Session::ended(tasks));
            EXPECT_EQ(session.host.count.load(), 0) << "no result after the release";
        }
        ASSERT_TRUE(pcsctest::waitFor([&] { return run->done.load(); }, 60s));
        EXPECT_EQ(run->status.load(), 590);
    });
}

TEST(GuiEndToEnd, ReleaseWhileTheCodeIsAskedReturnsAtOnceWithoutAResult)
{
    inSession({}, [](guie2e::Rig &rig, Session &session) {
        ASSERT_TRUE(session.authenticateUntilTheCodeIsAsked()) << rig.logs();
        const auto tasks = session.tasks();
        ASSERT_EQ(tasks.size(), 1u);
        const auto begin = Clock::now();
        EXPECT_EQ(vxtoken_gui_release_instance(session.instance), 0);
        session.instance = nullptr;
        EXPECT_LT(Clock::now() - begin, 5000ms);
        ASSERT_TRUE(Session::ended(tasks));
        EXPECT_EQ(session.host.count.load(), 0);
        EXPECT_EQ(newestOpenDialogWindow(), nullptr);
    });
}

// ------------------------------------------------------------ key removal

// The token library's removal waits, counted by how each ended, while an
// object of this class lives: every other call still goes to the library.
class CountedRemovalWaits {
public:
    CountedRemovalWaits()
    {
        present = 0;
        gone = 0;
        table = realTokenCalls();
        table.waitContextTokenRemoval = &wait;
        previous = setTokenCalls(&table);
    }
    ~CountedRemovalWaits() { setTokenCalls(previous); }
    CountedRemovalWaits(const CountedRemovalWaits &) = delete;
    CountedRemovalWaits &operator=(const CountedRemovalWaits &) = delete;

    // Waits that ended with the key still there.
    int stayed() const { return present.load(); }
    // Waits that ended because the key went (or the wait failed).
    int ended() const { return gone.load(); }

private:
    static int wait(VXTokenContext ctx, long ms)
    {
        const int removed = realTokenCalls().waitContextTokenRemoval(ctx, ms);
        ++(removed == 0 ? present : gone);
        return removed;
    }
    // Static: a task thread may still read the table after the object goes.
    static inline TokenCalls table{};
    static inline std::atomic<int> present{0};
    static inline std::atomic<int> gone{0};
    const TokenCalls *previous = nullptr;
};

TEST(GuiEndToEnd, KeyRemovalWatchReportsTheEjectedKeyOnce)
{
    inSession({}, [](guie2e::Rig &rig, Session &session) {
        CountedRemovalWaits waits;
        ASSERT_EQ(vxtoken_gui_on_key_removed(session.instance, &onResult, &session.host), 0);
        // A whole wait of the watch ended with the key in the reader, and
        // whatever the watch posted since has been served.
        ASSERT_TRUE(guitest::runEventsUntil([&] { return waits.stayed() >= 1; })) << rig.logs();
        ASSERT_TRUE(guitest::deliverPosted());
        EXPECT_EQ(session.host.count.load(), 0) << "the key is still there";
        ASSERT_EQ(rig.reader->control("eject").rfind("ok", 0), 0u);
        const std::optional<Outcome> o = session.onlyResult(60000ms);
        ASSERT_TRUE(o) << rig.logs();
        EXPECT_EQ(o->status, 200);
        EXPECT_EQ(o->text, "");
        EXPECT_TRUE(o->onMain);
        // The watch ended with the wait that saw the key go.
        EXPECT_EQ(waits.ended(), 1);
    });
}

// ------------------------------------------------------------ user data

TEST(GuiEndToEnd, UserDataRecordWrittenAndReadBackThroughTasks)
{
    inSession({}, [](guie2e::Rig &rig, Session &session) {
        session.answerSignIn();
        ASSERT_EQ(vxtoken_gui_user_commands(session.instance, &onResult, &session.host), 0);
        ASSERT_TRUE(session.waitResults(1)) << rig.logs();
        static const char kName[] = "notes";
        static const char kData[] = "written through the dialogs library";
        ASSERT_EQ(vxtoken_gui_set_user_data(session.instance, kName, sizeof kName - 1, kData, sizeof kData - 1,
                                            &onResult, &session.host),
                  0);
        ASSERT_TRUE(session.waitResults(2)) << rig.logs();
        void *data = nullptr;
        size_t length = 0;
        ASSERT_EQ(vxtoken_gui_get_user_data(session.instance, kName, sizeof kName - 1, &data, &length, &onResult,
                                            &session.host),
                  0);
        ASSERT_TRUE(session.waitResults(3)) << rig.logs();
        {
            std::lock_guard<std::mutex> guard(session.host.lock);
            for (const Outcome &o : session.host.outcomes) {
                EXPECT_EQ(o.status, 200) << o.text << "\n" << rig.logs();
                EXPECT_TRUE(o.onMain);
            }
        }
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(static_cast<const char *>(data), length), kData);
        vxtoken_freeBuffer(data);
        // User-data tasks leave the instance's last result (the session's) alone.
        const VXTokenResult *last = vxtoken_gui_return_vxtoken_authentication_result(session.instance);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->status, 200);
        ASSERT_NE(last->message, nullptr);
        EXPECT_STREQ(last->message, "User command: ok");
    });
}

}  // namespace
