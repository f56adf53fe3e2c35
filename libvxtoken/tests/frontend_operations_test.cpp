// Front-end operations against the simulated front end (`vadidi`) in a
// network namespace of the test's own, with simulated keys in the test
// process: the main road (a service ticket authenticated with the key over
// TLS and over HTTP framing), the access code, the events in their order,
// key replacement, user data, named operations, the front end's faults and
// the status each one gives, cancel, event 9, and what reaches the log.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <halvane/log_mirror.h>
#include <platform/hex.h>

#include "VadiDISession.h"
#include "vadidi_test_support.h"
#include "vexlorns.h"

namespace {

using namespace vadiditest;
using namespace std::chrono_literals;

// An empty event list, named so it can stand on one side of EXPECT_EQ against host.events for
// calls that must raise no event at all.
const std::vector<int> kNoEvents;

// What a case starts from: the front end's settings, the key's user
// enrolled with a code or not, the transport, and the key.
struct CaseSetup {
    // Handed unchanged to the FrontEnd constructor; an empty list leaves the front end on its own
    // defaults.
    std::vector<std::string> knobs;
    // Empty means the serial is not enrolled at all, because onStage only calls enroll for a
    // non-empty code.
    std::string enrolledCode;
    // When false, onStage calls vxtoken_setSsl(0) before the context is built, so the case's
    // operations use HTTP framing instead of TLS.
    bool tls = true;
    // Passed to makeKey; cases further down expect events 7 and 8 (confirmation on the key) from
    // such a key, where a key without a display gives event 2.
    bool display = false;
    // When false, onStage places no key, and the case either places its own or leaves the host to
    // hand one in when asked.
    bool keyInContext = true;

    // Each setter returns the setup itself, so a case reads as one chained expression, e.g.
    // CaseSetup().withKnobs({...}).enrolledWith("4711").overTls(false).
    CaseSetup &withKnobs(std::vector<std::string> list)
    {
        knobs = std::move(list);
        return *this;
    }
    CaseSetup &enrolledWith(std::string code)
    {
        enrolledCode = std::move(code);
        return *this;
    }
    CaseSetup &overTls(bool on)
    {
        tls = on;
        return *this;
    }
    // The key has a display of its own.
    CaseSetup &keyWithDisplay()
    {
        display = true;
        return *this;
    }
    // The case places a key itself (or none).
    CaseSetup &noKeyInContext()
    {
        keyInContext = false;
        return *this;
    }
};

using StageBody = std::function<void(FrontEnd &, const std::string &serial, Context &, Host &)>;

// Runs body in the isolated child with the front end ready, a key of a
// fresh serial, a context and the scripted host, all set up as asked.
void onStage(const CaseSetup &setup, const StageBody &body)
{
    // The home-directory argument is ignored here; only the tests that write files into it call
    // runIsolated directly.
    runIsolated([&](const std::string &) {
        FrontEnd frontEnd(setup.knobs);
        // A failed start ends this lambda, so no key, context or host is made and the body never
        // runs.
        ASSERT_TRUE(frontEnd.ready());
        // A fresh serial per case keeps the later searches by serial in the front end's listings
        // tied to this case's key alone.
        const std::string serial = randomSerial();
        if (!setup.enrolledCode.empty())
            frontEnd.enroll(serial, setup.enrolledCode);
        // The transport switch is not bound to one context: TheTestRootIsNamedOnceAtWarningLevel
        // flips it between operations on the same context.
        if (!setup.tls)
            vxtoken_setSsl(0);
        Context ctx;
        Host host;
        // The key is placed before the body runs, so the body's first operation finds it and
        // raises no key request.
        if (setup.keyInContext)
            host.putKey(ctx, makeKey(serial, setup.display));
        body(frontEnd, serial, ctx, host);
    });
}

// --- The main road ----------------------------------------------------------

class MainRoad : public ::testing::TestWithParam<bool> {};

// The parameter picks the transport, so the same checks run once over TLS and once over HTTP
// framing.
TEST_P(MainRoad, ServiceTicketIsAuthenticatedWithTheKey)
{
    const bool tls = GetParam();
    onStage(CaseSetup().overTls(tls), [tls](FrontEnd &frontEnd, const std::string &serial, Context &ctx, Host &host) {
        // The %20 in the service field shows up decoded as a space in the confirmation text, "Shop
        // One", checked below.
        const char ticket[] = "Shop%20One:0000002a";
        // Result wraps the call's return value; status, message and ticket are all read from it.
        Result r(vxtoken_transferTicket(ctx, ticket, &host));

        EXPECT_EQ(r.status(), 200) << describe(r);
        EXPECT_EQ(r.message(), "OK");
        // A key without a display is confirmed through the host, for the
        // service the ticket names.
        EXPECT_EQ(host.events, std::vector<int>{VXTOKEN_EVENT_CONFIRM_SESSION});
        ASSERT_EQ(host.descriptions.size(), 1u);
        EXPECT_EQ(host.descriptions[0], "Authentication with Shop One");
        // The result carries the ticket the key holds now: a new one of the
        // same service, not the one presented.
        EXPECT_EQ(r.ticket().rfind("Shop%20One:0000002a:", 0), 0u) << r.ticket();
        EXPECT_NE(r.ticket(), ticket);
        // A successful authentication also hands over a 32-byte session key in the result.
        EXPECT_EQ(r.value.sessionKeyLength, 32u);
        EXPECT_NE(r.value.sessionKey, nullptr);
        // The session keeps the operation's state for the parameters.
        EXPECT_STREQ(reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_NAME)), "auth");
        EXPECT_STREQ(reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_SERVICE_NAME)), "Shop One");

        std::string tickets;
        // The front end's own program reads its state directory and lists the tickets it holds;
        // the output lands in tickets.
        runProgram({VADIDI_PROGRAM, "--state", frontEnd.stateDir(), "tickets"}, "", &tickets);
        EXPECT_NE(tickets.find("serial=" + serial), std::string::npos) << tickets;
        // No code was asked here (the setup enrolled none and the only event was the
        // confirmation), and the front end records the ticket that way.
        EXPECT_NE(tickets.find("code-proven=no"), std::string::npos) << tickets;
        // Exactly one of the two ports saw a connection, the one matching the chosen transport;
        // the next check rules out the other.
        EXPECT_NE(frontEnd.log().find(tls ? "connection on the TLS port" : "connection on the HTTP port"),
                  std::string::npos)
            << frontEnd.log();
        EXPECT_EQ(frontEnd.log().find(tls ? "connection on the HTTP port" : "connection on the TLS port"),
                  std::string::npos);

        // The new ticket serves the next authentication.
        host.events.clear();
        // The raw ticket from the first result is presented as is, and it is renewed again, so
        // every use of a ticket gives a different one.
        Result again(vxtoken_transferTicket(ctx, r.value.ticket, &host));
        EXPECT_EQ(again.status(), 200) << describe(again);
        EXPECT_NE(again.ticket(), r.ticket());
    });
}

