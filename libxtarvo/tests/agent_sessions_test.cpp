// The agent's sessions against loopback servers made in the test: simple
// and struct requests with their replies, the log hook, the sessions a
// server starts (the admin server and the channels' handler), and callbacks
// that raise.
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/admin_server.h"
#include "agent_test_rig.h"
#include <halvane/log_mirror.h>
#include "vxlogger.h"

extern "C" {
#include "Reply.h"
#include "Request.h"
}

using namespace agenttest;

namespace {

std::string replyOf(ReplyTarvoV3_PR kind)
{
    Reply_t r{};
    r.present = Reply_PR_tarvov3;
    r.choice.tarvov3.present = kind;
    std::vector<uint8_t> out;
    EXPECT_TRUE(halvane::asn1::derEncode(asn_DEF_Reply, &r, out));
    return std::string(out.begin(), out.end());
}

// What the struct callback saw: the reply kind, 0 for none (NULL).
struct StructSeen {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<int> kinds;
    std::vector<void *> ptrs;
    std::vector<bool> replyTypeRight;
};
StructSeen *structSeen = nullptr;

long structCallback(vexlor_session_async *, asn_TYPE_descriptor_s *type, void *reply, void *ptr)
{
    int kind = 0;
    if (reply != nullptr)
        kind = static_cast<Reply_t *>(reply)->choice.tarvov3.present;
    std::lock_guard<std::mutex> lock(structSeen->mutex);
    structSeen->kinds.push_back(kind);
    structSeen->ptrs.push_back(ptr);
    structSeen->replyTypeRight.push_back(type == &asn_DEF_Reply);
    structSeen->cond.notify_all();
    // Only the final answer ends the session.
    return kind == ReplyTarvoV3_PR_ok ? 1 : 0;
}

std::vector<void *> simplePtrs;

long simpleCallback(vexlor_session_async *s, const unsigned char *data, size_t length)
{
    simplePtrs.push_back(vexlora_session_get_ptr(s));
    return keepCallback(s, data, length);
}

}  // namespace

TEST_F(XtarvoAgent, SendSimpleOpensASessionWithItsTidAndUserPointer)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    simplePtrs.clear();
    int marker = 0;
    ASSERT_EQ(vexlora_send_simple(channel, "ask", 3, 0, 0x1234, simpleCallback, &marker), 0);
    Envelope e = readEnvelope(peer);
    EXPECT_EQ(e.tid, 0x1234);
    EXPECT_EQ(std::string(e.data.begin(), e.data.end()), "ask");
    writeAll(peer, frame(e.sid, "answer"));
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_EQ(got.frames[0], std::make_pair(e.sid, std::string("answer")));
    ASSERT_EQ(simplePtrs.size(), 1u);
    EXPECT_EQ(simplePtrs[0], &marker);

    EXPECT_EQ(vexlora_send_simple(nullptr, "ask", 3, 0, 0, simpleCallback, nullptr), VEXLORA_ENOCHANNEL);
}

