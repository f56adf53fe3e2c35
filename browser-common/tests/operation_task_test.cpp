// The general operation task against the real token library: which
// requesters may set which keys, what the token library sees during and
// after the operation, the diagnostics flags, the plug-in's own refusals,
// and the report for each kind of result, the last against the simulated
// front end and a simulated network key.
#include <ctype.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "signin_test_support.h"
#include "vxsignin/operation_task.h"

namespace {

using namespace signintest;
using vxsignin::HexText;
using vxsignin::OperationRequest;
using vxsignin::SigninHost;
using vxsignin::TaskReport;
using Bytes = std::vector<unsigned char>;

// Operations that never reach the front end fall back to the shared loopback
// and the caller's HOME: give the whole process a HOME of its own.
class PrivateHome : public ::testing::Environment {
public:
    // Runs once before any test of the binary. The TempDir lives until TearDown, so HOME names an
    // existing directory for the whole run; the overwrite flag 1 replaces any HOME the caller had.
    void SetUp() override
    {
        home_ = std::make_unique<TempDir>();
        setenv("HOME", home_->path().c_str(), 1);
    }
    // The directory is kept until every test has finished.
    void TearDown() override { home_.reset(); }

private:
    std::unique_ptr<TempDir> home_;
};
// Registering during static initialisation hands the environment to gtest, which owns it from then
// on. The pointer is kept only so that the call runs.
[[maybe_unused]] ::testing::Environment *const privateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// Copies of the two privileged names as std::string, so cases can build look-alikes by
// concatenation, as in kFirstName + ".".
const std::string kFirstName(vxsignin::kPrivilegedHostNames[0]);
const std::string kSecondName(vxsignin::kPrivilegedHostNames[1]);

// Look-alikes of a privileged name that differ in letter case only.
std::string allCapitals(std::string name)
{
    // toupper is given an unsigned char value, so a byte above 127 never reaches it as a negative
    // number.
    for (char &c : name)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string firstCapital(std::string name)
{
    // Needs a non-empty name; only the first letter changes, so "abc" becomes "Abc".
    name[0] = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
    return name;
}

// The five privileged keys, as bits of a case's mask.
enum Key : unsigned {
    FirstKeyType = 1,
    SecondKeyType = 2,
    InsertText = 4,
    ReplaceText = 8,
    ReplaceText2 = 16,
    // Each key is its own power of two, so cases combine keys with |; AllKeys is 1+2+4+8+16 = 31.
    AllKeys = 31,
};

constexpr char kFirstType[] = "tessivo";           // key type 1
constexpr char kSecondType[] = "blank2ndservice";  // key type 6
// A different text for each dialog, so a text seen in an event proves which parameter it came
// from.
constexpr char kInsert[] = "Insert your key";
constexpr char kReplace[] = "Take out the old key";
constexpr char kReplace2[] = "Put in the new key";

// Gives the parameter in the host's own form: the plug-in gets hex text, the native host bytes
// already decoded, both the same 0x0A 0xFF. Keys outside the mask stay empty, which the task
// treats as not given. The default operation name is one the token library answers with 501
// without connecting.
OperationRequest requestWith(unsigned keys, SigninHost host, const std::string &operation = "nosuchop")
{
    OperationRequest request;
    request.operation = operation;
    // Only read by the "auth" operation; other operations ignore it.
    request.ticket = "Shop:0000002a";
    if (host == SigninHost::Plugin)
        request.param = HexText{"0aff"};
    else
        request.param = Bytes{0x0A, 0xFF};
    if (keys & FirstKeyType)
        request.firstKeyType = kFirstType;
    if (keys & SecondKeyType)
        request.secondKeyType = kSecondType;
    if (keys & InsertText)
        request.insertDialogText = kInsert;
    if (keys & ReplaceText)
        request.replaceDialogText = kReplace;
    if (keys & ReplaceText2)
        request.replaceDialogText2 = kReplace2;
    return request;
}

// The parameters a task touches, read back from the token library.
struct Snapshot {
    // Each field holds what vxtoken_getParam reads back. The user data and the texts are compared
    // as addresses, e.g. userData against reinterpret_cast<intptr_t>(&task).
    intptr_t userData, firstKeyType, secondKeyType, insertText, replaceText, replaceText2, showErrors, html;
    // The defaulted == compares all eight fields, so one changed parameter makes two snapshots
    // differ.
    bool operator==(const Snapshot &) const = default;
};

// Lets gtest print both snapshots when EXPECT_EQ(snapshot(ctx), before) fails.
std::ostream &operator<<(std::ostream &os, const Snapshot &s)
{
    return os << "{userData " << s.userData << ", types " << s.firstKeyType << "/" << s.secondKeyType << ", texts "
              << s.insertText << "/" << s.replaceText << "/" << s.replaceText2 << ", showErrors " << s.showErrors
              << ", html " << s.html << "}";
}

Snapshot snapshot(VXTokenContext ctx)
{
    // The key types are read through the numeric parameters, not the _NAME ones used for setting.
    // The test therefore sees what the library made of the names.
    return {vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA),
            vxtoken_getParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE),
            vxtoken_getParam(ctx, VXTOKEN_PARAM_SECOND_KEY_TYPE),
            vxtoken_getParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT),
            vxtoken_getParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT),
            vxtoken_getParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2),
            vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS),
            vxtoken_getParam(ctx, VXTOKEN_PARAM_HTML_DIAGNOSTICS)};
}

