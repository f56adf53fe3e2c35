// Native messaging: frames, the request reader's refusals, the commands
// and their tasks, and the one reply per request.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fake_dialogs.h"
#include "host_test_support.h"
#include "json/JSONValue.h"
#include "locale_guard.h"
#include "nm/NMServer.h"
#include "nm/NativeMessaging.h"
#include "vxlogger.h"

namespace {

// Puts code before message, the encoder's key order; reply(200, "x") is
// {"code":200,"message":"x"}.
std::string reply(int code, const std::string &message)
{
    return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}";
}

// Every log line written while it lives.
class LogCapture {
public:
    // Every logger line is mirrored into a temporary file; the destructor unregisters the mirror
    // before closing the file, so the logger never writes to a closed file.
    LogCapture() : file_(std::tmpfile()) { vxlogger_set_param(VXLOGGER_PARAM_MIRROR, file_); }
    ~LogCapture()
    {
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
        std::fclose(file_);
    }
    // Flushes, rewinds and reads the whole file, so text() returns every line logged since
    // construction.
    std::string text()
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string s;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            s.append(buf, n);
        return s;
    }

private:
    std::FILE *file_;
};

TEST(HostNMServerFrames, ReadsOneFrame)
{
    // rc is getNextMessage's result and message says whether a value was stored. A zero length
    // returns 0 with no value; "over the limit" fails on the length prefix alone even though the
    // body is 2 bytes; "5" fails because a number may not end the input.
    struct Case {
        std::string name;
        std::string input;
        int rc;
        bool message;
    } cases[] = {
        {"object", frame("{\"a\":1}"), 0, true},
        {"bytes after the value are ignored", frame("{} trailing") + "more", 0, true},
        {"length zero is no message", frame("", 0), 0, false},
        {"no length at all", "", -1, false},
        {"short length", std::string(3, '\x01'), -1, false},
        {"truncated body", frame("{\"a\":1}", 20), -1, false},
        {"broken json", frame("{\"a\":}"), -1, false},
        {"bare number at the end", frame("5"), -1, false},
        {"over the limit", frame("{}", NMServer::kMaxMessage + 1), -1, false},
    };
    for (const auto &c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        NMServer server(&in, &out);
        // The sentinel is adopted only when rc is 0, so it is never deleted; when rc is 0 and no
        // message is stored, raw must have been set to null.
        JSONValue *raw = reinterpret_cast<JSONValue *>(0x1);
        EXPECT_EQ(server.getNextMessage(&raw), c.rc) << c.name;
        std::unique_ptr<JSONValue> owned(c.rc == 0 ? raw : nullptr);
        EXPECT_EQ(owned != nullptr, c.message) << c.name;
    }
}

TEST(HostNMServerFrames, AcceptsAFrameOfExactlyTheLimit)
{
    // "{}" is padded with blanks to exactly kMaxMessage bytes; the blanks after the value are
    // ignored.
    std::string json = "{}";
    json.resize(NMServer::kMaxMessage, ' ');
    std::istringstream in(frame(json));
    // A null output stream is enough here because nothing is sent.
    NMServer server(&in, nullptr);
    JSONValue *raw = nullptr;
    ASSERT_EQ(server.getNextMessage(&raw), 0);
    std::unique_ptr<JSONValue> owned(raw);
    EXPECT_EQ(owned->json_type, JSON_OBJECT);
}

TEST(HostNMServerFrames, SendWritesLengthInHostOrderThenText)
{
    std::istringstream in;
    std::ostringstream out;
    NMServer server(&in, &out);
    // The members are given as message then code; sendMessage writes them in key order behind a
    // length prefix in host byte order, which frame() builds the same way.
    std::istringstream text("{\"message\":\"x\",\"code\":1}");
    JSONValue *raw = nullptr;
    ASSERT_GT(JSONValue::decode(&raw, &text), 0);
    std::unique_ptr<JSONValue> owned(raw);
    EXPECT_EQ(server.sendMessage(owned.get()), 0);
    EXPECT_EQ(out.str(), frame("{\"code\":1,\"message\":\"x\"}"));
}