TEST_F(XtarvoAgent, SendStructSimpleDecodesEveryReplyUntilTheCallbackEndsTheSession)
{
    StructSeen seen;
    structSeen = &seen;
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    Request_t request{};
    request.present = Request_PR_tarvov3;
    request.choice.tarvov3.present = RequestTarvoV3_PR_getsrvoptions;
    int marker = 0;
    ASSERT_EQ(
        vexlora_send_struct_simple(channel, &asn_DEF_Request, &asn_DEF_Reply, &request, 0, 77, structCallback, &marker),
        0);
    Envelope e = readEnvelope(peer);
    EXPECT_EQ(e.tid, 77);
    auto sent = halvane::asn1::berDecode<Request_t>(asn_DEF_Request, e.data.data(), e.data.size());
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent.value->choice.tarvov3.present, RequestTarvoV3_PR_getsrvoptions);

    // wait: kept; bytes that are no Reply: NULL, kept; ok: ended, so the
    // reply after it reaches nobody.
    std::vector<uint8_t> replies = frame(e.sid, replyOf(ReplyTarvoV3_PR_wait));
    for (const std::string &data :
         {std::string("\x30\x01"), replyOf(ReplyTarvoV3_PR_ok), replyOf(ReplyTarvoV3_PR_wait)}) {
        std::vector<uint8_t> f = frame(e.sid, data);
        replies.insert(replies.end(), f.begin(), f.end());
    }
    writeAll(peer, replies);
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        ASSERT_TRUE(seen.cond.wait_for(lock, 60s, [&] { return seen.kinds.size() >= 3; }));
    }
    ASSERT_TRUE(waitWholePass());
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.kinds, (std::vector<int>{ReplyTarvoV3_PR_wait, 0, ReplyTarvoV3_PR_ok}));
        EXPECT_EQ(seen.ptrs, (std::vector<void *>(3, &marker)));
        EXPECT_EQ(seen.replyTypeRight, (std::vector<bool>(3, true)));
    }
    EXPECT_TRUE(got.frames.empty());  // no stray session took the last reply

    // A deadline without a reply: one call without a value; the session and
    // its record are gone afterwards (the leak check sees the record).
    ASSERT_EQ(vexlora_send_struct_simple(channel, &asn_DEF_Request, &asn_DEF_Reply, &request, 100, 0, structCallback,
                                         nullptr),
              0);
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        ASSERT_TRUE(seen.cond.wait_for(lock, 60s, [&] { return seen.kinds.size() >= 4; }));
    }
    ASSERT_TRUE(waitWholePass());
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        ASSERT_EQ(seen.kinds.size(), 4u);
        EXPECT_EQ(seen.kinds[3], 0);
    }
    // A value its type cannot encode (a CHOICE with nothing chosen).
    Request_t empty{};
    EXPECT_EQ(
        vexlora_send_struct_simple(channel, &asn_DEF_Request, &asn_DEF_Reply, &empty, 0, 0, structCallback, nullptr),
        VEXLORA_EENCODE);
    structSeen = nullptr;
}

namespace {

struct LogCall {
    int level;
    std::string text;
};
std::vector<LogCall> logCalls;

void recordLog(int level, const char *format, va_list args)
{
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    logCalls.push_back({level, text});
}

}  // namespace