std::string describe(const std::optional<TaskReport> &report)
{
    // Turns a report into text such as 501 "Unknown operation", or "no report", for failure
    // messages.
    return report ? std::to_string(report->code) + " \"" + report->text + "\"" : "no report";
}

// A context that already carries values of an earlier user, so any change a
// task makes (or does not make) shows.
class OperationTaskTest : public ::testing::Test {
protected:
    // Every parameter the task can touch gets an earlier value first. The show-errors and HTML
    // flags get 7 and 9, which diagnosticsFlags never produces, so any write by the task shows.
    void SetUp() override
    {
        vxtoken_setParam(ctx, VXTOKEN_PARAM_USER_DATA, &earlierUser);
        vxtoken_setParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME, "service");
        vxtoken_setParam(ctx, VXTOKEN_PARAM_SECOND_KEY_TYPE_NAME, "blank");
        vxtoken_setParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT, earlierInsert);
        vxtoken_setParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT, earlierReplace);
        vxtoken_setParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2, earlierReplace2);
        vxtoken_setParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS, &earlierShowErrors);
        vxtoken_setParam(ctx, VXTOKEN_PARAM_HTML_DIAGNOSTICS, &earlierHtml);
        // Taken after all the writes, so expectUntouched compares against exactly this prepared
        // state.
        before = snapshot(ctx);
        // The earlier names must read back as non-zero key types; otherwise a reset to no key type
        // (0) could not be told apart from leaving them alone.
        ASSERT_EQ(before.firstKeyType, 2);
        ASSERT_EQ(before.secondKeyType, 3);
    }

    std::optional<TaskReport> run(const OperationRequest &request, const std::string &protocol,
                                  const std::string &domain, SigninHost host)
    {
        // Passes &task as the task pointer, so the operation's user data and the events it raises
        // come back to this fixture's TestTask. The string_views in the origin point into the
        // caller's strings, which outlive the call.
        return vxsignin::runOperationTask(ctx, request, {protocol, domain}, host, &task);
    }

    // A refusal leaves the token library exactly as it was and runs nothing.
    void expectUntouched()
    {
        // The whole snapshot, flags included, must equal the prepared state, and no event may have
        // been raised.
        EXPECT_EQ(snapshot(ctx), before);
        EXPECT_TRUE(task.seen.empty());
    }

    // After any operation the key types read back as none and the dialog
    // texts as null; the operation ran with the task as its user data.
    void expectCleared()
    {
        Snapshot after = snapshot(ctx);
        // The task made &task the user data, replacing &earlierUser.
        EXPECT_EQ(after.userData, reinterpret_cast<intptr_t>(&task));
        EXPECT_EQ(after.firstKeyType, 0);
        EXPECT_EQ(after.secondKeyType, 0);
        EXPECT_EQ(after.insertText, 0);
        EXPECT_EQ(after.replaceText, 0);
        EXPECT_EQ(after.replaceText2, 0);
    }

    Context ctx;
    TestTask task;
    // Only its address is used, as the earlier user data; the int's value never matters.
    int earlierUser = 0;
    // String literals, so the addresses the context keeps stay valid for the whole test.
    const char *earlierInsert = "earlier insert text";
    const char *earlierReplace = "earlier replace text";
    const char *earlierReplace2 = "earlier second replace text";
    // The values 7 and 9 are ones no task writes, so an unchanged flag is recognisable.
    int earlierShowErrors = 7;
    int earlierHtml = 9;
    Snapshot before{};
};

