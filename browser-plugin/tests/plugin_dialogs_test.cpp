// The plug-in with its dialogs: the browser window handed to the dialogs
// instance, the access-code prompt answered and cancelled by the user at the
// screen, the key type of `authenticate` choosing the insert-key text, and
// the key-removal watch of a page. The dialogs are the real windows of the
// dialogs library, shown off screen in the test browser's process; the
// test answers them as a user would (nphost/Screen.h).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <halvane/key_rig.h>

#include "browser_fixture.h"
#include "instance_probe.h"
#include "nphost/Screen.h"
#include "removal_probe.h"

namespace {

using namespace plugintest;
namespace screen = nphost::screen;

constexpr char kCode[] = "Halvane2026";

// Names the dialogs library gives its windows and their controls.
constexpr char kInsertKeyWindow[] = "InsertTokenDialog";
constexpr char kConfirmWindow[] = "ConfirmationDialog";
constexpr char kCodeWindow[] = "PasswordDialog";
constexpr char kCodeField[] = "codeField";
constexpr char kText[] = "text";
constexpr char kConfirmText[] = "confirmText";
constexpr char kOriginText[] = "originText";
constexpr char kOk[] = "okButton";
constexpr char kCancel[] = "cancelButton";

// Serves the browser's loop until the window is shown; null when it is not
// within the limit.
QWidget *waitForWindow(Browser &browser, const char *name, std::chrono::milliseconds limit = 30s)
{
    QWidget *window = nullptr;
    browser.runUntil([&] { return (window = screen::findShown(name)) != nullptr; }, limit);
    return window;
}

std::string shownWindows()
{
    std::string names;
    for (const std::string &name : screen::shownWindows())
        names += (names.empty() ? "" : ", ") + name;
    return "[" + names + "]";
}

// ------------------------------------------------------------ the browser window

struct WindowCase {
    const char *name;
    bool scriptedBeforeAnyWindow;  // the page scripts the plug-in before it gets a window
};

void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.name; }

class ParentWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ParentWindow, FollowsTheBrowserWindowUntilItGoes)
{
    const WindowCase c = GetParam();
    inBrowser([c](Browser &browser) {
        void *const first = reinterpret_cast<void *>(0x2a00001);
        void *const second = reinterpret_cast<void *>(0x2a00077);
        auto page = browser.newInstance(kOtherHttpsPage);
        ASSERT_TRUE(page);
        EXPECT_TRUE(instanceprobe::liveInstances().empty()) << "an instance before the plug-in is ready";

        if (c.scriptedBeforeAnyWindow) {
            ASSERT_TRUE(page->getProperty("version").ok);
            ASSERT_TRUE(instanceprobe::interposed()) << "the probe did not see the plug-in's instance";
            EXPECT_EQ(instanceprobe::parentWindowOfTheOnlyInstance(), std::optional<void *>(nullptr));
        }
        ASSERT_EQ(page->setWindow(first), NPERR_NO_ERROR);
        ASSERT_TRUE(instanceprobe::interposed()) << "the probe did not see the plug-in's instance";
        EXPECT_EQ(instanceprobe::parentWindowOfTheOnlyInstance(), std::optional<void *>(first));

        ASSERT_EQ(page->setWindow(second), NPERR_NO_ERROR);
        EXPECT_EQ(instanceprobe::parentWindowOfTheOnlyInstance(), std::optional<void *>(second));

        // The window goes away: the instance no longer names it.
        ASSERT_EQ(page->setWindow(nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(instanceprobe::parentWindowOfTheOnlyInstance(), std::optional<void *>(nullptr));

        ASSERT_EQ(page->setWindow(first), NPERR_NO_ERROR);
        EXPECT_EQ(instanceprobe::parentWindowOfTheOnlyInstance(), std::optional<void *>(first));

        EXPECT_EQ(page->destroy(), NPERR_NO_ERROR);
        EXPECT_TRUE(instanceprobe::liveInstances().empty()) << "the instance outlived the plug-in";
    });
}

INSTANTIATE_TEST_SUITE_P(Order, ParentWindow,
                         ::testing::Values(WindowCase{"WindowFirst", false}, WindowCase{"ScriptFirst", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the access code

struct CodeCase {
    const char *name;
    bool viaExecute;
    bool cancel;
};

void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.name; }

class AccessCodePrompt : public ::testing::TestWithParam<CodeCase> {};

TEST_P(AccessCodePrompt, AnsweredOrCancelledByTheUser)
{
    const CodeCase c = GetParam();
    inBrowser([c](Browser &browser) {
        // The front end asks for the access code of every sign-in.
        NetworkRig rig({}, {"auth.steps=key-auth,code,ticket,session-key"});
        ASSERT_TRUE(rig.ready());
        rig.frontEnd.enroll(rig.serial, kCode);
        auto page = browser.newInstance(kPrivilegedPage);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->setWindow(reinterpret_cast<void *>(0x2a00001)), NPERR_NO_ERROR);
        Callback callback;
        if (c.viaExecute) {
            ASSERT_TRUE(page->invoke("execute",
                                     {paramsObject({{"operation", std::string("auth")},
                                                    {"ticket", std::string(kTicket)},
                                                    {"callback", callback.function}})})
                            .ok);
        } else {
            ASSERT_TRUE(page->invoke("authenticate", {std::string(kTicket), callback.function}).ok);
        }

        QWidget *prompt = waitForWindow(browser, kCodeWindow);
        ASSERT_TRUE(prompt) << shownWindows() << "\n" << rig.frontEnd.log();
        EXPECT_EQ(callback.count(), 0u) << "a result while the code is still asked";
        if (c.cancel) {
            ASSERT_TRUE(screen::press(prompt, kCancel));
        } else {
            ASSERT_TRUE(screen::typeInto(prompt, kCodeField, kCode));
            ASSERT_TRUE(screen::press(prompt, kOk));
        }
        ASSERT_TRUE(browser.runUntil([&] { return callback.count() > 0; }, 60s)) << rig.frontEnd.log();
        // The prompt is looked at before the tasks are ended: ending them
        // would close a prompt left open.
        ASSERT_TRUE(deliverQueued(browser));
        EXPECT_EQ(screen::findShown(kCodeWindow), nullptr) << "the prompt stayed open";
        ASSERT_TRUE(settleTasks(browser));
        EXPECT_EQ(callback.count(), 1u);
        if (c.cancel)
            EXPECT_EQ(callback.call(), "603 User has cancelled the operation");
        else
            EXPECT_TRUE(isNewTicket(callback.call())) << rig.frontEnd.log();
    });
}

INSTANTIATE_TEST_SUITE_P(Answers, AccessCodePrompt,
                         ::testing::Values(CodeCase{"AuthenticateWithTheCode", false, false},
                                           CodeCase{"AuthenticateCancelled", false, true},
                                           CodeCase{"ExecuteWithTheCode", true, false},
                                           CodeCase{"ExecuteCancelled", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The test browser on the command line answers the prompt with the code it
// reads from its standard input, and shows the page's callback.
TEST(CommandLineBrowser, AnswersTheCodePromptFromItsInput)
{
    signintest::runWithFrontEnd([] {
        NetworkRig rig({}, {"auth.steps=key-auth,code,ticket,session-key"});
        ASSERT_TRUE(rig.ready());
        rig.frontEnd.enroll(rig.serial, kCode);
        std::string output;
        const std::vector<std::string> argv{NPHOST_PROGRAM, VXAUTH_PLUGIN, "--url",  kOtherHttpsPage, "--code-stdin",
                                            "--wait",       "60",          "--call", "authenticate",  kTicket};
        const int status = halvane::test::runProgram(argv, std::string(kCode) + "\n", &output);
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("dialog PasswordDialog answered\n"), std::string::npos) << output;
        EXPECT_NE(output.find(std::string("callback(200, \"") + kTicket + ":"), std::string::npos) << output;
        EXPECT_EQ(output.find(kCode), std::string::npos) << "the code was shown";
    });
}

// ------------------------------------------------------------ a key in a reader

// In a child with network and mount namespaces of its own (a private pcscd
// whose reader holds the simulated key, without a display: sessions are
// confirmed in a dialog), HOME in a fresh folder and the front end named
// "localhost".
void inBrowserWithReader(const std::function<void(Browser &)> &body)
{
    halvane::test::runWithKeyRig([&body](const std::string &) { withLoadedPlugin(body); });
}

// The key in the reader (or the reader empty) and the front end.
halvane::test::KeyRig::Options keyInReader(bool inReader)
{
    halvane::test::KeyRig::Options options;
    if (!inReader)
        options.keysimArgs = {"--ejected"};
    return options;
}

// Confirms the session in the confirmation window, which names the page
// that asks; false when the window did not come.
::testing::AssertionResult confirmSession(Browser &browser, const std::string &origin)
{
    QWidget *confirm = waitForWindow(browser, kConfirmWindow);
    if (!confirm)
        return ::testing::AssertionFailure() << "no confirmation window: " << shownWindows();
    EXPECT_NE(screen::textOf(confirm, kConfirmText).find("Shop"), std::string::npos)
        << screen::textOf(confirm, kConfirmText);
    EXPECT_NE(screen::textOf(confirm, kOriginText).find(origin), std::string::npos)
        << screen::textOf(confirm, kOriginText);
    if (!screen::press(confirm, kOk))
        return ::testing::AssertionFailure() << "the confirmation has no OK button";
    return ::testing::AssertionSuccess();
}

struct KeyTypeCase {
    const char *name;
    std::optional<std::string> keyType;
    std::string insertText;  // the start of the insert-key window's text
};

void PrintTo(const KeyTypeCase &c, std::ostream *os) { *os << c.name; }

class AuthenticateKeyType : public ::testing::TestWithParam<KeyTypeCase> {};

TEST_P(AuthenticateKeyType, AsksForThatKindOfKeyAndSignsIn)
{
    const KeyTypeCase c = GetParam();
    inBrowserWithReader([c](Browser &browser) {
        halvane::test::KeyRig rig(keyInReader(false));
        ASSERT_TRUE(rig.ready(false)) << rig.logs();
        auto page = browser.newInstance(kOtherHttpsPage);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->setWindow(reinterpret_cast<void *>(0x2a00001)), NPERR_NO_ERROR);
        Callback callback;
        std::vector<Value> args{std::string(kTicket), callback.function};
        if (c.keyType)
            args.emplace_back(*c.keyType);
        ASSERT_TRUE(page->invoke("authenticate", args).ok);

        QWidget *insert = waitForWindow(browser, kInsertKeyWindow);
        ASSERT_TRUE(insert) << shownWindows() << "\n" << rig.logs();
        const std::string text = screen::textOf(insert, kText);
        EXPECT_EQ(text.rfind(c.insertText, 0), 0u) << text;
        EXPECT_NE(text.find("Shop"), std::string::npos) << text;

        ASSERT_TRUE(rig.reader().insert()) << rig.logs();
        ASSERT_TRUE(confirmSession(browser, "https://shop.example.com")) << rig.logs();
        ASSERT_TRUE(browser.runUntil([&] { return callback.count() > 0; }, 60s)) << rig.logs();
        // The windows are looked at before the tasks are ended: ending them
        // would close a window left open.
        ASSERT_TRUE(deliverQueued(browser));
        EXPECT_EQ(shownWindows(), "[]");
        ASSERT_TRUE(settleTasks(browser));
        EXPECT_EQ(callback.count(), 1u);
        EXPECT_TRUE(isNewTicket(callback.call())) << rig.logs();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Types, AuthenticateKeyType,
    ::testing::Values(KeyTypeCase{"None", std::nullopt, "A Vexlor Key is needed to access"},
                      KeyTypeCase{"Tessivo", std::string("tessivo"), "A Tessivo is needed to access"},
                      KeyTypeCase{"Service", std::string("service"), "A Service Key is needed to access"},
                      KeyTypeCase{"UnknownName", std::string("Service"), "A Vexlor Key is needed to access"}),
    [](const auto &info) { return std::string(info.param.name); });

// The token context of the dialogs instance made last (a page's instance is
// made when the page first scripts the plug-in).
std::optional<VXTokenContext> newestContext()
{
    const std::vector<vxtoken_gui_instance *> instances = instanceprobe::liveInstances();
    return instances.empty() ? std::nullopt : instanceprobe::contextOf(instances.back());
}

// Serves the browser until a wait more of the watch of ctx than `before`
// has ended with the key still there, and all queued meanwhile has run.
::testing::AssertionResult watchSawTheKeyStay(Browser &browser, const VXTokenContext &ctx, int before)
{
    if (!browser.runUntil([&] { return removalprobe::of(ctx).stayed > before; }, 30s))
        return ::testing::AssertionFailure() << "the watch did not wait a whole step";
    if (!deliverQueued(browser))
        return ::testing::AssertionFailure() << "the browser did not serve its queue";
    return ::testing::AssertionSuccess();
}

class KeyRemoval : public ::testing::TestWithParam<bool> {};

TEST_P(KeyRemoval, ReportedOnceWhenTheKeyLeaves)
{
    const bool duringSignIn = GetParam();
    inBrowserWithReader([duringSignIn](Browser &browser) {
        halvane::test::KeyRig rig(keyInReader(true));
        ASSERT_TRUE(rig.ready(true)) << rig.logs();
        auto page = browser.newInstance(kOtherHttpsPage);
        ASSERT_TRUE(page);
        Callback removed;
        ASSERT_TRUE(page->invoke("on_key_removed", {removed.function}).ok);
        const std::optional<VXTokenContext> watched = newestContext();
        ASSERT_TRUE(watched);
        ASSERT_TRUE(watchSawTheKeyStay(browser, *watched, 0)) << rig.logs();
        EXPECT_EQ(removed.count(), 0u) << "reported while the key is in the reader: " << removed.call();

        Callback signedIn;
        ASSERT_TRUE(page->invoke("authenticate", {std::string(kTicket), signedIn.function}).ok);
        if (duringSignIn) {
            // Pulled out while the user is asked to confirm: the sign-in
            // cannot finish with that key.
            ASSERT_TRUE(waitForWindow(browser, kConfirmWindow)) << shownWindows() << "\n" << rig.logs();
            ASSERT_TRUE(rig.reader().eject()) << rig.logs();
            ASSERT_TRUE(confirmSession(browser, "https://shop.example.com")) << rig.logs();
            ASSERT_TRUE(browser.runUntil([&] { return signedIn.count() > 0; }, 60s)) << rig.logs();
            EXPECT_NE(signedIn.call().rfind("200 ", 0), 0u) << signedIn.call();
        } else {
            // A sign-in with the key meanwhile does not count as its removal.
            ASSERT_TRUE(confirmSession(browser, "https://shop.example.com")) << rig.logs();
            ASSERT_TRUE(browser.runUntil([&] { return signedIn.count() > 0; }, 60s)) << rig.logs();
            EXPECT_TRUE(isNewTicket(signedIn.call())) << rig.logs();
            ASSERT_TRUE(watchSawTheKeyStay(browser, *watched, removalprobe::of(*watched).stayed)) << rig.logs();
            EXPECT_EQ(removed.count(), 0u) << "reported while the key is in the reader: " << removed.call();
            ASSERT_TRUE(rig.reader().eject()) << rig.logs();
        }
        ASSERT_TRUE(browser.runUntil([&] { return removed.count() > 0; }, 15s)) << rig.logs();
        // The watch has ended with the wait that saw the key go, and what
        // it queued has all been served.
        ASSERT_TRUE(browser.runUntil([&] { return !removalprobe::of(*watched).running(); }, 30s));
        ASSERT_TRUE(deliverQueued(browser));
        const removalprobe::Waits atReport = removalprobe::of(*watched);
        EXPECT_EQ(atReport.gone, 1);
        EXPECT_EQ(removed.count(), 1u);
        EXPECT_EQ(removed.call(), "200 ");
        EXPECT_EQ(signedIn.count(), 1u);
        EXPECT_EQ(shownWindows(), "[]");
        // The watch had ended: closing the page finds no wait of it to stop.
        EXPECT_EQ(page->destroy(), NPERR_NO_ERROR);
        EXPECT_EQ(removalprobe::of(*watched), atReport) << "the watch went on after its report";
    });
}

INSTANTIATE_TEST_SUITE_P(When, KeyRemoval, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "DuringASignIn" : "AfterASignIn"; });

TEST(KeyRemovalWatch, NotReportedToAPageThatHasGone)
{
    inBrowserWithReader([](Browser &browser) {
        halvane::test::KeyRig rig(keyInReader(true));
        ASSERT_TRUE(rig.ready(true)) << rig.logs();
        auto page = browser.newInstance(kOtherHttpsPage);
        ASSERT_TRUE(page);
        Callback removed;
        ASSERT_TRUE(page->invoke("on_key_removed", {removed.function}).ok);
        const std::optional<VXTokenContext> watched = newestContext();
        ASSERT_TRUE(watched);
        // A second page watches the key too, and stays.
        auto other = browser.newInstance(kOtherHttpsPage);
        ASSERT_TRUE(other);
        Callback heard;
        ASSERT_TRUE(other->invoke("on_key_removed", {heard.function}).ok);

        // The first page goes while its watch waits on the key.
        ASSERT_TRUE(browser.runUntil([&] { return removalprobe::of(*watched).running(); }, 30s)) << rig.logs();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(page->destroy(), NPERR_NO_ERROR);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5500ms) << "the watch held the browser up";
        const removalprobe::Waits atGoing = removalprobe::of(*watched);
        EXPECT_FALSE(atGoing.running()) << "the watch still waits after its page went";

        ASSERT_TRUE(rig.reader().eject()) << rig.logs();
        // The page still open hears of the removal; then all queued for the
        // browser meanwhile has been served.
        ASSERT_TRUE(browser.runUntil([&] { return heard.count() > 0; }, 15s)) << rig.logs();
        EXPECT_EQ(heard.call(), "200 ");
        ASSERT_TRUE(deliverQueued(browser));
        EXPECT_EQ(removed.count(), 0u) << removed.call();
        EXPECT_EQ(removalprobe::of(*watched), atGoing) << "the gone page's watch went on";
        EXPECT_EQ(other->destroy(), NPERR_NO_ERROR);
        EXPECT_TRUE(instanceprobe::liveInstances().empty());
    });
}

}  // namespace