// The name generator turns true into the Tls suffix and false into Http.
INSTANTIATE_TEST_SUITE_P(Transports, MainRoad, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Tls" : "Http"; });

// Unlike the main road, a given ticket that already has a third field, here one with an '@', comes
// back unchanged instead of being replaced by a new one.
TEST(MainRoadTicket, TicketWithAtSignIsKeptAsGiven)
{
    onStage(CaseSetup(), [](FrontEnd &, const std::string &, Context &ctx, Host &host) {
        const char ticket[] = "Shop:0000002c:user@desk";
        Result r(vxtoken_transferTicket(ctx, ticket, &host));
        EXPECT_EQ(r.status(), 200) << describe(r);
        EXPECT_EQ(r.ticket(), ticket);
    });
}

// --- The access code -----------------------------------------------------------

struct CodeCase {
    const char *name;
    // Set to the same string as given, so with stored true the host is never asked and the case
    // tests the parameter path alone.
    bool stored;        // parameter 7 holds the code before the operation
    const char *given;  // the code the host hands in
    // The instances use 1 for an answer, 0 for a refusal and -1 for a timeout; this scheme recurs
    // in EventCase.
    int answer;         // the host's answer to event 3
    // The status the operation must end with; text and events hold the expected message and the
    // events in the order raised.
    int status;
    const char *text;
    std::vector<int> events;
};

// gtest prints a failing parameter through this overload, so a failure shows the case's name
// instead of the struct's bytes.
void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.name; }

class TicketAccessCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(TicketAccessCode, TicketAskingForTheCode)
{
    // A copy that lives until the test ends, so the lambda can capture it by reference across
    // onStage.
    const CodeCase c = GetParam();
    // Enrolled with "4711", so every case except WrongCode hands in the right code.
    onStage(CaseSetup().enrolledWith("4711"), [&c](FrontEnd &, const std::string &, Context &ctx, Host &host) {
        host.code = c.given;
        host.codeAnswer = c.answer;
        // Storing the code before the operation is what lets StoredCodeWithoutEvent end with
        // events {2} instead of {2, 3}.
        if (c.stored)
            vxtoken_setParam(ctx, VXTOKEN_PARAM_STORED_PASSWORD, c.given);
        // A ticket with the p field is one that asks for the code; a success hands back a ticket
        // without it, as the prefix check below shows.
        Result r(vxtoken_transferTicket(ctx, "Shop:p:0000002b", &host));
        EXPECT_EQ(r.status(), c.status) << describe(r);
        EXPECT_EQ(r.message(), c.text);
        EXPECT_EQ(host.events, c.events);
        if (c.status == 200) {
            EXPECT_EQ(r.ticket().rfind("Shop:0000002b:", 0), 0u) << r.ticket();
        } else {
            // On failure the caller gets back the exact ticket it gave, so it can try again with
            // it.
            EXPECT_EQ(r.ticket(), "Shop:p:0000002b") << "a failed auth hands back the ticket given";
        }
    });
}

// Traced: WrongCode answers with "1234" against the enrolled "4711" and ends at 402 after both
// events; Declined answers 0 and gets 603; TimedOut answers -1 and gets 605 with the code-specific
// timeout text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TicketAccessCode,
    ::testing::Values(CodeCase{"AskedThroughEvent3", false, "4711", 1, 200, "OK", {2, 3}},
                      CodeCase{"StoredCodeWithoutEvent", true, "4711", 1, 200, "OK", {2}},
                      CodeCase{"WrongCode", false, "1234", 1, 402, "Wrong access code", {2, 3}},
                      CodeCase{"Declined", false, "4711", 0, 603, "User has cancelled the operation", {2, 3}},
                      CodeCase{
                          "TimedOut", false, "4711", -1, 605, "Timeout occurred while entering access code", {2, 3}}),
    [](const auto &info) { return info.param.name; });

// --- Events -----------------------------------------------------------------------

struct EventCase {
    const char *name;
    // Whether the key is placed before the operation; when false the host only hands it in on
    // request.
    bool keyInContext;
    bool display;
    // Written into VXTOKEN_PARAM_AUTO_CONFIRM; 1 lets a key the host hands in count as the
    // confirmation, 0 asks for confirmation as well.
    int autoConfirm;
    // The host's answer to the key request, then to the confirmation, on the 1, 0, -1 scheme of
    // the access-code cases.
    int selectAnswer;
    int confirmAnswer;
    int status;
    const char *text;
    std::vector<int> events;
};

void PrintTo(const EventCase &c, std::ostream *os) { *os << c.name; }

class OperationEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(OperationEvents, RaisedInOrder)
{
    const EventCase c = GetParam();
    // No key from onStage, so each case decides through keyInContext whether the key is there from
    // the start.
    const CaseSetup setup = CaseSetup().noKeyInContext();
    onStage(setup, [&c](FrontEnd &frontEnd, const std::string &serial, Context &ctx, Host &host) {
        // host.key is set in every case, since the cases without a key in the context get it from
        // the host when it is asked for.
        host.key = makeKey(serial, c.display);
        if (c.keyInContext)
            host.putKey(ctx, host.key);
        host.selectAnswer = c.selectAnswer;
        host.confirmAnswer = c.confirmAnswer;
        // The parameter gets a pointer into c, which lives until the test ends.
        vxtoken_setParam(ctx, VXTOKEN_PARAM_AUTO_CONFIRM, &c.autoConfirm);
        Result r(vxtoken_transferTicket(ctx, "Shop:0000002d", &host));
        EXPECT_EQ(r.status(), c.status) << describe(r);
        EXPECT_EQ(r.message(), c.text);
        EXPECT_EQ(host.events, c.events);
        // Only a case whose first event is the key request has a description to check at index 0.
        if (!host.events.empty() && host.events[0] == VXTOKEN_EVENT_SELECT_TOKEN) {
            EXPECT_EQ(host.descriptions[0], "Select Key to use");
        }
        // Nothing reached the front end's conversation when the user said no.
        if (c.status == 603 || c.status == 605) {
            EXPECT_EQ(frontEnd.log().find("ticket registered"), std::string::npos);
        }
    });
}

