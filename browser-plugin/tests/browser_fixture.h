// The plug-in as a browser sees it: loaded from its library by the test
// browser, in a child process of its own per case (network namespace, HOME,
// Qt application), so the simulated front end can take its fixed ports and
// nothing of the plug-in library or Qt outlives the case.
#ifndef VXAUTH_TESTS_BROWSER_FIXTURE_H
#define VXAUTH_TESTS_BROWSER_FIXTURE_H

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <gtest/gtest.h>

#include "instance_probe.h"
#include "nphost/Browser.h"
#include "signin_test_support.h"

namespace plugintest {

using namespace std::chrono_literals;
using nphost::Browser;
using nphost::CallResult;
using nphost::ObjectRef;
using nphost::ScriptObject;
using nphost::Value;

inline constexpr char kPrivilegedPage[] = "https://keys.vexlor.com/signin?x=1";
inline constexpr char kOtherHttpsPage[] = "https://shop.example.com/login";
inline constexpr char kPlainHttpPage[] = "http://keys.vexlor.com/signin";
inline constexpr char kTicket[] = "Shop:0000002a";

// With the Qt application as the browser's main loop and the plug-in
// loaded, runs body; afterwards checks that the plug-in kept to the
// browser's thread and gave back every object. Call inside an isolated child.
inline void withLoadedPlugin(const std::function<void(Browser &)> &body)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Kept for the child's life: the offscreen platform leaves its screen
    // behind when the application object goes.
    static int argc = 1;
    static char name[] = "vxauth_tests";
    static char *argv[] = {name, nullptr};
    static QApplication *app = new QApplication(argc, argv);
    (void)app;
    Browser browser;
    ASSERT_EQ(browser.load(VXAUTH_PLUGIN), "");
    body(browser);
    browser.serve(100ms);
    EXPECT_EQ(browser.threadViolations(), 0) << "browser functions called off the main thread";
    EXPECT_EQ(browser.livePluginObjects(), 0) << "scriptable objects not released";
    EXPECT_EQ(browser.livePageObjects(), 0) << "page objects the plug-in did not give back";
}

// In a child with a network namespace, HOME in a fresh folder and the front
// end named "localhost".
inline void inBrowser(const std::function<void(Browser &)> &body)
{
    signintest::runWithFrontEnd([&body] { withLoadedPlugin(body); });
}

// Serves the browser's loop until everything queued for it before this call
// has run, with the page calls those queued meanwhile: a check that nothing
// was delivered follows this, not a pause.
inline bool deliverQueued(Browser &browser, std::chrono::milliseconds limit = 30s)
{
    auto served = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [served] { *served = true; }, Qt::QueuedConnection);
    return browser.runUntil([&] { return *served && browser.pendingAsyncCalls() == 0; }, limit);
}

// Every task the plug-in started on its dialogs instances has returned, and
// the browser has served everything they queued (with the page calls queued
// meanwhile): a check that no further report came follows this, not a
// pause. A task still waiting for the user is ended as declined.
inline ::testing::AssertionResult settleTasks(Browser &browser, std::chrono::milliseconds limit = 30s)
{
    if (!instanceprobe::endAllTasks())
        return ::testing::AssertionFailure() << "the dialogs library's abort is out of reach";
    if (!deliverQueued(browser, limit))
        return ::testing::AssertionFailure() << "the browser did not serve its queue";
    return ::testing::AssertionSuccess();
}

// The page's callback function and the calls it received.
struct Callback {
    ObjectRef function = ScriptObject::create(true);
    size_t count() const { return ScriptObject::calls(function).size(); }
    // (code, text) of call i as "code text".
    std::string call(size_t i = 0) const
    {
        auto calls = ScriptObject::calls(function);
        if (i >= calls.size() || calls[i].size() != 2)
            return "<no call>";
        auto code = nphost::numberOf(calls[i][0]);
        auto *text = std::get_if<std::string>(&calls[i][1]);
        return (code ? std::to_string(static_cast<int>(*code)) : "?") + " " + (text ? *text : "<no text>");
    }
};

inline ObjectRef paramsObject(const std::vector<std::pair<std::string, Value>> &properties)
{
    ObjectRef params = ScriptObject::create();
    for (const auto &[name, value] : properties)
        ScriptObject::set(params, name, value);
    return params;
}

// The simulated front end and a network key with a display of its own (it
// confirms sessions itself), the key named as the one to use.
struct NetworkRig {
    signintest::FrontEnd frontEnd;  // settings "name=value" of the simulated front end
    const std::string serial = signintest::randomSerial();
    std::unique_ptr<signintest::Keysim> key;

    explicit NetworkRig(const std::vector<std::string> &keyOptions = {},
                        const std::vector<std::string> &frontEndKnobs = {})
        : frontEnd(frontEndKnobs)
    {
        std::vector<std::string> options{"--net", "127.0.0.1:0", "--serial", serial, "--display"};
        options.insert(options.end(), keyOptions.begin(), keyOptions.end());
        key = std::make_unique<signintest::Keysim>(options);
    }
    ::testing::AssertionResult ready()
    {
        if (!frontEnd.ready() || !key->ready())
            return ::testing::AssertionFailure() << "peers did not start";
        std::ofstream rc(std::string(getenv("HOME")) + "/.vxtokenrc");
        rc << "defaultToken=IP:127.0.0.1:" << key->netPort() << "\n";
        return rc ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "cannot write settings";
    }
};

// "200 <ticket>:..." : the front end wrote a new ticket for the page's one.
inline ::testing::AssertionResult isNewTicket(const std::string &call)
{
    if (call.rfind(std::string("200 ") + kTicket + ":", 0) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not a new ticket: " << call;
}

}  // namespace plugintest

#endif
