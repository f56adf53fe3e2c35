// The plug-in as a browser sees it: loaded from its library by the test
// browser, one instance per page location, its scriptable object called as a
// page script would call it, the page's callbacks recorded. Each case runs in
// a child of its own (network namespace, HOME, Qt application), so the
// simulated front end can take its fixed ports and nothing of the plug-in
// library or Qt outlives the case.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace {

using namespace plugintest;

// The library's MIME description and plug-in name are compared as exact strings. Then the version
// property of a page instance must read as the same string before and after a page script assigns
// another value to it.
TEST(Plugin, NamesItsMimeTypeAndReportsItsVersion)
{
    inBrowser([](Browser &browser) {
        EXPECT_EQ(browser.mimeDescription(),
                  "application/x-vxauth::Vexlor Browser Plugin software enables you to be authenticated by sites "
                  "and services when you use your Tessivo.;");
        EXPECT_EQ(browser.pluginName(), "Vexlor Browser Plugin");
        auto page = browser.newInstance(kOtherHttpsPage);
        ASSERT_TRUE(page);
        CallResult version = page->getProperty("version");
        ASSERT_TRUE(version.ok) << version.exception;
        // The expected description is quoted text, so the check covers the value's kind as well as
        // its digits.
        EXPECT_EQ(nphost::describe(version.value), "\"2.4.552\"");
        // Assigning leaves it as it is.
        page->setProperty("version", std::string("9.9.9"));
        // Read again after the assignment: the set's own result is not checked, and only this read
        // shows it had no effect.
        EXPECT_EQ(nphost::describe(page->getProperty("version").value), "\"2.4.552\"");
    });
}

// One parameter set that execute must refuse at once. name is the test's name. params go in before
// the fixed operation, ticket and onDone entries. exception is the exact text the call must throw.
struct Refusal {
    const char *name;
    std::vector<std::pair<std::string, Value>> params;
    std::string exception;
};

// Lets GoogleTest print a case by its name alone instead of dumping the Value list it holds.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class ExecuteRefusal : public ::testing::TestWithParam<Refusal> {};

// A refused execute must fail as a script call with the exact message and leave nothing behind
// that later calls back into the page.
TEST_P(ExecuteRefusal, ThrowsAndStartsNothing)
{
    const Refusal &r = GetParam();
    inBrowser([&r](Browser &browser) {
        auto page = browser.newInstance(kPrivilegedPage);
        ASSERT_TRUE(page);
        Callback other;
        // A copy, since the shared parameter is const and each run adds its own entries.
        std::vector<std::pair<std::string, Value>> props = r.params;
        props.emplace_back("operation", std::string("auth"));
        props.emplace_back("ticket", std::string(kTicket));
        // A function under a name other than callback: it does not count as the callback, and
        // since nothing may start, it must never be called.
        props.emplace_back("onDone", other.function);
        CallResult call = page->invoke("execute", {paramsObject(props)});
        EXPECT_FALSE(call.ok);
        EXPECT_EQ(call.exception, r.exception);
        // Lets any work the refused call queued run first, so a stray call of other would be
        // counted.
        ASSERT_TRUE(settleTasks(browser));
        EXPECT_EQ(other.count(), 0u);
    });
}

// Only a missing callback key gets the "must be specified" text. A number, a string or null under
// that key all get "must be a function".
INSTANTIATE_TEST_SUITE_P(
    Params, ExecuteRefusal,
    ::testing::Values(Refusal{"NoCallback", {}, "callback must be specified"},
                      Refusal{"CallbackIsANumber", {{"callback", int32_t(5)}}, "callback must be a function"},
                      Refusal{"CallbackIsText", {{"callback", std::string("f")}}, "callback must be a function"},
                      Refusal{"CallbackIsNull", {{"callback", nullptr}}, "callback must be a function"}),
    [](const auto &info) { return std::string(info.param.name); });

// A page location, the execute parameters before the callback and diagnostics entries are added,
// and the exact report the callback must receive.
struct OriginCase {
    const char *name;
    std::string url;
    std::vector<std::pair<std::string, Value>> params;
    std::string report;
};