// Traced: a key handed in through event 1 with autoConfirm 1 raises only {1}; with autoConfirm 0
// the confirmation event 2 follows; a key with a display raises {7, 8} where one without raises
// {2}; a declined key request never reaches the confirmation.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperationEvents,
    ::testing::Values(
        EventCase{"KeyWithoutDisplayIsConfirmedByTheHost", true, false, 1, 1, 1, 200, "OK", {2}},
        EventCase{"KeyWithDisplayShowsTheConfirmationOnTheKey", true, true, 1, 1, 1, 200, "OK", {7, 8}},
        EventCase{"KeyInsertedThroughEvent1IsConfirmedAlready", false, false, 1, 1, 1, 200, "OK", {1}},
        EventCase{"KeyInsertedThroughEvent1WithoutAutoConfirm", false, false, 0, 1, 1, 200, "OK", {1, 2}},
        EventCase{"KeyRequestDeclined", false, false, 1, 0, 1, 603, "User has cancelled the operation", {1}},
        EventCase{
            "KeyRequestTimedOut", false, false, 1, -1, 1, 605, "Timeout occurred while waiting for user action", {1}},
        EventCase{"ConfirmationDeclined", true, false, 1, 1, 0, 603, "User has cancelled the operation", {2}},
        EventCase{"ConfirmationTimedOut",
                  true,
                  false,
                  1,
                  1,
                  -1,
                  605,
                  "Timeout occurred while waiting for user confirmation",
                  {2}}),
    [](const auto &info) { return info.param.name; });

// --- The saved default key --------------------------------------------------------

TEST(SavedDefaultKey, ServesAuthWithoutAskingAndIsDeletedAfterwards)
{
    // This test uses the isolated home directory for the settings file the library reads.
    runIsolated([](const std::string &home) {
        FrontEnd frontEnd;
        ASSERT_TRUE(frontEnd.ready());
        std::string serial = randomSerial();
        // Enrolled with a code because the named operation at the end asks for it.
        frontEnd.enroll(serial, "4711");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before any operation runs.
        std::ofstream(home + "/.vxtokenrc") << "defaultToken=PCSC:SimReader\n";
        Host host;
        host.key = makeKey(serial);
        // Key objects the library makes for a key info are simulated keys.
        auto previous = vxtoken::TokenDevice::setTokenMaker([&host](int) -> vxtoken::TokenDevice * {
            ++host.made;
            return new tokentest::KeysimToken(host.key, host.destroyed);
        });

        Context ctx;
        int noAutoConfirm = 0;
        // With auto-confirm off, the confirmation event must still come; the check below expects
        // it as the only event, with no key request.
        vxtoken_setParam(ctx, VXTOKEN_PARAM_AUTO_CONFIRM, &noAutoConfirm);
        Result auth(vxtoken_transferTicket(ctx, "Shop:00000038", &host));
        EXPECT_EQ(auth.status(), 200) << describe(auth);
        EXPECT_EQ(host.events, std::vector<int>{VXTOKEN_EVENT_CONFIRM_SESSION}) << "no key was asked for";
        // One key object made and one deleted shows the session opened the saved key itself and
        // released it when the operation ended.
        EXPECT_EQ(host.made, 1);
        EXPECT_EQ(host.destroyed->load(), 1) << "the session deleted the key it opened";
        EXPECT_EQ(vxtoken_isContextTokenValid(ctx), 0) << "the saved key never became the context's";

        // On a fresh context a named operation asks first.
        Context fresh;
        host.events.clear();
        host.code = "4711";
        Result named(vxtoken_vadidiOperation(fresh, "newkeyset", &host));
        EXPECT_EQ(named.status(), 200) << describe(named);
        ASSERT_FALSE(host.events.empty());
        EXPECT_EQ(host.events[0], VXTOKEN_EVENT_SELECT_TOKEN);
        // Puts the library's previous key maker back.
        vxtoken::TokenDevice::setTokenMaker(previous);
    });
}

// --- Operations started from inside an event ------------------------------------------

TEST(NestedOperation, IsRefusedAndTheRunningOneGoesOn)
{
    onStage(CaseSetup(), [](FrontEnd &, const std::string &, Context &ctx, Host &host) {
        int nestedStatus = 0;
        // The hook runs before the host's usual answer; returning nullopt lets that answer go on,
        // while returning a value answers in its place, as DeclinedReplacementEndsTheOperation
        // returns 0 to decline.
        host.before = [&nestedStatus, &host](VXTokenContext c, VXTokenEvent_t event) -> std::optional<int> {
            if (event == VXTOKEN_EVENT_CONFIRM_SESSION) {
                // A second operation started on the same context from inside the first one's event
                // is refused with 406, and the outer one still ends with 200.
                Result nested(vxtoken_transferTicket(c, "Other:1", &host));
                nestedStatus = nested.status();
            }
            return std::nullopt;
        };
        Result r(vxtoken_transferTicket(ctx, "Shop:00000039", &host));
        EXPECT_EQ(nestedStatus, 406);
        EXPECT_EQ(r.status(), 200) << describe(r);
    });
}

// --- What the key refuses -------------------------------------------------------

struct KeyCase {
    const char *name;
    // The key application the simulated key reports; None stands for a key without the
    // application.
    keysim::AppMode mode;
    // A blank card, as the not-personalised case uses.
    bool blank;
    bool display;
    // The key's own display refuses the confirmation.
    bool refuseOnKey;
    // Chooses vxtoken_userCommands instead of a ticket transfer as the operation under test.
    bool userCommands;
    int status;
    const char *text;
    std::vector<int> events;
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class KeyRefusals : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyRefusals, EndTheOperationWithTheKeysStatus)
{
    const KeyCase c = GetParam();
    onStage(CaseSetup().noKeyInContext(), [&c](FrontEnd &frontEnd, const std::string &, Context &ctx, Host &host) {
        keysim::EngineConfig config;
        config.mode = c.mode;
        config.display = c.display;
        config.confirmRefuse = c.refuseOnKey;
        keysim::NewCardOptions card;
        card.blank = c.blank;
        // The key is built from the case's engine settings and card options and placed directly,
        // with no key request.
        host.putKey(ctx, std::make_shared<keysim::InProcessKey>(config, card));
        Result r(c.userCommands ? vxtoken_userCommands(ctx, &host) : vxtoken_transferTicket(ctx, "Shop:3a", &host));
        EXPECT_EQ(r.status(), c.status) << describe(r);
        EXPECT_EQ(r.message(), c.text);
        EXPECT_EQ(host.events, c.events);
        EXPECT_EQ(frontEnd.log().find("operation starts"), std::string::npos) << "the front end heard nothing";
    });
}