TEST(XtarvoAgentLog, NamedFormsPassTheirLevelsAndNothingHappensWithoutAFunction)
{
    // A level none of the named forms (3 to 0) uses: passed on as it is.
    constexpr int kUnnamedLevel = 7;
    logCalls.clear();
    vexlor_log(kUnnamedLevel, "unseen %d", 1);
    vexlor_error("unseen");
    EXPECT_TRUE(logCalls.empty());

    vexlora_set_log_function(recordLog);
    vexlor_log(kUnnamedLevel, "any %s %d", "level", 7);
    vexlor_debug("debug %d", 3);
    vexlor_info("info %d", 2);
    vexlor_warning("warning %d", 1);
    vexlor_error("error %d", 0);
    vexlora_set_log_function(nullptr);
    vexlor_info("after");

    ASSERT_EQ(logCalls.size(), 5u);
    const std::vector<std::pair<int, std::string>> expected = {
        {kUnnamedLevel, "any level 7"}, {3, "debug 3"}, {2, "info 2"}, {1, "warning 1"}, {0, "error 0"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(logCalls[i].level, expected[i].first) << i;
        EXPECT_EQ(logCalls[i].text, expected[i].second) << i;
    }
}

namespace {

std::string encodedRequest(Request_PR version)
{
    Request_t r{};
    r.present = version;
    if (version == Request_PR_tarvov1)
        r.choice.tarvov1.present = RequestTarvoV1_PR_versions;  // an empty list
    else if (version == Request_PR_tarvov2)
        r.choice.tarvov2.present = RequestTarvoV2_PR_getsrvoptions;
    else
        r.choice.tarvov3.present = RequestTarvoV3_PR_getsrvoptions;
    std::vector<uint8_t> out;
    EXPECT_TRUE(halvane::asn1::derEncode(asn_DEF_Request, &r, out));
    return std::string(out.begin(), out.end());
}

}  // namespace

TEST(XtarvoAdminServer, EveryServerStartedSessionIsLoggedAndEnded)
{
    ASSERT_EQ(vexlora_init(), 0);
    vexlor_channel_async *c = nullptr;
    ASSERT_EQ(vexlora_connect(&c, "127.0.0.1", "9", nullptr, nullptr), 0);
    struct Case {
        uint64_t sid;
        bool timeout;
        std::string data;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0x7ffffff0, false, encodedRequest(Request_PR_tarvov2),
         "Outdated or erroneous session received: sid = 7ffffff0"},
        {0x80000001, true, "", "Erroneous timeout received: sid = 80000001"},
        {0x80000002, false, "\x30\x03\x02\x01", "Cannot decrypt admin request: sid = 80000002"},
        {0x80000003, false, encodedRequest(Request_PR_tarvov2) + "x", "Cannot decrypt admin request: sid = 80000003"},
        {0x80000004, false, encodedRequest(Request_PR_tarvov3), "Wrong request protocol type: sid = 80000004"},
        {0x80000005, false, encodedRequest(Request_PR_tarvov1), "Wrong request protocol type: sid = 80000005"},
        {0x80000006, false, encodedRequest(Request_PR_tarvov2), "Unknown admin request type: sid = 80000006"},
    };
    for (const Case &k : cases) {
        halvane::test::LogMirror log;
        vexlor_session_async *s = vexlora_create_session(c, XtarvoAdminServer::session_callback_s, 0);
        vexlora_session_set_sid(s, k.sid);
        const auto *bytes = reinterpret_cast<const unsigned char *>(k.data.data());
        EXPECT_EQ(XtarvoAdminServer::session_callback_s(s, k.timeout ? nullptr : bytes, k.data.size()), 1) << k.line;
        std::string text = log.text();
        EXPECT_NE(text.find(k.line), std::string::npos) << text;
        vexlora_destroy_session(s);
    }
    vexlora_deinit();
}