// --- The origin rule -------------------------------------------------------------------------

struct OriginCase {
    const char *name;
    SigninHost host;
    std::string protocol;
    std::string domain;
    // A bit mask of Key values naming the privileged keys the request carries.
    unsigned keys;
    // Whether the task must refuse with the prohibited-keys report and leave the context alone.
    bool refused;
};

// gtest prints each case by its name only.
void PrintTo(const OriginCase &c, std::ostream *os) { *os << c.name; }

// Combines the prepared fixture with parameters, so each case starts from a fresh context holding
// the earlier values.
class OriginRule : public OperationTaskTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(OriginRule, PrivilegedKeysOnlyFromTheServiceHostsOverHttps)
{
    const OriginCase &c = GetParam();
    OperationRequest request = requestWith(c.keys, c.host);
    // The protocol and domain are passed as the case gives them, without any normalising, so
    // look-alikes reach the comparison unchanged.
    std::optional<TaskReport> report = run(request, c.protocol, c.domain, c.host);

    if (c.refused) {
        EXPECT_EQ(report, (TaskReport{500, "some request parameters are prohibited from this domain"}))
            << describe(report);
        expectUntouched();
        return;
    }
    // The unknown name is the token library's own answer, without connecting.
    EXPECT_EQ(report, (TaskReport{501, "Unknown operation"})) << describe(report);
    // The failure event shows what the operation ran with: the key types
    // always (none when not given), each dialog text only when given.
    ASSERT_EQ(task.seen.size(), 1u);
    const Seen &seen = task.seen[0];
    EXPECT_EQ(seen.event, VXTOKEN_EVENT_OPERATION_FAILED);
    EXPECT_EQ(seen.firstKeyType, c.keys & FirstKeyType ? 1 : 0);
    EXPECT_EQ(seen.secondKeyType, c.keys & SecondKeyType ? 6 : 0);
    // An empty text is never passed to the library, so the earlier text stays while the operation
    // runs. With mask InsertText, for example, the replace dialog still shows earlierReplace.
    EXPECT_EQ(seen.insertText, c.keys & InsertText ? kInsert : earlierInsert);
    EXPECT_EQ(seen.replaceText, c.keys & ReplaceText ? kReplace : earlierReplace);
    EXPECT_EQ(seen.replaceText2, c.keys & ReplaceText2 ? kReplace2 : earlierReplace2);
    // Afterwards even the earlier texts are gone, since the task clears all three to null.
    expectCleared();
}