// Traced: AppMode::None ends both operations at 406 with no event; a blank card gives 410; a
// display key that refuses raises 7 and 8 and ends at 603.
INSTANTIATE_TEST_SUITE_P(Cases, KeyRefusals,
                         ::testing::Values(KeyCase{"NoKeyApplicationForAuth",
                                                   keysim::AppMode::None,
                                                   false,
                                                   false,
                                                   false,
                                                   false,
                                                   406,
                                                   "Key has no Vexlor application installed, probably not a Vexlor key",
                                                   {}},
                                           KeyCase{"NoKeyApplicationForUserCommands",
                                                   keysim::AppMode::None,
                                                   false,
                                                   false,
                                                   false,
                                                   true,
                                                   406,
                                                   "Key has no Vexlor application installed, probably not a Vexlor key",
                                                   {}},
                                           KeyCase{"KeyNotPersonalised",
                                                   keysim::AppMode::Current,
                                                   true,
                                                   false,
                                                   false,
                                                   false,
                                                   410,
                                                   "Key is not personalized, use personalized key",
                                                   {}},
                                           KeyCase{"RefusedOnTheKeysDisplay",
                                                   keysim::AppMode::Current,
                                                   false,
                                                   true,
                                                   true,
                                                   false,
                                                   603,
                                                   "User has cancelled the operation",
                                                   {7, 8}}),
                         [](const auto &info) { return info.param.name; });

// --- Key replacement ------------------------------------------------------------------

TEST(KeyReplacement, NewKeysAreAskedForAndDeletedAfterTheOperation)
{
    // The knob makes the copy operation want two replacement keys, matching the two the host holds
    // ready below.
    const CaseSetup setup = CaseSetup().withKnobs({"copytoken.replace=2"}).enrolledWith("4711");
    onStage(setup, [](FrontEnd &frontEnd, const std::string &serial, Context &ctx, Host &host) {
        host.code = "4711";
        host.replacements = {makeKey(randomSerial()), makeKey(randomSerial())};
        Result r(vxtoken_vadidiOperation(ctx, "copytoken", &host));
        EXPECT_EQ(r.status(), 200) << describe(r);
        // The code once, then one key request for each of the two replacements.
        EXPECT_EQ(host.events, (std::vector<int>{3, 1, 1}));
        // The host recorded 1 at the first key request and 2 at the second, and the parameters
        // read afterwards agree with a count of 2.
        EXPECT_EQ(host.replaceCounts, (std::vector<long>{1, 2}));
        // Index 1 is the first key request's text; index 0 belongs to the code event.
        EXPECT_EQ(host.descriptions[1], "Select Key to use");
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE), 1);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE_COUNT), 2);
        // Every key object made for the operation is gone with it: the
        // replaced ones and the replacements the session held.
        EXPECT_EQ(host.destroyed->load(), host.made);
        EXPECT_EQ(vxtoken_isContextTokenValid(ctx), 0);
        // The front end logs that a new key takes over the original serial.
        EXPECT_NE(frontEnd.log().find("takes over " + serial), std::string::npos) << frontEnd.log();
    });
}

TEST(KeyReplacement, DeclinedReplacementEndsTheOperation)
{
    onStage(CaseSetup().enrolledWith("4711"), [](FrontEnd &, const std::string &, Context &ctx, Host &host) {
        host.code = "4711";
        // Declining the key request with 0 stops the copy after the code and one request; no
        // replacement keys are set up in this case.
        host.before = [](VXTokenContext, VXTokenEvent_t event) -> std::optional<int> {
            if (event == VXTOKEN_EVENT_SELECT_TOKEN)
                return 0;
            return std::nullopt;
        };
        Result r(vxtoken_vadidiOperation(ctx, "copytoken", &host));
        EXPECT_EQ(r.status(), 603) << describe(r);
        EXPECT_EQ(r.message(), "User has cancelled the operation");
        EXPECT_EQ(host.events, (std::vector<int>{3, 1}));
    });
}

// --- User commands ---------------------------------------------------------------------

class UserCommandsSession : public ::testing::TestWithParam<bool> {};