// SetUp binds the native-messaging streams to in and out and builds a MODE_STDIO action with the
// allowed origin; TearDown frees the action before resetting the hooks.
class HostNativeMessaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        ProcessHooks::reset();
        ASSERT_EQ(nm_init_streams(&in, &out), 0);
        action = makeAction(dialogs, MODE_STDIO);
        action->origin = kOrigin;
    }
    void TearDown() override
    {
        action.reset();  // also ends the server of mode 0
        ProcessHooks::reset();
    }

    // clear() drops the end-of-file flags left by the previous read, so each call runs one
    // nm_processor round on fresh input.
    int process(const std::string &input)
    {
        in.str(input);
        in.clear();
        return nm_processor(action.get());
    }
    std::vector<std::string> written() { return frames(out.str()); }

    // Declared first, so it is built before the other members and destroyed after them; every
    // fixture test runs with a UTF-8 LC_CTYPE.
    ThreadLocale utf8{"C.UTF-8"};
    std::istringstream in;
    std::ostringstream out;
    FakeDialogs dialogs;
    ActionPtr action;
};

TEST_F(HostNativeMessaging, UnreadableFramesGetNoReply)
{
    // Zero length, over the limit, 10 bytes declared with 4 present, JSON without its closing
    // brace, and empty input: each must return -1, write nothing and start no task.
    const std::string inputs[] = {frame("", 0), frame("{}", NMServer::kMaxMessage + 1), frame("{\"a\"", 10),
                                  frame("{\"command\":\"test\""), ""};
    for (const auto &input : inputs) {
        EXPECT_EQ(process(input), -1);
        EXPECT_TRUE(out.str().empty());
    }
    EXPECT_TRUE(dialogs.tasks.empty());
}

TEST_F(HostNativeMessaging, RefusalsAreRepliedOnce)
{
    // 256 characters, one more than the 255-character ticket that
    // AuthStartsATaskWhoseResultIsTheOneReply accepts.
    const std::string ticket256(256, 'T');
    struct Case {
        std::string request;
        int code;
        std::string message;
    } cases[] = {
        {"[1,2]", 502, "Unexpected message form"},
        {"\"test\"", 502, "Unexpected message form"},
        {"{}", 502, "No \\\"command\\\" member in message"},
        {"{\"command\":5}", 502, "Wrong type of \\\"command\\\" member in message"},
        {"{\"command\":\"Test\"}", 501, "Unknown command"},
        {"{\"command\":\"auth\"}", 502, "No \\\"ticket\\\" member in message"},
        {"{\"command\":\"auth\",\"ticket\":1}", 502, "Wrong type of \\\"ticket\\\" member in message"},
        {"{\"command\":\"auth\",\"ticket\":\"" + ticket256 + "\"}", 502, "Ticket too long"},
        {"{\"command\":\"exec\"}", 502, "No \\\"input\\\" member in message"},
        {"{\"command\":\"exec\",\"input\":\"x\"}", 502, "Wrong type of \\\"input\\\" member in message"},
        {"{\"command\":\"exec\",\"input\":{}}", 502, "No \\\"uri\\\" member in message"},
        {"{\"command\":\"exec\",\"input\":{\"uri\":[]}}", 502, "Wrong type of \\\"uri\\\" member in message"},
        {"{\"command\":\"exec\",\"input\":{\"uri\":{\"domain\":\"d\"},\"operation\":\"auth\"}}", 502,
         "Parameter missing"},
        {"{\"command\":\"exec\",\"input\":{\"uri\":{\"domain\":\"d\",\"protocol\":1},\"operation\":\"auth\"}}", 502,
         "Wrong parameter type"},
        {"{\"command\":\"exec\",\"input\":{\"uri\":{\"domain\":\"d\",\"protocol\":\"https:\"}}}", 502,
         "Parameter missing"},
        {"{\"command\":\"exec\",\"input\":{\"uri\":{\"domain\":\"d\",\"protocol\":\"https:\"},\"operation\":[]}}", 502,
         "Wrong parameter type"},
        {"{\"command\":\"exec\",\"input\":{\"uri\":{\"domain\":\"d\",\"protocol\":\"https:\"},\"operation\":\"x\","
         "\"param\":\"abc\"}}",
         502, "Error decoding operationParam"},
        {"{\"command\":\"exec\",\"input\":{\"uri\":{\"domain\":\"d\",\"protocol\":\"https:\"},\"operation\":\"x\","
         "\"param\":\"zz\"}}",
         502, "Error decoding operationParam"},
    };
    // out is emptied for each case, so written() must show exactly one reply; the \" in the
    // messages are JSON-escaped quotes.
    for (const auto &c : cases) {
        out.str("");
        EXPECT_EQ(process(frame(c.request)), -1) << c.request;
        EXPECT_EQ(written(), std::vector<std::string>{reply(c.code, c.message)}) << c.request;
    }
    EXPECT_TRUE(dialogs.tasks.empty());
}