// Trace of PluginProtocolWithColon: the plug-in compares against "https", so "https:" is not
// privileged, and AllKeys is non-empty, so the request is refused. NoOriginWithoutPrivilegedKeys
// is unprivileged too, but carries no key, so it runs.
INSTANTIATE_TEST_SUITE_P(
    Requesters, OriginRule,
    ::testing::Values(
        // Anyone may run operations with the ordinary keys.
        OriginCase{"PlainHttpWithoutPrivilegedKeys", SigninHost::Plugin, "http", kFirstName, 0, false},
        OriginCase{"OtherHttpsHostWithoutPrivilegedKeys", SigninHost::Plugin, "https", "example.com", 0, false},
        OriginCase{"NativeOtherHostWithoutPrivilegedKeys", SigninHost::NativeHost, "https:", "example.com", 0, false},
        OriginCase{"NoOriginWithoutPrivilegedKeys", SigninHost::Plugin, "", "", 0, false},
        // The service's own pages may set them all.
        OriginCase{"PluginFirstNameAllKeys", SigninHost::Plugin, "https", kFirstName, AllKeys, false},
        OriginCase{"PluginSecondNameAllKeys", SigninHost::Plugin, "https", kSecondName, AllKeys, false},
        OriginCase{"NativeFirstNameAllKeys", SigninHost::NativeHost, "https:", kFirstName, AllKeys, false},
        OriginCase{"NativeSecondNameOnlyInsertText", SigninHost::NativeHost, "https:", kSecondName, InsertText, false},
        OriginCase{"PluginOnlyTheReplaceTexts", SigninHost::Plugin, "https", kFirstName, ReplaceText | ReplaceText2,
                   false},
        // Any one privileged key from anywhere else is refused.
        OriginCase{"PlainHttpServiceHostInsertText", SigninHost::Plugin, "http", kFirstName, InsertText, true},
        OriginCase{"OtherHostFirstKeyType", SigninHost::Plugin, "https", "example.com", FirstKeyType, true},
        OriginCase{"OtherHostSecondKeyType", SigninHost::Plugin, "https", "example.com", SecondKeyType, true},
        OriginCase{"OtherHostInsertText", SigninHost::Plugin, "https", "example.com", InsertText, true},
        OriginCase{"OtherHostReplaceText", SigninHost::Plugin, "https", "example.com", ReplaceText, true},
        OriginCase{"OtherHostReplaceText2", SigninHost::Plugin, "https", "example.com", ReplaceText2, true},
        OriginCase{"NativeOtherHostAllKeys", SigninHost::NativeHost, "https:", "example.com", AllKeys, true},
        OriginCase{"NativePlainHttp", SigninHost::NativeHost, "http:", kFirstName, InsertText, true},
        // The protocol as the other host spells it does not count.
        OriginCase{"PluginProtocolWithColon", SigninHost::Plugin, "https:", kFirstName, AllKeys, true},
        OriginCase{"NativeProtocolWithoutColon", SigninHost::NativeHost, "https", kFirstName, InsertText, true},
        // Look-alike host names.
        OriginCase{"NameInCapitals", SigninHost::Plugin, "https", allCapitals(kFirstName), InsertText, true},
        OriginCase{"NameWithOneCapital", SigninHost::NativeHost, "https:", firstCapital(kSecondName), InsertText, true},
        OriginCase{"NameWithTrailingDot", SigninHost::Plugin, "https", kFirstName + ".", InsertText, true},
        OriginCase{"NameWithPort", SigninHost::Plugin, "https", kFirstName + ":443", InsertText, true},
        OriginCase{"SubdomainOfName", SigninHost::Plugin, "https", "www." + kSecondName, FirstKeyType, true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Diagnostics ------------------------------------------------------------------------------

struct DiagnosticsCase {
    const char *name;
    std::string diagnostics;
    // The expected values of the HTML flag and the show-errors flag after the task.
    int html;
    int showErrors;
};

void PrintTo(const DiagnosticsCase &c, std::ostream *os) { *os << c.name; }

class Diagnostics : public OperationTaskTest, public ::testing::WithParamInterface<DiagnosticsCase> {};

// Uses a foreign origin and no privileged keys, so the request always reaches the operation and
// only the diagnostics word varies.
TEST_P(Diagnostics, OnlyTheExactWordHtmlTurnsOffErrorEvents)
{
    const DiagnosticsCase &c = GetParam();
    OperationRequest request = requestWith(0, SigninHost::Plugin);
    request.diagnostics = c.diagnostics;
    std::optional<TaskReport> report = run(request, "https", "example.com", SigninHost::Plugin);

    // The report is the same 501 for every word; the flags only change how the failure is shown.
    EXPECT_EQ(report, (TaskReport{501, "Unknown operation"})) << describe(report);
    // Both flags stay as set until the next task.
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_HTML_DIAGNOSTICS), c.html);
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS), c.showErrors);
    // They were in place while the operation ran: the token library raised
    // its failure event only when errors are to be shown.
    if (c.showErrors) {
        ASSERT_EQ(task.seen.size(), 1u);
        EXPECT_EQ(task.seen[0].event, VXTOKEN_EVENT_OPERATION_FAILED);
        // The event saw the HTML flag already set. The flag is 0 here in every case, since only
        // "html" sets it to 1, and that case raises no event.
        EXPECT_EQ(task.seen[0].htmlDiagnostics, c.html);
    } else {
        EXPECT_TRUE(task.seen.empty());
    }
    expectCleared();
}