TEST_P(UserCommandsSession, RecordsAreWrittenAndReadOnTheOpenSession)
{
    // Run once over TLS and once over HTTP framing.
    const bool tls = GetParam();
    // The knob makes the front end answer a missing record with 404 and its text, checked further
    // down.
    const CaseSetup setup = CaseSetup().withKnobs({"missing-record=404"}).enrolledWith("4711").overTls(tls);
    onStage(setup, [](FrontEnd &frontEnd, const std::string &serial, Context &ctx, Host &host) {
        host.code = "4711";
        const char name[] = "notes";
        const std::string record = "twenty bytes of note";

        void *none = nullptr;
        size_t noneLength = 0;
        // Before user commands are opened, reading and writing records fail with 502 at once and
        // nothing reaches the front end.
        Result early(vxtoken_getUserData(ctx, name, strlen(name), &none, &noneLength));
        EXPECT_EQ(early.status(), 502);
        EXPECT_EQ(early.message(), "Authentication required");
        Result earlySet(vxtoken_setUserData(ctx, name, strlen(name), record.data(), record.size()));
        EXPECT_EQ(earlySet.status(), 502);
        EXPECT_EQ(frontEnd.log().find("connection on"), std::string::npos) << "nothing was sent";

        // Opening user commands raises no event; the code is asked only when a record is first
        // touched.
        Result open(vxtoken_userCommands(ctx, &host));
        ASSERT_EQ(open.status(), 200) << describe(open);
        EXPECT_EQ(open.message(), "User command: ok");
        EXPECT_EQ(host.events, kNoEvents) << "user commands need no confirmation";

        Result set(vxtoken_setUserData(ctx, name, strlen(name), record.data(), record.size()));
        EXPECT_EQ(set.status(), 200) << describe(set);
        EXPECT_EQ(set.message(), "User command: ok");
        EXPECT_EQ(host.events, std::vector<int>{VXTOKEN_EVENT_ENTER_PASSWORD}) << "the code guards the records";

        // Into a buffer the library allocates.
        void *data = nullptr;
        size_t length = 0;
        Result got(vxtoken_getUserData(ctx, name, strlen(name), &data, &length));
        EXPECT_EQ(got.status(), 200) << describe(got);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(static_cast<char *>(data), length), record);
        vxtoken_freeBuffer(data);

        // Into the caller's buffer, large enough.
        char big[64];
        void *bigData = big;
        size_t bigLength = sizeof big;
        Result fits(vxtoken_getUserData(ctx, name, strlen(name), &bigData, &bigLength));
        EXPECT_EQ(fits.status(), 200);
        EXPECT_EQ(std::string(big, bigLength), record);

        // Too small: nothing copied, and no success that reads as an empty record.
        char small[10];
        memset(small, 'x', sizeof small);
        void *smallData = small;
        size_t smallLength = sizeof small;
        Result tooSmall(vxtoken_getUserData(ctx, name, strlen(name), &smallData, &smallLength));
        EXPECT_NE(tooSmall.status(), 200) << describe(tooSmall);
        EXPECT_EQ(smallLength, 0u);
        EXPECT_EQ(std::string(small, sizeof small), std::string(10, 'x'));
        EXPECT_EQ(smallData, static_cast<void *>(small));

        // A record the front end does not have: its status; the session stays open.
        const char absent[] = "absent";
        char absentBuffer[32];
        void *absentData = absentBuffer;
        size_t absentLength = sizeof absentBuffer;
        Result missing(vxtoken_getUserData(ctx, absent, strlen(absent), &absentData, &absentLength));
        EXPECT_EQ(missing.status(), 404);
        EXPECT_EQ(missing.message(), "No such record");
        EXPECT_EQ(absentLength, 0u) << "the buffer holds no record";
        // bigLength was set to 20 by the earlier call, exactly the record's size, so the buffer
        // still counts as large enough.
        Result still(vxtoken_getUserData(ctx, name, strlen(name), &bigData, &bigLength));
        EXPECT_EQ(still.status(), 200) << describe(still);

        // The front end logs the close on its side, so the test waits for that line instead of
        // reading the log at once.
        vxtoken_endContextSession(ctx);
        EXPECT_TRUE(frontEnd.waitForLog("user commands closed by the client")) << frontEnd.log();
        // Once the session is ended, record calls fail with 502 again.
        Result closed(vxtoken_getUserData(ctx, name, strlen(name), &bigData, &bigLength));
        EXPECT_EQ(closed.status(), 502);

        std::string stored;
        // Reads the record from the front end's state directly, showing the write was stored and
        // not only echoed back.
        runProgram({VADIDI_PROGRAM, "--state", frontEnd.stateDir(), "record-get", "--serial", serial, "--name", name},
                   "", &stored);
        EXPECT_EQ(stored, record);
        // A single code event over every record call: the proof from the first write served the
        // rest of the session.
        EXPECT_EQ(host.events, std::vector<int>{VXTOKEN_EVENT_ENTER_PASSWORD}) << "one proof served the session";
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, UserCommandsSession, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Tls" : "Http"; });

TEST(UserCommandsNextOperation, ClosesTheSession)
{
    // With the knob, user commands never ask for the code, so the host needs none here.
    const CaseSetup setup = CaseSetup().withKnobs({"usercommands-code=never"}).enrolledWith("4711");
    onStage(setup, [](FrontEnd &, const std::string &, Context &ctx, Host &host) {
        Result open(vxtoken_userCommands(ctx, &host));
        ASSERT_EQ(open.status(), 200) << describe(open);
        // A ticket transfer on the same context ends the open user-commands session, and the next
        // record call gets 502.
        Result auth(vxtoken_transferTicket(ctx, "Shop:0000002e", &host));
        EXPECT_EQ(auth.status(), 200) << describe(auth);
        char buffer[16];
        void *data = buffer;
        size_t length = sizeof buffer;
        Result after(vxtoken_getUserData(ctx, "x", 1, &data, &length));
        EXPECT_EQ(after.status(), 502);
    });
}

// --- Named operations ----------------------------------------------------------------------

TEST(NamedOperations, ChangedCodeServesTheNextAuthentication)
{
    onStage(CaseSetup().enrolledWith("1111"), [](FrontEnd &, const std::string &, Context &ctx, Host &host) {
        host.code = "1111";
        host.newCode = "2222";
        Result change(vxtoken_vadidiOperation(ctx, "changepassword", &host));
        EXPECT_EQ(change.status(), 200) << describe(change);
        // Event 3 takes the current code and event 4 the new one; both show the same description
        // text.
        EXPECT_EQ(host.events, (std::vector<int>{3, 4}));
        EXPECT_EQ(host.descriptions, (std::vector<std::string>{"Enter password", "Enter password"}));

        host.events.clear();
        host.code = "1111";
        // On the same context, the old code now gets 402 and the new one 200.
        Result old(vxtoken_transferTicket(ctx, "Shop:p:0000002f", &host));
        EXPECT_EQ(old.status(), 402) << describe(old);
        host.code = "2222";
        Result fresh(vxtoken_transferTicket(ctx, "Shop:p:0000002f", &host));
        EXPECT_EQ(fresh.status(), 200) << describe(fresh);
    });
}

TEST(NamedOperations, ParameterBlobTravelsWithTheKeysFirstMessage)
{
    onStage(CaseSetup().enrolledWith("4711"), [](FrontEnd &frontEnd, const std::string &, Context &ctx, Host &host) {
        host.code = "4711";
        // Five bytes, which the front end reports as "parameter of 5 bytes" in its log.
        const unsigned char blob[] = {1, 2, 3, 4, 5};
        Result r(vxtoken_vadidiOperationWithParam(ctx, "newkeyset", blob, sizeof blob, &host));
        EXPECT_EQ(r.status(), 200) << describe(r);
        // Result::ticket gives "<null>" when the operation hands back no ticket.
        EXPECT_EQ(r.ticket(), "<null>") << "operations without a ticket give none";
        EXPECT_NE(frontEnd.log().find("parameter of 5 bytes"), std::string::npos) << frontEnd.log();
    });
}

TEST(NamedOperations, DeletedTokenLeavesTheContextWithoutKey)
{
    // A key with a display, so the deletion is confirmed on the key itself.
    const CaseSetup setup = CaseSetup().enrolledWith("4711").keyWithDisplay();
    onStage(setup, [](FrontEnd &frontEnd, const std::string &serial, Context &ctx, Host &host) {
        host.code = "4711";
        Result r(vxtoken_vadidiOperation(ctx, "deletetoken", &host));
        EXPECT_EQ(r.status(), 200) << describe(r);
        // The code, then the confirmation on the key's own display.
        EXPECT_EQ(host.events, (std::vector<int>{3, 7, 8}));
        EXPECT_EQ(vxtoken_isContextTokenValid(ctx), 0);
        // The context's key object is deleted exactly once, and the front end's user listing no
        // longer has the serial.
        EXPECT_EQ(host.destroyed->load(), 1) << "the context's key was deleted, not leaked";
        std::string users;
        runProgram({VADIDI_PROGRAM, "--state", frontEnd.stateDir(), "users"}, "", &users);
        EXPECT_EQ(users.find(serial), std::string::npos) << users;
    });
}

TEST(NamedOperations, RecoveryIsSetUpAndEmployed)
{
    // One knob sets the recovery key length employrecovery uses; the other lists the steps
    // resetpassword goes through, ending with a new code.
    const CaseSetup setup =
        CaseSetup()
            .withKnobs({"employrecovery.recovery-key-length=265",
                        "resetpassword.steps=key-auth,require-user,recovery-code,recovery-verify,new-code"})
            .enrolledWith("1111");
    onStage(setup, [](FrontEnd &frontEnd, const std::string &, Context &ctx, Host &host) {
        host.code = "1111";
        host.newCode = "R-2468";
        // The host's newCode, "R-2468", becomes the recovery code.
        Result setup(vxtoken_vadidiOperation(ctx, "setuprecovery", &host));
        EXPECT_EQ(setup.status(), 200) << describe(setup);
        // The code, then the new recovery code; the recovery key comes from
        // that same new code without a third question.
        EXPECT_EQ(host.events, (std::vector<int>{3, 4}));
        EXPECT_NE(frontEnd.log().find("recovery key set on the key"), std::string::npos) << frontEnd.log();

        // Recovery with the recovery code (asked for the proof and again for
        // the key), then a new access code.
        host.events.clear();
        // The recovery code answers both code events of the reset, and "3333" answers the new-code
        // event.
        host.code = "R-2468";
        host.newCode = "3333";
        Result employ(vxtoken_vadidiOperation(ctx, "resetpassword", &host));
        EXPECT_EQ(employ.status(), 200) << describe(employ);
        EXPECT_EQ(host.events, (std::vector<int>{3, 3, 4}));
        EXPECT_NE(frontEnd.log().find("recovery key checked by the key"), std::string::npos) << frontEnd.log();

        // A key length the key cannot take is refused before the code is
        // asked for the derivation.
        host.events.clear();
        // host.code still holds the recovery code here; the operation ends after one code event,
        // with 500.
        Result tooLong(vxtoken_vadidiOperation(ctx, "employrecovery", &host));
        EXPECT_EQ(tooLong.status(), 500) << describe(tooLong);
        EXPECT_EQ(tooLong.message(), "Internal error occurred while performing recovery operation");
        EXPECT_EQ(host.events, std::vector<int>{3}) << "only the proof asked for the code";

        host.events.clear();
        // The code set by the reset serves a ticket with the p field, so the failed operation
        // before it left the code as it was.
        host.code = "3333";
        Result fresh(vxtoken_transferTicket(ctx, "Shop:p:00000030", &host));
        EXPECT_EQ(fresh.status(), 200) << describe(fresh);
    });
}

TEST(NamedOperations, RecoveryKeyWithTooFewIterationsIsRefused)
{
    // The knob sets the iteration count for the recovery key; setup refuses it with 500, names
    // iterations in its message, and sets nothing on the key.
    const CaseSetup setup = CaseSetup().withKnobs({"recovery-iterations=1"}).enrolledWith("1111");
    onStage(setup, [](FrontEnd &frontEnd, const std::string &, Context &ctx, Host &host) {
        host.code = "1111";
        host.newCode = "R-2468";
        Result r(vxtoken_vadidiOperation(ctx, "setuprecovery", &host));
        EXPECT_EQ(r.status(), 500) << describe(r);
        EXPECT_NE(r.message().find("iteration"), std::string::npos) << describe(r);
        EXPECT_EQ(frontEnd.log().find("recovery key set on the key"), std::string::npos);
    });
}

TEST(NamedOperations, NamesAreMatchedExactlyWithoutConnecting)
{
    onStage(CaseSetup().noKeyInContext(), [](FrontEnd &frontEnd, const std::string &, Context &ctx, Host &host) {
        int on = 1;
        // With errors shown, each refused name raises event 9 carrying 501.
        vxtoken_setParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS, &on);
        // The cast gives the list one element type, const char *; a bare nullptr would not fit
        // with the string literals. Letter case, a trailing space, the empty name, a null pointer
        // and "usercommands" are all refused.
        for (const char *name : {"Auth", "AUTH", "auth ", "", "usercommands", static_cast<const char *>(nullptr)}) {
            host.events.clear();
            Result r(vxtoken_vadidiOperation(ctx, name, &host));
            EXPECT_EQ(r.status(), 501) << (name ? name : "NULL");
            EXPECT_EQ(r.message(), "Unknown operation");
            EXPECT_EQ(host.events, std::vector<int>{VXTOKEN_EVENT_OPERATION_FAILED});
            EXPECT_EQ(host.failedStatus, 501);
        }
        // None of the refused names opened a connection to the front end.
        EXPECT_EQ(frontEnd.log().find("connection on"), std::string::npos);
    });
}

// --- The front end's faults ---------------------------------------------------------------

struct FaultCase {
    const char *name;
    // Knobs for the front end; fault picks the failure and fault-at the message it strikes at.
    std::vector<std::string> knobs;
    bool tls;
    int status;
    const char *text;
    int timeoutMs;  // the library's wait for each message; 0 keeps its default
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class OperationFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OperationFaults, EndWithTheirStatus)
{
    const FaultCase c = GetParam();
    const CaseSetup setup = CaseSetup().withKnobs(c.knobs).overTls(c.tls);
    onStage(setup, [&c](FrontEnd &, const std::string &, Context &ctx, Host &host) {
        // The wait is changed only when the case asks; 0 keeps the library's default.
        if (c.timeoutMs)
            vxtoken::VadiDISession::setConnectionTimeout(c.timeoutMs);
        Result r(vxtoken_transferTicket(ctx, "Shop:00000031", &host));
        EXPECT_EQ(r.status(), c.status) << describe(r);
        EXPECT_EQ(r.message(), c.text);
        // The key's transaction is closed and the key stays the context's.
        EXPECT_EQ(vxtoken_isContextTokenValid(ctx), 1);
        EXPECT_EQ(host.destroyed->load(), 0);
    });
}

// Traced: a 300 ms stall fits inside the default wait and ends at 200; a 6000 ms stall against a
// 1000 ms wait ends at 504; status=201 with text=Done comes back as 201 "Done"; pings at all or
// selected messages are answered and the operation still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperationFaults,
    ::testing::Values(
        FaultCase{"Version2", {"fault=v2"}, true, 505, "Error communicating with Vexlor network", 0},
        FaultCase{"Version2OverHttp", {"fault=v2"}, false, 505, "Error communicating with Vexlor network", 0},
        FaultCase{"UnknownSessionAlternative",
                  {"fault=unknown-session-choice"},
                  true,
                  505,
                  "Error communicating with Vexlor network",
                  0},
        FaultCase{"UndecodableKeyMessage",
                  {"fault=bad-card-payload"},
                  true,
                  500,
                  "Failed to communicate with Vexlor network",
                  0},
        FaultCase{"UnknownKeyMessageAlternative", {"fault=unknown-card-choice"}, true, 500, "Unknown error", 0},
        FaultCase{"NeitherStatusNorPayload", {"fault=empty", "fault-at=3"}, true, 500, "Unknown error", 0},
        FaultCase{"ConnectionDropped",
                  {"fault=drop", "fault-at=2"},
                  true,
                  504,
                  "Connection to Vexlor network has been lost",
                  0},
        FaultCase{"ConnectionDroppedOverHttp",
                  {"fault=drop", "fault-at=2"},
                  false,
                  504,
                  "Connection to Vexlor network has been lost",
                  0},
        FaultCase{"GarbageOnTheStream", {"fault=garbage"}, true, 504, "Connection to Vexlor network has been lost", 0},
        FaultCase{"UndecodableSessionKey",
                  {"fault=bad-session-key", "fault-at=6"},
                  true,
                  505,
                  "Internal error, failed to communicate with Vexlor network",
                  0},
        FaultCase{"FinalMessageDropped",
                  {"fault=drop", "fault-at=7"},
                  true,
                  504,
                  "Connection to Vexlor network has been lost",
                  0},
        FaultCase{"SlowFrontEndIsWaitedFor", {"fault=stall", "stall-ms=300"}, true, 200, "OK", 0},
        FaultCase{"FrontEndPastTheTimeOut",
                  {"fault=stall", "stall-ms=6000"},
                  true,
                  504,
                  "Connection to Vexlor network has been lost",
                  1000},
        FaultCase{"StatusAndTextOfTheFrontEnd", {"status=201", "text=Done"}, true, 201, "Done", 0},
        FaultCase{"RefusalOfTheFrontEnd", {"status=503"}, true, 503, "Service unavailable", 0},
        FaultCase{"PingsAreAnswered", {"ping=all"}, true, 200, "OK", 0},
        FaultCase{"PingsAreAnsweredOverHttp", {"ping=1,3,6"}, false, 200, "OK", 0},
        FaultCase{"InterimHttpResponses", {"http-continue=on"}, false, 200, "OK", 0}),
    [](const auto &info) { return info.param.name; });