void PrintTo(const OriginCase &c, std::ostream *os) { *os << c.name; }

class ExecuteOrigin : public ::testing::TestWithParam<OriginCase> {};

// The report when the page's location does not allow a parameter it passed; in these cases,
// insertDialogText from pages other than the privileged one.
constexpr char kProhibited[] = "500 some request parameters are prohibited from this domain";
// What the token library answers for an operation name it does not know,
// without asking anyone: proof that the operation ran.
constexpr char kRan[] = "501 Unknown operation";

// Each case waits up to 60 s for the first report and settles the remaining tasks. It then expects
// exactly one report, so a second call would fail the case.
TEST_P(ExecuteOrigin, DecidesFromThePageLocation)
{
    const OriginCase &c = GetParam();
    inBrowser([&c](Browser &browser) {
        auto page = browser.newInstance(c.url);
        ASSERT_TRUE(page);
        Callback callback;
        std::vector<std::pair<std::string, Value>> props = c.params;
        props.emplace_back("callback", callback.function);
        props.emplace_back("diagnostics", std::string("html"));  // no error dialog
        ASSERT_TRUE(page->invoke("execute", {paramsObject(props)}).ok);
        ASSERT_TRUE(browser.runUntil([&] { return callback.count() > 0; }, 60s));
        ASSERT_TRUE(settleTasks(browser));
        EXPECT_EQ(callback.count(), 1u);
        EXPECT_EQ(callback.call(), c.report);
    });
}

// An unknown operation with a dialog-shaping parameter. The answer is kRan where the page may pass
// it and kProhibited where it may not.
const std::vector<std::pair<std::string, Value>> kWithInsertText{
    {"operation", std::string("nosuchop")}, {"insertDialogText", std::string("Insert the key of Shop")}};
// An unknown operation with an even-length hex parameter ("0aFF" is four digits, two bytes), which
// passes the parameter checks on any page.
const std::vector<std::pair<std::string, Value>> kPlainRequest{{"operation", std::string("nosuchop")},
                                                               {"param", std::string("0aFF")}};

// Only the privileged https page runs the dialog-shaping request. Another https host, plain http,
// and an https URL whose host is written with capitals are refused. The last three cases test the
// format checks: a missing operation, the non-hex "zz" and the three-digit "0aF" each get their
// own 500 report through the callback instead of a thrown exception.
INSTANTIATE_TEST_SUITE_P(
    Pages, ExecuteOrigin,
    ::testing::Values(OriginCase{"PrivilegedHttpsMayShapeDialogs", kPrivilegedPage, kWithInsertText, kRan},
                      OriginCase{"OtherHttpsHostMayNot", kOtherHttpsPage, kWithInsertText, kProhibited},
                      OriginCase{"PlainHttpOnThePrivilegedNameMayNot", kPlainHttpPage, kWithInsertText, kProhibited},
                      OriginCase{"CaseOfTheHostNameCounts", "https://Keys.vexlor.com/", kWithInsertText, kProhibited},
                      OriginCase{"PlainRequestRunsFromAnyPage", kPlainHttpPage, kPlainRequest, kRan},
                      OriginCase{"MissingOperation",
                                 kOtherHttpsPage,
                                 {{"ticket", std::string(kTicket)}},
                                 "500 required property \"operation\" is missing or empty"},
                      OriginCase{"NonHexParameter",
                                 kPrivilegedPage,
                                 {{"operation", std::string("nosuchop")}, {"param", std::string("zz")}},
                                 "500 Bad operation param: Invalid format of hex string"},
                      OriginCase{"OddHexParameter",
                                 kOtherHttpsPage,
                                 {{"operation", std::string("nosuchop")}, {"param", std::string("0aF")}},
                                 "500 Bad operation param: Invalid length of hex string"}),
    [](const auto &info) { return std::string(info.param.name); });