TEST_F(HostNativeMessaging, TextsTheLocaleCannotHoldAreRefused)
{
    // Nested over the fixture's UTF-8 locale and destroyed first, which restores it. out is not
    // emptied between the two requests, so both refusals are expected in order.
    ThreadLocale ascii("C");
    ASSERT_TRUE(ascii.ok());
    EXPECT_EQ(process(frame("{\"command\":\"auth\",\"ticket\":\"\\u20ac\"}")), -1);
    EXPECT_EQ(process(frame("{\"command\":\"exec\",\"input\":{\"uri\":{\"domain\":\"d\",\"protocol\":\"p\"},"
                            "\"operation\":\"\\u20ac\"}}")),
              -1);
    EXPECT_EQ(written(),
              (std::vector<std::string>{reply(502, "Error decoding ticket"), reply(502, "Error decoding parameter")}));
}

TEST_F(HostNativeMessaging, TestIsAnsweredAtOnce)
{
    // test is answered at once with 200 and calls quit exactly once, with no task started.
    EXPECT_EQ(process(frame("{\"command\":\"test\"}")), 200);
    EXPECT_EQ(written(), std::vector<std::string>{"{\"code\":200,\"message\":\"Vexlor native host\"}"});
    EXPECT_EQ(ProcessHooks::quits, 1);
    EXPECT_TRUE(dialogs.tasks.empty());
}

// The decoding is the sign-in hosts' shared one; the log line naming the
// decoder's failure and the reply are this host's own.
TEST_F(HostNativeMessaging, BadParamIsLoggedWithTheDecodersFailureText)
{
    // "abc" has an odd length and "0g" has a non-hex digit; the log must carry the decoder's own
    // text while the reply stays generic.
    struct Case {
        const char *param;
        const char *logLine;
    };
    const Case cases[] = {
        {"abc", "Bad operation param: Invalid length of hex string"},
        {"0g", "Bad operation param: Invalid format of hex string"},
    };
    for (const Case &c : cases) {
        out.str("");
        // Built inside the loop, so each case sees only its own log lines.
        LogCapture log;
        EXPECT_EQ(process(frame(std::string("{\"command\":\"exec\",\"input\":{\"uri\":{\"domain\":\"d\",") +
                                "\"protocol\":\"https:\"},\"operation\":\"x\",\"ticket\":\"T\",\"param\":\"" + c.param +
                                "\"}}")),
                  -1);
        EXPECT_EQ(written(), std::vector<std::string>{reply(502, "Error decoding operationParam")});
        const std::string lines = log.text();
        EXPECT_NE(lines.find(c.logLine), std::string::npos) << lines;
    }
    EXPECT_TRUE(dialogs.tasks.empty());
}