// A final status other than 200 that comes with a text still yields the renewed ticket.
TEST(OperationStatus, FinalStatusWithTextStillReadsTheNewTicket)
{
    const CaseSetup setup = CaseSetup().withKnobs({"status=201", "text=Done"});
    onStage(setup, [](FrontEnd &, const std::string &, Context &ctx, Host &host) {
        Result r(vxtoken_transferTicket(ctx, "Shop:00000032", &host));
        EXPECT_EQ(r.status(), 201) << describe(r);
        EXPECT_EQ(r.ticket().rfind("Shop:00000032:", 0), 0u) << r.ticket();
    });
}

// --- Failures inside a factor ------------------------------------------------------------------

// A key whose handling of the front end's messages throws.
class ThrowingToken : public tokentest::KeysimToken {
public:
    using KeysimToken::KeysimToken;
    int handleMessage(const void *, unsigned long, void *, unsigned long *) override
    {
        throw std::runtime_error("broken key object");
    }
    // Counts each cleanup, then does the base cleanup.
    void cleanup(vxtoken::VadiDISession *session) override
    {
        ++cleanups;
        KeysimToken::cleanup(session);
    }
    int cleanups = 0;
};

TEST(FactorFailure, ExceptionEndsTheOperationLikeAnyFailure)
{
    onStage(CaseSetup().noKeyInContext(), [](FrontEnd &frontEnd, const std::string &serial, Context &ctx, Host &host) {
        // The throwing key is connected before it is set as the context's key, bypassing the host.
        auto *token = new ThrowingToken(makeKey(serial));
        token->connect(nullptr);
        vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, token);
        Result r(vxtoken_transferTicket(ctx, "Shop:00000033", &host));
        EXPECT_EQ(r.status(), 500) << describe(r);
        EXPECT_EQ(r.message(), "Unknown error");
        // The exception ends the operation with 500 "Unknown error", and cleanup runs exactly
        // once.
        EXPECT_EQ(token->cleanups, 1) << "cleaned up once, as after any failure";
        // The front end sees its conversation closed, not left hanging.
        EXPECT_TRUE(frontEnd.waitForLog("conversation ended: closed")) << frontEnd.log();
    });
}