// do_operation takes the operation name and the callback as two positional arguments. It reports
// through that callback as execute does, with the same unknown-operation answer.
TEST(Plugin, DoOperationReportsThroughTheCallback)
{
    inBrowser([](Browser &browser) {
        auto page = browser.newInstance(kPlainHttpPage);
        ASSERT_TRUE(page);
        Callback callback;
        ASSERT_TRUE(page->invoke("do_operation", {std::string("nosuchop"), callback.function}).ok);
        ASSERT_TRUE(browser.runUntil([&] { return callback.count() > 0; }, 60s));
        ASSERT_TRUE(settleTasks(browser));
        EXPECT_EQ(callback.count(), 1u);
        EXPECT_EQ(callback.call(), kRan);
    });
}

// Each entry is one malformed call: authenticate without a callback or with text in its place,
// do_operation with a function as the operation name, on_key_removed with no argument, and execute
// with a number instead of a parameter object. Every one must throw a non-empty message, and the
// shared callback must never run.
TEST(Plugin, ArgumentsOfTheWrongKindAreScriptErrors)
{
    inBrowser([](Browser &browser) {
        auto page = browser.newInstance(kPlainHttpPage);
        ASSERT_TRUE(page);
        Callback callback;
        for (const auto &[method, args] : std::vector<std::pair<std::string, std::vector<Value>>>{
                 {"authenticate", {std::string(kTicket)}},
                 {"authenticate", {std::string(kTicket), std::string("not a function")}},
                 {"do_operation", {callback.function, callback.function}},
                 {"on_key_removed", {}},
                 {"execute", {int32_t(3)}}}) {
            CallResult call = page->invoke(method, args);
            EXPECT_FALSE(call.ok) << method;
            EXPECT_FALSE(call.exception.empty()) << method;
        }
        ASSERT_TRUE(settleTasks(browser));
        EXPECT_EQ(callback.count(), 0u);
    });
}

// --- With the simulated front end and a network key with its own display ---------------------
// The key confirms the session itself, so no dialog is raised.

void expectNewTicket(const Callback &callback) { EXPECT_TRUE(isNewTicket(callback.call())); }

// NetworkRig brings up the simulated front end and the network key for this child only. Its log is
// appended to the failure message, so a timeout shows how far the conversation got.
TEST(PluginWithFrontEnd, AuthenticateReportsTheNewTicket)
{
    inBrowser([](Browser &browser) {
        NetworkRig rig;
        ASSERT_TRUE(rig.ready());
        auto page = browser.newInstance(kOtherHttpsPage);
        ASSERT_TRUE(page);
        // A non-null window handle is set before the call and cleared with nullptr after the
        // report. Both must be accepted with NPERR_NO_ERROR.
        ASSERT_EQ(page->setWindow(reinterpret_cast<void *>(0x2a00001)), NPERR_NO_ERROR);
        Callback callback;
        ASSERT_TRUE(page->invoke("authenticate", {std::string(kTicket), callback.function}).ok);
        ASSERT_TRUE(browser.runUntil([&] { return callback.count() > 0; }, 60s)) << rig.frontEnd.log();
        ASSERT_TRUE(settleTasks(browser));
        EXPECT_EQ(callback.count(), 1u);
        expectNewTicket(callback);
        EXPECT_EQ(page->setWindow(nullptr), NPERR_NO_ERROR);
    });
}

// execute with operation auth reports the new ticket to the callback given inside the parameter
// object, here with firstKeyType also set.
TEST(PluginWithFrontEnd, ExecuteAuthReportsTheNewTicketThroughTheParamsCallback)
{
    inBrowser([](Browser &browser) {
        NetworkRig rig;
        ASSERT_TRUE(rig.ready());
        auto page = browser.newInstance(kPrivilegedPage);
        ASSERT_TRUE(page);
        Callback callback;
        ObjectRef params = paramsObject({{"operation", std::string("auth")},
                                         {"ticket", std::string(kTicket)},
                                         {"firstKeyType", std::string("tessivo")},
                                         {"callback", callback.function}});
        ASSERT_TRUE(page->invoke("execute", {params}).ok);
        // The test drops its own reference to the parameter object as soon as the call returns, so
        // the later report cannot rely on the test keeping that object alive.
        params.reset();
        ASSERT_TRUE(browser.runUntil([&] { return callback.count() > 0; }, 60s)) << rig.frontEnd.log();
        ASSERT_TRUE(settleTasks(browser));
        EXPECT_EQ(callback.count(), 1u);
        expectNewTicket(callback);
    });
}