TEST_F(HostNativeMessaging, AuthStartsATaskWhoseResultIsTheOneReply)
{
    // A 255-character ticket is accepted and reaches the task unchanged; the title becomes "Google
    // Chrome - Example".
    const std::string ticket(255, 'k');
    LogCapture log;
    ASSERT_EQ(process(frame("{\"command\":\"auth\",\"ticket\":\"" + ticket +
                            "\",\"keytype\":\"rsa\",\"title\":\"Example\"}")),
              0);
    EXPECT_TRUE(out.str().empty());
    ASSERT_EQ(dialogs.tasks.size(), 1u);
    EXPECT_EQ(dialogs.tasks[0].kind, "auth");
    EXPECT_EQ(dialogs.tasks[0].ticket, ticket);
    EXPECT_EQ(dialogs.tasks[0].keyType, "rsa");
    EXPECT_EQ(dialogs.tasks[0].appName, "Google Chrome - Example");
    EXPECT_EQ(dialogs.tasks[0].requester, kOrigin);  // the browser's word, not the request's

    // deliver stands in for the task finishing: only then is the one reply written and quit
    // called; the log keeps the code but neither ticket text.
    dialogs.deliver(200, "NEWTICKET-SECRET");
    EXPECT_EQ(written(), std::vector<std::string>{reply(200, "NEWTICKET-SECRET")});
    EXPECT_EQ(ProcessHooks::quits, 1);
    const std::string lines = log.text();
    EXPECT_NE(lines.find("Reply code: 200"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("NEWTICKET-SECRET"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(ticket), std::string::npos) << lines;
}

TEST_F(HostNativeMessaging, TitleDefaultsAndIsCut)
{
    // Without input or title, operation is empty and appName is the bare prefix.
    ASSERT_EQ(process(frame("{\"command\":\"do_op\"}")), 0);
    ASSERT_EQ(dialogs.tasks.size(), 1u);
    EXPECT_EQ(dialogs.tasks[0].kind, "do_op");
    EXPECT_EQ(dialogs.tasks[0].operation, "");  // the token library answers an empty name itself
    EXPECT_EQ(dialogs.tasks[0].appName, "Google Chrome - ");

    // A 2000-character title is cut so that appName totals 1023 characters: the 16-character
    // "Google Chrome - " plus 1007 x's.
    ASSERT_EQ(
        process(frame("{\"command\":\"do_op\",\"input\":\"deletecode\",\"title\":\"" + std::string(2000, 'x') + "\"}")),
        0);
    ASSERT_EQ(dialogs.tasks.size(), 2u);
    EXPECT_EQ(dialogs.tasks[1].operation, "deletecode");
    EXPECT_EQ(dialogs.tasks[1].appName, "Google Chrome - " + std::string(1023 - 16, 'x'));
}

TEST_F(HostNativeMessaging, KeyRemovalWithoutTitleAndNullResultText)
{
    // on_key_rm without a title gets "(unset)" instead of the prefixed form, and a null result
    // text is replied as an empty message.
    ASSERT_EQ(process(frame("{\"command\":\"on_key_rm\"}")), 0);
    ASSERT_EQ(dialogs.tasks.size(), 1u);
    EXPECT_EQ(dialogs.tasks[0].kind, "on_key_rm");
    EXPECT_EQ(dialogs.tasks[0].appName, "(unset)");
    dialogs.deliver(200, nullptr);
    EXPECT_EQ(written(), std::vector<std::string>{reply(200, "")});
}

TEST_F(HostNativeMessaging, ExecFillsTheOperationRequest)
{
    LogCapture log;
    // Every member lands in ExecuteOperationParam, and param "0aFF" decodes to the bytes 0x0A,
    // 0xFF, in either letter case; the unknown "extra" member is ignored.
    ASSERT_EQ(process(frame(R"({"command":"exec","title":"T","input":{"uri":{"protocol":"https:","domain":"h.example"},
        "operation":"auth","ticket":"tk","firstKeyType":"a","secondKeyType":"b","insertDialogText":"i",
        "replaceDialogText":"r","replaceDialogText2":"r2","param":"0aFF","diagnostics":"html","extra":1}})")),
              0);
    ASSERT_EQ(dialogs.tasks.size(), 1u);
    const ExecuteOperationParam &p = *dialogs.tasks[0].exec;
    EXPECT_EQ(p.action, action.get());
    EXPECT_EQ(p.protocol, L"https:");
    EXPECT_EQ(p.domain, L"h.example");
    EXPECT_EQ(p.operation, "auth");
    EXPECT_EQ(p.ticket, "tk");
    EXPECT_EQ(p.firstKeyType, "a");
    EXPECT_EQ(p.secondKeyType, "b");
    EXPECT_EQ(p.insertDialogText, "i");
    EXPECT_EQ(p.replaceDialogText, "r");
    EXPECT_EQ(p.replaceDialogText2, "r2");
    EXPECT_EQ(p.diagnostics, "html");
    EXPECT_EQ(p.param, (std::vector<std::uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(dialogs.tasks[0].appName, "Google Chrome - T");
    // The param logs CREATE when built and DELETE when freed, which the reset below triggers.
    EXPECT_NE(log.text().find("CREATE ExecuteOperationParam"), std::string::npos);
    dialogs.tasks[0].exec.reset();
    EXPECT_NE(log.text().find("DELETE ExecuteOperationParam"), std::string::npos);
}

TEST_F(HostNativeMessaging, ExecOptionalMembersOfOtherTypesReadAsEmpty)
{
    // An empty domain and operation are accepted, unlike a missing operation; ticket, param and
    // diagnostics of other types read as empty.
    ASSERT_EQ(process(frame(R"({"command":"exec","input":{"uri":{"protocol":"http:","domain":""},
        "operation":"","ticket":5,"param":null,"diagnostics":{}}})")),
              0);
    ASSERT_EQ(dialogs.tasks.size(), 1u);
    const ExecuteOperationParam &p = *dialogs.tasks[0].exec;
    EXPECT_EQ(p.operation, "");
    EXPECT_EQ(p.ticket, "");
    EXPECT_TRUE(p.param.empty());
    EXPECT_EQ(p.diagnostics, "");
}

TEST_F(HostNativeMessaging, StartFailuresReply555)
{
    // With failStart set, every command that starts a task returns 2, replies 555 with its own
    // text, and records no task.
    dialogs.failStart = true;
    struct Case {
        std::string request;
        std::string text;
    } cases[] = {
        {"{\"command\":\"auth\",\"ticket\":\"t\"}", "cannot start authentication task"},
        {"{\"command\":\"do_op\",\"input\":\"x\"}", "cannot start operation task"},
        {"{\"command\":\"on_key_rm\"}", "cannot start on key removed task"},
        {"{\"command\":\"exec\",\"input\":{\"uri\":{\"domain\":\"d\",\"protocol\":\"p\"},\"operation\":\"x\"}}",
         "cannot start execute task"},
    };
    for (const auto &c : cases) {
        out.str("");
        EXPECT_EQ(process(frame(c.request)), 2) << c.request;
        EXPECT_EQ(written(), std::vector<std::string>{reply(555, c.text)}) << c.request;
    }
    EXPECT_TRUE(dialogs.tasks.empty());
    EXPECT_FALSE(action->errorText.has_value());  // mode 0 replies, it keeps nothing to show
}

TEST_F(HostNativeMessaging, CallersOutsideTheAllowedListAreRefused)
{
    // Another id, an empty id, a non-extension scheme, and kOrigin with the last character of its
    // id cut off: each must get 500 and -1. kOrigin is allowed with or without its trailing slash.
    const std::vector<std::string> origins = {"chrome-extension://someoneelse/", "chrome-extension://", "https://x/",
                                              kOrigin.substr(0, kOrigin.size() - 2) + "/"};
    for (const auto &origin : origins) {
        out.str("");
        action->origin = origin;
        EXPECT_EQ(process(frame("{\"command\":\"test\"}")), -1) << origin;
        EXPECT_EQ(written(), std::vector<std::string>{reply(500, "Caller not allowed")}) << origin;
    }
    EXPECT_TRUE(isAllowedExtensionOrigin(kOrigin));
    EXPECT_TRUE(isAllowedExtensionOrigin(kOrigin.substr(0, kOrigin.size() - 1)));
}

TEST_F(HostNativeMessaging, ReplyWriter)
{
    // A code of -1 leaves the code member out, and a null message is written as empty; under "C" a
    // message with non-ASCII bytes is replaced by "Cannot encode message string", while code 603
    // is kept.
    nm_put(-1, "only a message");
    nm_put(7, nullptr);
    {
        ThreadLocale ascii("C");
        ASSERT_TRUE(ascii.ok());
        nm_put(603, "caf\xc3\xa9");
    }
    EXPECT_EQ(written(),
              (std::vector<std::string>{"{\"message\":\"only a message\"}", reply(7, ""),
                                        reply(603, "Cannot encode message string")}));
}

TEST(HostNativeMessagingServer, PutWithoutServerFails)
{
    // Once the server is torn down, nm_put and nm_processor both return -1.
    nm_deinit();
    EXPECT_EQ(nm_put(200, "x"), -1);
    vexlor_action_t action;
    EXPECT_EQ(nm_processor(&action), -1);
}

}  // namespace