// --- Cancel ------------------------------------------------------------------------------------

class OperationCancel : public ::testing::TestWithParam<bool> {};

TEST_P(OperationCancel, FromAnotherThreadEndsTheConversationPromptly)
{
    const bool tls = GetParam();
    // The front end stalls for 60 seconds at message 2, so only the cancel can end the operation
    // within the two seconds checked below.
    const CaseSetup setup = CaseSetup().withKnobs({"fault=stall", "fault-at=2", "stall-ms=60000"}).overTls(tls);
    onStage(setup, [](FrontEnd &frontEnd, const std::string &, Context &ctx, Host &host) {
        // done is read from this thread while the worker runs; status, text and finished are read
        // only after join, which orders them after the worker's writes.
        std::atomic<bool> done{false};
        std::chrono::steady_clock::time_point finished;
        int status = 0;
        std::string text;
        std::thread operation([&] {
            Result r(vxtoken_transferTicket(ctx, "Shop:00000034", &host));
            status = r.status();
            text = r.message();
            finished = std::chrono::steady_clock::now();
            done = true;
        });
        // The operation is blocked in the stall, so it cannot have finished yet.
        ASSERT_TRUE(frontEnd.waitForLog("fault stall")) << frontEnd.log();
        EXPECT_FALSE(done.load());
        auto cancelled = std::chrono::steady_clock::now();
        // Cancelled from a thread other than the one running the operation; 590 must arrive within
        // 2 s.
        vxtoken_cancelContext(ctx);
        operation.join();
        EXPECT_EQ(status, 590);
        EXPECT_EQ(text, "User has cancelled the operation");
        EXPECT_LT(finished - cancelled, 2s);

        // The context serves the next operation.
        Result next(vxtoken_vadidiOperation(ctx, "nosuchoperation", &host));
        EXPECT_EQ(next.status(), 501);
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, OperationCancel, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Tls" : "Http"; });

TEST(OperationCancelDuringEvent, TakesEffectOnceTheCallbackReturns)
{
    onStage(CaseSetup(), [](FrontEnd &frontEnd, const std::string &, Context &ctx, Host &host) {
        // The cancel comes from another thread and is joined before the callback returns, so it is
        // in place when the operation resumes: the result is 590 and no ticket is registered.
        host.before = [](VXTokenContext c, VXTokenEvent_t event) -> std::optional<int> {
            if (event == VXTOKEN_EVENT_CONFIRM_SESSION) {
                // The host's cancel button, pressed while the dialog is up.
                std::thread other([c] { vxtoken_cancelContext(c); });
                other.join();
            }
            return std::nullopt;
        };
        Result r(vxtoken_transferTicket(ctx, "Shop:00000035", &host));
        EXPECT_EQ(r.status(), 590) << describe(r);
        EXPECT_EQ(frontEnd.log().find("ticket registered"), std::string::npos);
    });
}

// --- Event 9 -----------------------------------------------------------------------------------

TEST(FailedOperationEvent, CarriesTheResultDuringTheEvent)
{
    // With errors shown and the v2 fault, the confirmation is followed by event 9, and the host
    // reads the failed status and message during that event.
    onStage(CaseSetup().withKnobs({"fault=v2"}), [](FrontEnd &, const std::string &, Context &ctx, Host &host) {
        int on = 1;
        vxtoken_setParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS, &on);
        Result r(vxtoken_transferTicket(ctx, "Shop:00000036", &host));
        EXPECT_EQ(r.status(), 505);
        EXPECT_EQ(host.events, (std::vector<int>{2, 9}));
        EXPECT_EQ(host.failedStatus, 505);
        EXPECT_EQ(host.failedMessage, "Error communicating with Vexlor network");
        // After the event the failed-result parameter reads 0.
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_FAILED_RESULT), 0) << "only during the event";

        // Declined: no event 9.
        host.events.clear();
        // A declined confirmation ends at 603 without event 9.
        host.confirmAnswer = 0;
        Result declined(vxtoken_transferTicket(ctx, "Shop:00000036", &host));
        EXPECT_EQ(declined.status(), 603);
        EXPECT_EQ(host.events, std::vector<int>{2});
    });
}