// Runs once with authenticate and once with execute; the parameter is true for execute.
class DestroyedDuringOperation : public ::testing::TestWithParam<bool> {};

// Destroying the instance while the key waits for confirmation must return quickly and never call
// the page's callback. It must also leave a scriptable object whose every method throws.
TEST_P(DestroyedDuringOperation, NoCallbackAndLaterCallsThrow)
{
    const bool viaExecute = GetParam();
    inBrowser([viaExecute](Browser &browser) {
        // The key takes its time to confirm: the page closes meanwhile.
        NetworkRig rig({"--confirm-delay", "4000"});
        ASSERT_TRUE(rig.ready());
        auto page = browser.newInstance(kPrivilegedPage);
        ASSERT_TRUE(page);
        Callback callback;
        if (viaExecute) {
            ASSERT_TRUE(page->invoke("execute",
                                     {paramsObject({{"operation", std::string("auth")},
                                                    {"ticket", std::string(kTicket)},
                                                    {"callback", callback.function}})})
                            .ok);
        } else {
            ASSERT_TRUE(page->invoke("authenticate", {std::string(kTicket), callback.function}).ok);
        }
        // The operation is under way: connected, the key waits for its
        // confirmation before it sends its first message.
        ASSERT_TRUE(browser.runUntil(
            [&] { return rig.frontEnd.log().find("connection on the TLS port") != std::string::npos; }, 20s))
            << rig.frontEnd.log();
        // Delivers anything already queued, so an early report would be caught by the next check.
        ASSERT_TRUE(deliverQueued(browser));
        ASSERT_EQ(callback.count(), 0u) << callback.call() << "\n" << rig.frontEnd.log();
        // destroy is timed with the steady clock and must return within 5.5 s.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(page->destroy(), NPERR_NO_ERROR);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5500ms);
        // The front end's conversation has ended (the closed page's operation
        // was cancelled), so it can no longer reach its final status, or it
        // reached it; and whatever the operation queued has been served.
        ASSERT_TRUE(browser.runUntil(
            [&] {
                // Either marker ends the wait. The log is read once per check, so both searches
                // see the same text.
                const std::string log = rig.frontEnd.log();
                return log.find("conversation ended") != std::string::npos ||
                    log.find("final status") != std::string::npos;
            },
            60s))
            << rig.frontEnd.log();
        ASSERT_TRUE(deliverQueued(browser));
        EXPECT_EQ(callback.count(), 0u) << callback.call();
        // A final status may appear in the log, but not 200.
        EXPECT_EQ(rig.frontEnd.log().find("final status 200"), std::string::npos) << rig.frontEnd.log();

        // The page still holds the scriptable object: every method throws.
        Callback late;
        // Every method, even with well-formed arguments, throws the destroyed-object message. The
        // late callback stays uncalled once queued work is delivered.
        for (const auto &[method, args] : std::vector<std::pair<std::string, std::vector<Value>>>{
                 {"authenticate", {std::string(kTicket), late.function}},
                 {"do_operation", {std::string("newkeyset"), late.function}},
                 {"on_key_removed", {late.function}},
                 {"execute", {paramsObject({{"operation", std::string("auth")}, {"callback", late.function}})}}}) {
            CallResult call = page->invoke(method, args);
            EXPECT_FALSE(call.ok) << method;
            EXPECT_EQ(call.exception, "The plugin object has been destroyed.") << method;
        }
        ASSERT_TRUE(deliverQueued(browser));
        EXPECT_EQ(late.count(), 0u);
        // Releases the test's reference to the instance inside the lambda, before inBrowser
        // returns.
        page.reset();
    });
}

// Names the runs Execute and Authenticate after the parameter.
INSTANTIATE_TEST_SUITE_P(Methods, DestroyedDuringOperation, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Execute" : "Authenticate"; });

}  // namespace