TEST_F(XtarvoAgent, ServerSessionsReachTheChannelsHandler)
{
    int first = acceptPeer();
    ASSERT_GE(first, 0);
    // A second channel that hands the server's sessions to the handler.
    vexlor_channel_async *served = nullptr;
    ASSERT_EQ(
        vexlora_connect(&served, "127.0.0.1", listener.port().c_str(), XtarvoAdminServer::session_callback_s, nullptr),
        0);
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    halvane::test::LogMirror log;
    writeAll(peer, frame(0x80000010, encodedRequest(Request_PR_tarvov2)));
    const std::string line = "Unknown admin request type: sid = 80000010";
    bool found = false;
    for (auto end = Clock::now() + 60s; !found && Clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
        found = log.text().find(line) != std::string::npos;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(vexlora_channel_state(served), VEXLORA_STATE_CONNECTED);
}

// ---- callbacks that raise ---------------------------------------------------

namespace {

// Raises on its first reply (a reply its request cannot handle); records
// every call like keepCallback.
long raisingCallback(vexlor_session_async *s, const unsigned char *data, size_t length)
{
    received->add(vexlora_session_get_sid(s),
                  data ? std::string(reinterpret_cast<const char *>(data), length) : std::string("<timeout>"));
    if (data != nullptr)
        throw std::length_error("reply cannot be handled");
    return 0;
}

std::atomic<int> raisingRuns{0};

void raisingIdle(void *)
{
    raisingRuns++;
    throw std::runtime_error("idle work failed");
}

size_t raisingRaw(vexlor_channel_async *, void *, const unsigned char *, size_t) { throw std::bad_alloc(); }

}  // namespace

TEST_F(XtarvoAgent, ASessionCallbackThatRaisesFailsOnlyItsOwnSession)
{
    halvane::test::LogMirror log;
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    vexlor_session_async *bad = vexlora_create_session(channel, raisingCallback, 0);
    ASSERT_EQ(vexlora_send(bad, "q", 1, 0), 0);
    ASSERT_EQ(readFrame(peer), std::vector<uint8_t>{'q'});
    vexlor_session_async *good = openSession(peer);
    const uint64_t sBad = vexlora_session_get_sid(bad), sGood = vexlora_session_get_sid(good);

    std::vector<uint8_t> bytes = frame(sBad, "poison");
    std::vector<uint8_t> next = frame(sGood, "fine");
    bytes.insert(bytes.end(), next.begin(), next.end());
    writeAll(peer, bytes);
    // The failing session hears once more, without data, as a session
    // that ended unanswered; the other one gets its reply.
    ASSERT_TRUE(got.waitFor(3));
    // The failed session is gone: a later reply for it finds nobody, while
    // the channel and the other session carry on. Frames are handled in
    // the order they come, so once "again" has arrived, "late" has been
    // handled too: a fifth frame would be there already.
    writeAll(peer, frame(sBad, "late"));
    writeAll(peer, frame(sGood, "again"));
    ASSERT_TRUE(got.waitFor(4));
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        ASSERT_EQ(got.frames.size(), 4u);
        EXPECT_EQ(got.frames[0], std::make_pair(sBad, std::string("poison")));
        EXPECT_EQ(got.frames[1], std::make_pair(sBad, std::string("<timeout>")));
        EXPECT_EQ(got.frames[2], std::make_pair(sGood, std::string("fine")));
        EXPECT_EQ(got.frames[3], std::make_pair(sGood, std::string("again")));
    }
    EXPECT_EQ(vexlora_channel_state(channel), VEXLORA_STATE_CONNECTED);
    EXPECT_NE(log.text().find("Session callback failed: reply cannot be handled"), std::string::npos);
}

TEST_F(XtarvoAgent, AnIdleHandlerThatRaisesIsTakenOffAndTheOthersRun)
{
    raisingRuns = 0;
    keptRuns = 0;
    ASSERT_EQ(vexlora_add_idle_handler(raisingIdle, nullptr), 0);
    ASSERT_EQ(vexlora_add_idle_handler(runKept, &keptRuns), 0);
    // Five passes of the kept handler after the raising one was added: had the
    // raising handler stayed, it would have run in those passes too.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (keptRuns.load() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(keptRuns.load(), 5);
    EXPECT_EQ(raisingRuns.load(), 1);
    ASSERT_EQ(vexlora_remove_idle_handler(runKept, &keptRuns), 0);
}

TEST_F(XtarvoAgent, AReplyHandlerThatRaisesClosesOnlyItsConnection)
{
    int peer = acceptPeer();
    ASSERT_GE(peer, 0);
    // A second connection whose stream goes to a handler that raises.
    Listener other;
    vexlor_channel_async *raw = nullptr;
    ASSERT_EQ(vexlora_connect(&raw, "127.0.0.1", other.port().c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(vexlora_channel_set_raw_callback(raw, raisingRaw, nullptr), 0);
    int rawPeer = other.accept();
    ASSERT_GE(rawPeer, 0);
    peers.push_back(rawPeer);
    vexlor_session_async *s = openSession(peer);
    writeAll(rawPeer, {'x', 'y'});
    // The raising handler's connection is closed by the agent...
    pollfd p{rawPeer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(rawPeer, &byte, 1, 0), 0);
    // ...and the other connection goes on.
    writeAll(peer, frame(vexlora_session_get_sid(s), "still here"));
    ASSERT_TRUE(got.waitFor(1));
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.frames[0].second, "still here");
}