// --- What reaches the log ------------------------------------------------------------------------

TEST(LogContent, NoSecretReachesTheLog)
{
    // All logging during the test goes at level 6 into a file in the isolated home as well.
    runIsolated([](const std::string &home) {
        std::string mirrorPath = home + "/mirror.log";
        FILE *mirror = fopen(mirrorPath.c_str(), "w");
        ASSERT_NE(mirror, nullptr);
        int verbose = 6;
        vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &verbose);
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, mirror);

        FrontEnd frontEnd;
        ASSERT_TRUE(frontEnd.ready());
        std::string serial = randomSerial();
        // Distinct, unusual strings, so a match in the log can only come from these values.
        const std::string code = "Code-81726354";
        const std::string newCode = "Fresh-55443322";
        const std::string recordText = "record-content-9f8e7d6c";
        frontEnd.enroll(serial, code);
        Context ctx;
        Host host;
        host.putKey(ctx, makeKey(serial));
        host.code = code;
        // A ticket with the p field and a third field, so both the code and the ticket's own
        // secret part travel through the log path.
        const std::string ticket = "Secret%20Shop:p:00000037:t0k3n-s3cr3t";
        Result auth(vxtoken_transferTicket(ctx, ticket.c_str(), &host));
        ASSERT_EQ(auth.status(), 200) << describe(auth);
        Result open(vxtoken_userCommands(ctx, &host));
        ASSERT_EQ(open.status(), 200);
        Result set(vxtoken_setUserData(ctx, "r", 1, recordText.data(), recordText.size()));
        ASSERT_EQ(set.status(), 200);
        void *data = nullptr;
        size_t length = 0;
        Result got(vxtoken_getUserData(ctx, "r", 1, &data, &length));
        ASSERT_EQ(got.status(), 200);
        vxtoken_freeBuffer(data);
        vxtoken_endContextSession(ctx);
        host.newCode = newCode;
        Result change(vxtoken_vadidiOperation(ctx, "changepassword", &host));
        ASSERT_EQ(change.status(), 200) << describe(change);

        // The mirror is detached before the file is closed, so the logger holds no closed FILE
        // afterwards.
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
        fclose(mirror);
        std::string log = readFile(mirrorPath);
        // The line that starts each operation must be present, so an empty log cannot pass the
        // searches below.
        ASSERT_NE(log.find("Starting new operation ticket=<"), std::string::npos) << "the log was captured";
        std::string sessionKey(static_cast<const char *>(auth.value.sessionKey), auth.value.sessionKeyLength);
        auto *key = static_cast<const unsigned char *>(auth.value.sessionKey);
        // The list holds the given and returned tickets and their last fields, both codes, the
        // record, the whole session key in lower- and upper-case hex, and its first 8 bytes as
        // space-separated hex in both cases.
        for (const std::string &secret :
             {ticket, std::string("t0k3n-s3cr3t"), auth.ticket(), auth.ticket().substr(auth.ticket().rfind(':') + 1),
              code, newCode, recordText, halvane::hex::encode(key, auth.value.sessionKeyLength),
              halvane::hex::encode(key, auth.value.sessionKeyLength, halvane::hex::Case::Upper),
              halvane::hex::encode(key, 8, halvane::hex::Case::Lower, ' '),
              halvane::hex::encode(key, 8, halvane::hex::Case::Upper, ' ')}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds \"" << secret << "\"";
        }
    });
}

// A build that still trusts the test root it made says so in the log, at
// warning level, the first time it opens a channel to the front end: once,
// however many it opens. A channel with HTTP framing anchors in no root and
// says nothing.
TEST(LogContent, TheTestRootIsNamedOnceAtWarningLevel)
{
    runIsolated([](const std::string &) {
        // Counts the lines that carry both the warning-level vxtoken marker and the test-root
        // warning text.
        halvane::test::LogMirror mirror;
        ASSERT_TRUE(mirror.ready());
        auto warnings = [&] { return mirror.countLines({"/W/vxtoken/", VEXLORNS_TEST_ROOT_WARNING}); };

        FrontEnd frontEnd;
        ASSERT_TRUE(frontEnd.ready());
        Context ctx;
        Host host;
        host.putKey(ctx, makeKey(randomSerial()));
        // HTTP framing first: this channel anchors in no root, so no warning yet.
        vxtoken_setSsl(0);
        Result plain(vxtoken_transferTicket(ctx, "Shop:00000040", &host));
        ASSERT_EQ(plain.status(), 200) << describe(plain);
        EXPECT_EQ(warnings(), 0u) << mirror.text();

        // Three TLS operations with tickets "Shop:00000041" to "Shop:00000043" must give one
        // warning, not three.
        vxtoken_setSsl(1);
        for (int i = 0; i < 3; ++i) {
            const std::string ticket = "Shop:0000004" + std::to_string(1 + i);
            Result r(vxtoken_transferTicket(ctx, ticket.c_str(), &host));
            ASSERT_EQ(r.status(), 200) << describe(r);
        }
        EXPECT_EQ(warnings(), 1u) << mirror.text();
    });
}

}  // namespace