// "html " with a trailing blank fails the exact comparison and gets {0, 1}, like any other word.
INSTANTIATE_TEST_SUITE_P(
    Words, Diagnostics,
    ::testing::Values(DiagnosticsCase{"Html", "html", 1, 0}, DiagnosticsCase{"HtmlInCapitals", "HTML", 0, 1},
                      DiagnosticsCase{"HtmlCapitalised", "Html", 0, 1}, DiagnosticsCase{"HtmlWithBlank", "html ", 0, 1},
                      DiagnosticsCase{"Plain", "plain", 0, 1}, DiagnosticsCase{"Native", "native", 0, 1},
                      DiagnosticsCase{"NativeInCapitals", "NATIVE", 0, 1}, DiagnosticsCase{"Absent", "", 0, 1},
                      DiagnosticsCase{"Unknown", "verbose", 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The plug-in's own refusals ------------------------------------------------------------

struct RequestCase {
    const char *name;
    SigninHost host;
    std::string operation;
    // A variant, so a case can hand the plug-in bad hex text or give the native host empty bytes.
    std::variant<HexText, Bytes> param;
    unsigned keys;  // from a foreign origin
    std::optional<TaskReport> report;
    // Chooses between expectCleared and expectUntouched for the context afterwards.
    bool operationRuns;
};

void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class RequestRefusals : public OperationTaskTest, public ::testing::WithParamInterface<RequestCase> {};

// Every case comes from the foreign example.com origin, so any key in the mask would be prohibited
// if the request got that far.
TEST_P(RequestRefusals, ComeBeforeTheOriginRuleAndTouchNothing)
{
    const RequestCase &c = GetParam();
    OperationRequest request = requestWith(c.keys, c.host, c.operation);
    // Replaces requestWith's parameter, so each case can give a bad or empty one.
    request.param = c.param;
    std::optional<TaskReport> report =
        run(request, c.host == SigninHost::Plugin ? "https" : "https:", "example.com", c.host);
    EXPECT_EQ(report, c.report) << describe(report);
    if (c.operationRuns)
        expectCleared();
    else
        expectUntouched();
}

const TaskReport kMissingOperation{500, "required property \"operation\" is missing or empty"};
// Each bad-parameter report is kBadParamPrefix followed by the hex decoder's failure text.
const TaskReport kOddParam{500, "Bad operation param: Invalid length of hex string"};
const TaskReport kNonHexParam{500, "Bad operation param: Invalid format of hex string"};
const TaskReport kProhibited{500, "some request parameters are prohibited from this domain"};

// PluginEmptyOperationBadParamForeignKeys has three faults but gets only the first, the missing
// operation. NativeEmptyOperation skips that plug-in check, reaches the library with an empty name
// and runs. "AUTH" is not "auth", so it goes to the library as an unknown operation.
INSTANTIATE_TEST_SUITE_P(Requests, RequestRefusals,
                         ::testing::Values(RequestCase{"PluginEmptyOperation", SigninHost::Plugin, "", HexText{"0aff"},
                                                       0, kMissingOperation, false},
                                           // An empty operation is the first thing the plug-in refuses.
                                           RequestCase{"PluginEmptyOperationBadParamForeignKeys", SigninHost::Plugin,
                                                       "", HexText{"0af"}, AllKeys, kMissingOperation, false},
                                           RequestCase{"PluginOddParam", SigninHost::Plugin, "newkeyset",
                                                       HexText{"0aF"}, 0, kOddParam, false},
                                           RequestCase{"PluginNonHexParam", SigninHost::Plugin, "newkeyset",
                                                       HexText{"zz"}, 0, kNonHexParam, false},
                                           // The parameter is refused before the origin is looked at.
                                           RequestCase{"PluginBadParamForeignKeys", SigninHost::Plugin, "newkeyset",
                                                       HexText{"0g"}, InsertText, kNonHexParam, false},
                                           RequestCase{"PluginGoodParamForeignKeys", SigninHost::Plugin, "newkeyset",
                                                       HexText{"0aFF"}, InsertText, kProhibited, false},
                                           // The native host hands over an empty operation as a name.
                                           RequestCase{"NativeEmptyOperation", SigninHost::NativeHost, "", Bytes{}, 0,
                                                       TaskReport{501, "Unknown operation"}, true},
                                           // An operation name is matched by the token library, exactly.
                                           RequestCase{"PluginAuthInCapitals", SigninHost::Plugin, "AUTH", HexText{""},
                                                       0, TaskReport{501, "Unknown operation"}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Against the simulated front end and key -----------------------------------------------

// A report text that is the key's new ticket for the given one.
constexpr char kNewTicketOf[] = "<new ticket of>";

struct NetworkCase {
    const char *name;
    // Settings handed to the simulated front end when it starts, one per text.
    std::vector<std::string> knobs;
    SigninHost host;
    std::string operation;
    std::variant<HexText, Bytes> param;
    // Extra options for the simulated key, appended after its network address and serial.
    std::vector<std::string> keyOptions;
    // Copied into the TestTask; the one case that sets it expects no report, the cancelled result.
    bool cancelOnConfirm;
    std::optional<TaskReport> report;  // text kNewTicketOf: the new ticket
    // Bytes of parameter the front end received with the key's first message
    // (-1: none); not looked at for the ticket authentication.
    std::optional<int> paramBytesSent;
};

void PrintTo(const NetworkCase &c, std::ostream *os) { *os << c.name; }

// Lists the event numbers the task saw, each followed by a space, for the failure message.
std::string events(const TestTask &task)
{
    std::string text;
    for (const Seen &seen : task.seen)
        text += std::to_string(seen.event) + " ";
    return text;
}

// A plain parameterised test: each case builds its own Context tied to a network key and needs
// none of the earlier-user state.
class WithFrontEnd : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(WithFrontEnd, ReportsWhatTheOperationGave)
{
    const NetworkCase c = GetParam();
    runWithFrontEnd([&c] {
        FrontEnd frontEnd(c.knobs);
        // An ASSERT here returns from the lambda only, which ends this case's body.
        ASSERT_TRUE(frontEnd.ready());
        // The key listens on loopback; the port it actually uses is read back below through
        // key.netPort().
        std::vector<std::string> keyOptions{"--net", "127.0.0.1:0", "--serial", randomSerial()};
        keyOptions.insert(keyOptions.end(), c.keyOptions.begin(), c.keyOptions.end());
        Keysim key(keyOptions);
        ASSERT_TRUE(key.ready());
        Context ctx;
        ASSERT_TRUE(ctx.useNetworkKey(key.netPort()));

        // The service's own page, with every privileged key.
        OperationRequest request = requestWith(AllKeys, c.host, c.operation);
        request.param = c.param;
        // Kept to check that a new ticket starts with the one given and differs from it.
        const std::string ticket = request.ticket;
        TestTask task;
        task.cancelOnConfirm = c.cancelOnConfirm;
        // HTTPS as this host spells it, with a privileged name, so AllKeys is allowed and reaches
        // the dialogs.
        const char *protocol = c.host == SigninHost::Plugin ? "https" : "https:";
        std::optional<TaskReport> report =
            vxsignin::runOperationTask(ctx, request, {protocol, kFirstName}, c.host, &task);

        // kNewTicketOf marks reports whose exact text cannot be known in advance. rfind at
        // position 0 tests a prefix: the report must start with the given ticket plus ':' and must
        // not equal the ticket itself.
        if (c.report && c.report->text == kNewTicketOf) {
            ASSERT_TRUE(report.has_value());
            EXPECT_EQ(report->code, c.report->code);
            EXPECT_EQ(report->text.rfind(ticket + ":", 0), 0u) << report->text;
            EXPECT_NE(report->text, ticket);
        } else {
            // The front end's log and the events seen are printed along with the report, to show
            // where a wrong result came from.
            EXPECT_EQ(report, c.report) << describe(report) << "\n" << frontEnd.log() << "\nevents: " << events(task);
        }

        if (c.operation == "auth") {
            // Every auth case expects at least one event, so the per-event checks below always
            // have something to check for auth.
            EXPECT_FALSE(task.seen.empty()) << "the key's confirmation notice";
        }
        // Whatever happened, the dialogs saw the page's texts and key types
        // while the operation ran, and the context keeps none of them.
        for (const Seen &seen : task.seen) {
            // Every event, including the failure and confirmation ones, must show the page's key
            // types 1 and 6 and its three texts.
            EXPECT_EQ(seen.firstKeyType, 1) << "event " << seen.event;
            EXPECT_EQ(seen.secondKeyType, 6);
            EXPECT_EQ(seen.insertText, kInsert);
            EXPECT_EQ(seen.replaceText, kReplace);
            EXPECT_EQ(seen.replaceText2, kReplace2);
        }
        // After the run the key types read as none and the texts as null, however the operation
        // ended.
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_SECOND_KEY_TYPE), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT), 0);
        EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2), 0);

        // The auth cases leave this unset; the ticket transfer sends no operation parameter to
        // check.
        if (!c.paramBytesSent)
            return;
        const std::string log = frontEnd.log();
        EXPECT_NE(log.find("operation starts"), std::string::npos) << log;
        // -1 requires that no parameter line was logged. This is the empty hex text, for which the
        // task passes a null pointer with size 0.
        if (*c.paramBytesSent < 0)
            EXPECT_EQ(log.find("parameter of"), std::string::npos) << log;
        else
            EXPECT_NE(log.find("parameter of " + std::to_string(*c.paramBytesSent) + " bytes"), std::string::npos)
                << log;
    });
}

// An operation of the key service that goes straight to its final status.
const std::vector<std::string> kQuickKeySet{"newkeyset.steps=key-auth", "newkeyset.text=Key set added"};

// OperationReportsTheMessage decodes "0aFF" to two bytes, so the log must say a parameter of 2
// bytes. NativeOperationWithDecodedBytes sends its three bytes unchanged, the trailing 0x00
// included. DeclinedAuth ends with status 603, not 200, so the message is reported instead of a
// ticket.
INSTANTIATE_TEST_SUITE_P(Results, WithFrontEnd,
                         ::testing::Values(NetworkCase{"AuthReportsTheNewTicket",
                                                       {},
                                                       SigninHost::Plugin,
                                                       "auth",
                                                       HexText{""},
                                                       {},
                                                       false,
                                                       TaskReport{200, kNewTicketOf},
                                                       std::nullopt},
                                           NetworkCase{"NativeAuthReportsTheNewTicket",
                                                       {},
                                                       SigninHost::NativeHost,
                                                       "auth",
                                                       Bytes{},
                                                       {},
                                                       false,
                                                       TaskReport{200, kNewTicketOf},
                                                       std::nullopt},
                                           // A declined authentication still carries a ticket (the one given);
                                           // the report is the message.
                                           NetworkCase{"DeclinedAuthReportsTheMessage",
                                                       {},
                                                       SigninHost::Plugin,
                                                       "auth",
                                                       HexText{""},
                                                       {"--display", "--confirm-refuse"},
                                                       false,
                                                       TaskReport{603, "User has cancelled the operation"},
                                                       std::nullopt},
                                           NetworkCase{"CancelledAuthReportsNothing",
                                                       {},
                                                       SigninHost::Plugin,
                                                       "auth",
                                                       HexText{""},
                                                       {},
                                                       true,
                                                       std::nullopt,
                                                       std::nullopt},
                                           NetworkCase{"OperationReportsTheMessage",
                                                       kQuickKeySet,
                                                       SigninHost::Plugin,
                                                       "newkeyset",
                                                       HexText{"0aFF"},
                                                       {},
                                                       false,
                                                       TaskReport{200, "Key set added"},
                                                       2},
                                           NetworkCase{"OperationWithoutParameter",
                                                       kQuickKeySet,
                                                       SigninHost::Plugin,
                                                       "newkeyset",
                                                       HexText{""},
                                                       {},
                                                       false,
                                                       TaskReport{200, "Key set added"},
                                                       -1},
                                           NetworkCase{"NativeOperationWithDecodedBytes",
                                                       kQuickKeySet,
                                                       SigninHost::NativeHost,
                                                       "newkeyset",
                                                       Bytes{0x0A, 0xFF, 0x00},
                                                       {},
                                                       false,
                                                       TaskReport{200, "Key set added"},
                                                       3},
                                           NetworkCase{"FailedOperationReportsTheServersStatus",
                                                       {"newkeyset.status=408", "newkeyset.text=Too late for that"},
                                                       SigninHost::Plugin,
                                                       "newkeyset",
                                                       HexText{"01"},
                                                       {},
                                                       false,
                                                       TaskReport{408, "Too late for that"},
                                                       1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
