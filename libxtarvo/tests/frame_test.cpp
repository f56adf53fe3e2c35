// xtarvo_init and xtarvo_deinit, the session life and the reply path
// against the simulated Xtarvo server over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "protocol/basic_session.h"
#include "protocol/session.h"
#include "vxtoken_gui.h"
#include "xtarvo.h"
#include "xtarvod/server.h"
#include "halvane/wait.h"

extern "C" {
#include "AccessList.h"
#include "AuthCommand.h"
#include "GetRootDirCommandV3.h"
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Completion {
    int code;
    bool finished;
    std::string text;
    size_t size;
    void *userData;
    std::thread::id thread;
};

std::mutex completionsLock;
std::condition_variable completionsCond;
std::vector<Completion> completions;

void onFrameComplete(xtarvo_session *s)
{
    Completion c{s->code, s->finished != 0, "", s->result_size, s->user_data, std::this_thread::get_id()};
    if (s->code < 0 && s->result)
        c.text.assign(static_cast<const char *>(s->result));
    std::lock_guard<std::mutex> lock(completionsLock);
    completions.push_back(c);
    completionsCond.notify_all();
}

bool waitCompletions(size_t n, std::chrono::milliseconds limit = 10000ms)
{
    std::unique_lock<std::mutex> lock(completionsLock);
    return completionsCond.wait_for(lock, limit, [&] { return completions.size() >= n; });
}

std::vector<Completion> takeCompletions()
{
    std::lock_guard<std::mutex> lock(completionsLock);
    return completions;
}

// A minimal operation: one request of a given kind, success with code 100
// when the expected reply comes.
class ProbeRequest : public XtarvoBasicSession {
public:
    ProbeRequest(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long, ReplyTarvoV3_t *reply) override
    {
        kind = reply->present;
        report_success(100, &kind);
        return 1;
    }
    int kind = 0;
};

// Starts a probe as an exported operation does: 0 with the handle stored,
// or a code with NULL stored and nothing left behind.
int startProbe(xtarvo_session **out, RequestTarvoV3_PR command, ReplyTarvoV3_PR expected, void *userData = nullptr)
{
    auto *probe = new ProbeRequest(out, userData);
    probe->add_ref();
    probe->add_ref();
    int rc;
    if (command == RequestTarvoV3_PR_getrootdir) {
        GetRootDirCommandV3_t empty{};
        rc = probe->send_request(command, &empty, sizeof empty, expected, nullptr);
    } else if (command == RequestTarvoV3_PR_auth) {
        AuthCommand_t auth{};
        static char ticket[] = "ticket";
        auth.ticket.buf = reinterpret_cast<uint8_t *>(ticket);
        auth.ticket.size = 6;
        rc = probe->send_request(command, &auth, sizeof auth, expected, nullptr);
    } else {
        NULL_t none = 0;
        rc = probe->send_request(command, &none, sizeof none, expected, nullptr);
    }
    if (rc != 0) {
        xtarvo_session *s = probe->session;
        *out = nullptr;
        xtarvo_free(s);
        xtarvo_free(s);
        xtarvo_free(s);
        return rc;
    }
    probe->free_session();
    return 0;
}

// A request sent now, answered as the server's faults say: true once it
// has completed (marker is its user data). By then the library has handled
// what came before it, on the same connection (the server answers in
// order) and in its walk over waiting requests (its deadline is later), so
// a check that nothing more was reported follows this, not a pause.
::testing::AssertionResult laterProbeCompletes(int *marker, std::chrono::milliseconds limit = 30000ms)
{
    xtarvo_session *later = nullptr;
    if (startProbe(&later, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options, marker) != 0)
        return ::testing::AssertionFailure() << "the later request was not sent";
    std::unique_lock<std::mutex> lock(completionsLock);
    const bool done = completionsCond.wait_for(lock, limit, [&] {
        return std::any_of(completions.begin(), completions.end(),
                           [&](const Completion &c) { return c.userData == marker; });
    });
    lock.unlock();
    xtarvo_free(later);
    if (!done)
        return ::testing::AssertionFailure() << "the later request did not complete";
    return ::testing::AssertionSuccess();
}

class XtarvoFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(completionsLock);
            completions.clear();
        }
        xtarvod::Options options;
        options.pkiDir = TEST_PKI_DIR;
        server = std::make_unique<xtarvod::Server>(options);
        ASSERT_TRUE(server->start());
        port = std::to_string(server->port());
        xtarvo_state().requestTimeoutMs = 12000;
        xtarvo_state().presenceProbe = nullptr;
    }
    void TearDown() override
    {
        xtarvo_deinit();
        server->stop();
        xtarvo_state().requestTimeoutMs = 12000;
        xtarvo_state().presenceProbe = nullptr;
    }
    int init() { return xtarvo_init("localhost", port.c_str(), onFrameComplete); }

    std::unique_ptr<xtarvod::Server> server;
    std::string port;
};

}  // namespace

TEST_F(XtarvoFrame, InitNegotiatesVersionThreeAndDeinitReleasesEverything)
{
    ASSERT_EQ(init(), 0);
    auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].version, 1);
    EXPECT_NE(log[0].sid, 0u);
    EXPECT_LT(log[0].sid, 0x80000000u);
    // A second init changes nothing.
    EXPECT_EQ(init(), XTARVO_E_STATE);
    EXPECT_EQ(server->acceptedCount(), 1u);
    EXPECT_EQ(xtarvo_deinit(), 0);
    EXPECT_EQ(xtarvo_deinit(), 0);
    // And the library can start again.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(server->acceptedCount(), 2u);
}

TEST_F(XtarvoFrame, NegotiationFailuresLeaveTheLibraryUninitialised)
{
    struct Case {
        xtarvod::Negotiation how;
        long value;
        int expected;
    } cases[] = {
        {xtarvod::Negotiation::UseVersion, 2, XTARVO_E_REPLY},
        {xtarvod::Negotiation::Error, 7 /* badParameters */, XTARVO_E_PARAMS},
        {xtarvod::Negotiation::Error, 8 /* badTicket */, -31},
        {xtarvod::Negotiation::WrongKind, 0, XTARVO_E_INTERNAL},
        {xtarvod::Negotiation::Version3Reply, 0, XTARVO_E_INTERNAL},
    };
    for (const Case &c : cases) {
        server->setNegotiation(c.how, c.value);
        EXPECT_EQ(init(), c.expected) << "value " << c.value;
        EXPECT_FALSE(vexlora_running());
        EXPECT_EQ(xtarvo_set_modal(1, nullptr), XTARVO_E_STATE);
    }
    server->setNegotiation(xtarvod::Negotiation::Accept);
    EXPECT_EQ(init(), 0);
}

TEST_F(XtarvoFrame, SilentServerTimesTheNegotiationOut)
{
    server->setNegotiation(xtarvod::Negotiation::Silent);
    xtarvo_state().requestTimeoutMs = 1000;
    auto start = Clock::now();
    EXPECT_EQ(init(), XTARVO_E_TIMEOUT);
    EXPECT_GE(Clock::now() - start, 950ms);
}

TEST_F(XtarvoFrame, ServerOutsideTheTrustedRootIsRefused)
{
    xtarvod::Options options;
    options.certFile = std::string(TEST_PKI_DIR) + "/other-server.pem";
    options.keyFile = std::string(TEST_PKI_DIR) + "/other-server-key.pem";
    xtarvod::Server other(options);
    ASSERT_TRUE(other.start());
    std::string otherPort = std::to_string(other.port());
    xtarvo_state().requestTimeoutMs = 1000;
    EXPECT_EQ(xtarvo_init("localhost", otherPort.c_str(), onFrameComplete), XTARVO_E_TIMEOUT);
    // The handshake went through, the check refused it: no request was read.
    EXPECT_GE(other.acceptedCount(), 1u);
    EXPECT_TRUE(other.requests().empty());
    other.stop();
}

TEST_F(XtarvoFrame, ReplyPathCodesAndTexts)
{
    ASSERT_EQ(init(), 0);
    struct Case {
        const char *name;
        xtarvod::Faults faults;
        RequestTarvoV3_PR command;
        ReplyTarvoV3_PR expected;
        int code;
        std::string text;
    };
    xtarvod::Faults ok, wrongKind, error, v2, garbage;
    wrongKind.wrongKind = ReplyTarvoV3_PR_entry;
    error.errorCode = 9;
    v2.version2Reply = true;
    garbage.garbage = true;
    std::vector<Case> cases = {
        {"expected kind", ok, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options, 100, ""},
        {"wrong kind", wrongKind, RequestTarvoV3_PR_getrootdir, ReplyTarvoV3_PR_rootdir, XTARVO_E_INTERNAL,
         "Invalid reply information 9, expected 5"},
        {"server error", error, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options, -19,
         "Server reports (9): fileNotFound"},
        {"version 2", v2, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options, XTARVO_E_INTERNAL,
         "Server sent invalid message (unsupported protocol version)"},
        {"undecodable", garbage, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options, XTARVO_E_REPLY,
         "Server sent invalid message (cannot decode)"},
        {"before login", ok, RequestTarvoV3_PR_getrootdir, ReplyTarvoV3_PR_rootdir, -11,
         "Server reports (4): unauthorizedCommand"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        server->setFaults(c.faults);
        xtarvo_session *s = nullptr;
        ASSERT_EQ(startProbe(&s, c.command, c.expected, &n), 0) << c.name;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(xtarvo_wait_completion(s), 0);
        ASSERT_TRUE(waitCompletions(++n)) << c.name;
        Completion got = takeCompletions().back();
        EXPECT_EQ(got.code, c.code) << c.name;
        EXPECT_TRUE(got.finished);
        EXPECT_EQ(got.userData, &n);
        if (c.code < 0) {
            EXPECT_EQ(got.text, c.text) << c.name;
            EXPECT_EQ(got.size, c.text.size() + 1);
        }
        EXPECT_EQ(s->code, c.code);
        EXPECT_EQ(xtarvo_wait_completion(s), 0);  // finished: at once
        xtarvo_free(s);
    }
}

TEST_F(XtarvoFrame, WaitRepliesKeepARequestAliveBeyondItsDeadline)
{
    ASSERT_EQ(init(), 0);
    xtarvo_state().requestTimeoutMs = 800;  // requests only; the negotiation had its own
    xtarvod::Faults f;
    f.waitReplies = 4;
    f.waitIntervalMs = 500;  // 2 s in all, each wait restarting 0.8 s
    server->setFaults(f);
    xtarvo_session *s = nullptr;
    auto start = Clock::now();
    ASSERT_EQ(startProbe(&s, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options), 0);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_GE(Clock::now() - start, 1900ms);
    EXPECT_EQ(takeCompletions()[0].code, 100);
    xtarvo_free(s);
}

TEST_F(XtarvoFrame, SilenceTimesARequestOut)
{
    ASSERT_EQ(init(), 0);
    xtarvo_state().requestTimeoutMs = 500;  // requests only; the negotiation had its own
    xtarvod::Faults f;
    f.silent = true;
    server->setFaults(f);
    xtarvo_session *s = nullptr;
    ASSERT_EQ(startProbe(&s, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options), 0);
    ASSERT_TRUE(waitCompletions(1));
    auto got = takeCompletions();
    EXPECT_EQ(got[0].code, XTARVO_E_TIMEOUT);
    EXPECT_EQ(got[0].text, "Call to the Xtarvo server timed out");
    // A later request times out as well: the walk has passed the first
    // one's deadline again since, without reporting it twice.
    int later = 0;
    ASSERT_TRUE(laterProbeCompletes(&later));
    got = takeCompletions();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].userData, &later);
    EXPECT_EQ(got[1].code, XTARVO_E_TIMEOUT);
    xtarvo_free(s);
}

TEST_F(XtarvoFrame, DoubleAbortCompletesOnceAndALateReplyIsDropped)
{
    ASSERT_EQ(init(), 0);
    xtarvod::Faults f;
    f.delayMs = 600;
    server->setFaults(f);
    xtarvo_session *s = nullptr;
    ASSERT_EQ(startProbe(&s, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options), 0);
    EXPECT_EQ(xtarvo_abort(s), 0);
    EXPECT_EQ(xtarvo_abort(s), 0);
    EXPECT_EQ(xtarvo_abort(nullptr), XTARVO_E_PARAMS);
    xtarvo_wait_completion(s);
    EXPECT_EQ(s->code, XTARVO_E_ABORTED);
    // Abort after completion changes nothing but the flag.
    EXPECT_EQ(xtarvo_abort(s), 0);
    // The server answers a later request after the aborted one: its late
    // reply has been read and dropped once the later one completes.
    int later = 0;
    ASSERT_TRUE(laterProbeCompletes(&later));
    auto got = takeCompletions();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, XTARVO_E_ABORTED);
    EXPECT_EQ(got[0].text, "The operation was aborted");
    EXPECT_EQ(got[1].userData, &later);
    EXPECT_EQ(got[1].code, 100);
    EXPECT_EQ(s->code, XTARVO_E_ABORTED);
    xtarvo_free(s);
}

TEST_F(XtarvoFrame, FreeBeforeCompletionStillCompletesThenReleases)
{
    ASSERT_EQ(init(), 0);
    xtarvod::Faults f;
    f.delayMs = 300;
    server->setFaults(f);
    xtarvo_session *s = nullptr;
    ASSERT_EQ(startProbe(&s, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options), 0);
    // The caller's, the library's until completion, the pending request's.
    EXPECT_EQ(s->refs, 3);
    xtarvo_free(s);  // the caller's reference
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(takeCompletions()[0].code, 100);
    // The record is gone now; AddressSanitizer reports any later use.
}

TEST_F(XtarvoFrame, SendFailureStoresNoHandleAndCallsNoCallback)
{
    ASSERT_EQ(init(), 0);
    xtarvo_session *s = reinterpret_cast<xtarvo_session *>(0x1);
    auto *probe = new ProbeRequest(&s, nullptr);
    NULL_t none = 0;
    EXPECT_EQ(probe->send_request(static_cast<RequestTarvoV3_PR>(0), &none, sizeof none, ReplyTarvoV3_PR_ok, nullptr),
              XTARVO_E_PARAMS);
    EXPECT_EQ(probe->send_request(static_cast<RequestTarvoV3_PR>(59), &none, sizeof none, ReplyTarvoV3_PR_ok, nullptr),
              XTARVO_E_PARAMS);
    EXPECT_EQ(probe->send_request(RequestTarvoV3_PR_getsrvoptions, nullptr, 0, ReplyTarvoV3_PR_ok, nullptr),
              XTARVO_E_PARAMS);
    xtarvo_free(probe->session);
    // A request sent afterwards reaches the server and completes; the
    // refused ones, before it on the connection, would have come first.
    int later = 0;
    ASSERT_TRUE(laterProbeCompletes(&later));
    EXPECT_EQ(server->requests().size(), 2u);  // the negotiation and the later request
    auto got = takeCompletions();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].userData, &later);
}

TEST_F(XtarvoFrame, KeyRemovalIsReportedOnceAndTheReconnectIsSilent)
{
    ASSERT_EQ(init(), 0);
    xtarvo_state().presenceProbe = [](VXTokenContext) { return 0; };
    xtarvo_state().authorized = 1;
    ASSERT_TRUE(waitCompletions(1, 3000ms));
    auto got = takeCompletions();
    EXPECT_EQ(got[0].code, XTARVO_E_KEY_REMOVED);
    EXPECT_EQ(got[0].text, "Tessivo was removed.");
    EXPECT_EQ(got[0].size, 21u);
    EXPECT_EQ(got[0].userData, nullptr);
    EXPECT_EQ(xtarvo_state().authorized.load(), 0);
    // The library reconnects by itself (its address list was started less
    // than 5 s ago, so within the next 5 s), without a -17 report.
    for (int i = 0; i < 700 && server->acceptedCount() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->acceptedCount(), 2u);
    // A request on the new connection completes: the reconnect has been
    // handled by then, with no report of its own.
    int later = 0;
    ASSERT_TRUE(laterProbeCompletes(&later));
    got = takeCompletions();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].userData, &later);
    EXPECT_EQ(got[1].code, 100);
}

TEST_F(XtarvoFrame, DroppedServerIsReportedOnlyWhileLoggedIn)
{
    xtarvo_state().presenceProbe = [](VXTokenContext) { return 1; };
    ASSERT_EQ(init(), 0);
    server->dropConnections();
    for (int i = 0; i < 700 && server->acceptedCount() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->acceptedCount(), 2u);
    // A request on the new connection completes: the drop has been handled
    // by then, and nobody was logged in to hear of it.
    int later = 0;
    ASSERT_TRUE(laterProbeCompletes(&later));
    auto got = takeCompletions();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].userData, &later);

    xtarvo_state().authorized = 1;
    server->dropConnections();
    ASSERT_TRUE(waitCompletions(2, 3000ms));
    got = takeCompletions();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].code, XTARVO_E_CONNECTION);
    EXPECT_EQ(got[1].text, "Server has dropped the connection.");
    EXPECT_EQ(got[1].size, 35u);
    EXPECT_EQ(xtarvo_state().authorized.load(), 0);
}

TEST_F(XtarvoFrame, DeinitTimesOutWaitingRequestsOnTheCallersThread)
{
    ASSERT_EQ(init(), 0);
    xtarvod::Faults f;
    f.silent = true;
    server->setFaults(f);
    xtarvo_session *s = nullptr;
    ASSERT_EQ(startProbe(&s, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options), 0);
    // Deinit comes while the request waits on the server, which heard it.
    ASSERT_TRUE(halvane::test::waitFor(
        [&] {
            for (const auto &r : server->requests())
                if (r.version == 3 && r.alternative == RequestTarvoV3_PR_getsrvoptions)
                    return true;
            return false;
        },
        30s));
    xtarvo_deinit();
    auto got = takeCompletions();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, XTARVO_E_TIMEOUT);
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    xtarvo_free(s);
}

TEST_F(XtarvoFrame, ServerSessionsAndStrayRepliesAreDiscarded)
{
    ASSERT_EQ(init(), 0);
    xtarvod::Faults f;
    f.serverSession = true;
    f.extraUnknownSid = true;
    server->setFaults(f);
    xtarvo_session *s = nullptr;
    ASSERT_EQ(startProbe(&s, RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options), 0);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(takeCompletions()[0].code, 100);
    xtarvo_free(s);
}

TEST(XtarvoConversions, ServerErrorMap)
{
    struct Case {
        long value;
        long code;
        const char *name;
    } cases[] = {
        {0, -255, "unknownError"},    {1, -7, "wrongVersion"},     {7, -4, "badParameters"},
        {8, -31, "badTicket"},        {9, -19, "fileNotFound"},    {24, -7, "notImplemented"},
        {26, -24, "unknownUser"},     {29, -26, "storageError"},   {32, -30, "originNotAvailable"},
        {33, -255, "updateRequired"}, {34, -255, "Unknown Error"}, {-1, -255, "Unknown Error"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xtarvo_translate_server_error(c.value), c.code) << c.value;
        EXPECT_STREQ(xtarvo_get_server_error_name(c.value), c.name) << c.value;
    }
}

TEST(XtarvoConversions, AccessListFlagsBothWays)
{
    AccessList_t list{};
    xtarvo_flags2ac(&list, 0x3FF);
    EXPECT_EQ(list.addrevisions, nullptr);
    EXPECT_NE(list.readacl, nullptr);
    EXPECT_NE(list.delentries, nullptr);
    EXPECT_EQ(xtarvo_ac2flags(&list), 0x3FF);
    xtarvo_flags2ac(&list, 0x021);
    EXPECT_EQ(xtarvo_ac2flags(&list), 0x021);
    EXPECT_NE(list.readaudit, nullptr);
    EXPECT_EQ(list.readprevrev, nullptr);

    AccessList_t onlyAddRevisions{};
    NULL_t present = 0;
    onlyAddRevisions.addrevisions = &present;
    EXPECT_EQ(xtarvo_ac2flags(&onlyAddRevisions), 0);
}

TEST(XtarvoSessions, WaitOnAFinishedSessionReturnsAtOnceAndOptionsMayBeNull)
{
    xtarvo_session *s = xtarvo_session_new(nullptr, nullptr, false);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(xtarvo_session_add_ref(s), 0);  // the caller's, beside the library's
    xtarvo_session_complete(s, 7, nullptr, 0, nullptr);
    EXPECT_EQ(s->finished, 1);
    xtarvo_session_complete(s, 9, nullptr, 0, nullptr);  // once only
    EXPECT_EQ(s->code, XTARVO_OK_CREATE_FILE);
    EXPECT_EQ(xtarvo_get_options(nullptr, nullptr), 0);
    EXPECT_EQ(xtarvo_set_modal(0, nullptr), XTARVO_E_STATE);
    EXPECT_EQ(xtarvo_wait_completion(nullptr), XTARVO_E_PARAMS);
    EXPECT_EQ(xtarvo_free(nullptr), 0);
    EXPECT_EQ(s->refs, 1);
    xtarvo_free(s);
}

namespace {

// An operation waiting on two server sessions at once, as the lookups of
// an invitation do: the first time-out ends the other session as well.
class TwinRequest : public XtarvoBasicSession {
public:
    TwinRequest(xtarvo_session **s) : XtarvoBasicSession(s, nullptr, nullptr) {}
};

}  // namespace

TEST_F(XtarvoFrame, TimeOutOfOneSessionEndingItsSiblingInTheSameWalkIsSafe)
{
    ASSERT_EQ(init(), 0);
    xtarvo_state().requestTimeoutMs = 300;  // requests only; the negotiation had its own
    xtarvod::Faults f;
    f.silent = true;
    server->setFaults(f);
    xtarvo_session *s = nullptr;
    auto *twin = new TwinRequest(&s);
    twin->add_ref();
    NULL_t none = 0;
    ASSERT_EQ(twin->send_request(RequestTarvoV3_PR_getsrvoptions, &none, sizeof none, ReplyTarvoV3_PR_options, nullptr),
              0);
    ASSERT_EQ(twin->send_request(RequestTarvoV3_PR_getsrvoptions, &none, sizeof none, ReplyTarvoV3_PR_options, nullptr),
              0);
    EXPECT_EQ(twin->pendingCount(), 2u);
    // Both deadlines pass in the same walk; the first time-out's report ends
    // the second session, which the walk then must not call or touch.
    ASSERT_TRUE(waitCompletions(1));
    // A later request times out as well: the walk has run past both
    // deadlines again since.
    int later = 0;
    ASSERT_TRUE(laterProbeCompletes(&later));
    auto got = takeCompletions();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, XTARVO_E_TIMEOUT);
    EXPECT_EQ(got[0].userData, nullptr);
    EXPECT_EQ(got[1].userData, &later);
    EXPECT_EQ(twin->pendingCount(), 0u);
    EXPECT_EQ(s->refs, 1);  // only the caller's is left
    xtarvo_free(s);
}

TEST_F(XtarvoFrame, RefusedAuthenticationIsReportedOnTheAgentThread)
{
    ASSERT_EQ(init(), 0);
    xtarvo_session *s = nullptr;
    auto *probe = new ProbeRequest(&s, nullptr);
    probe->add_ref();  // the library's, until completion
    probe->add_ref();  // held by the authentication under way, as start_auth takes it
    // The dialogs library delivers its result on another thread than the
    // agent's (the application's main thread): here, the test's own.
    XtarvoBasicSession::auth_callback_s(401, "Access code refused", probe);
    ASSERT_TRUE(waitCompletions(1));
    auto got = takeCompletions();
    EXPECT_EQ(got[0].code, XTARVO_E_AUTH);
    EXPECT_EQ(got[0].text, "Authentication failed: Access code refused");
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    xtarvo_free(s);
}

namespace {

// An operation that only needs its ticket: done once it has one.
class TicketProbe : public XtarvoBasicSession {
public:
    explicit TicketProbe(xtarvo_session **s) : XtarvoBasicSession(s, nullptr, nullptr) {}
    void onAuth(const char *) override { report_done(100); }
};

}  // namespace

TEST_F(XtarvoFrame, TicketLifetimeFromTheServerKeepsTheTicketWithinTheClocksRange)
{
    ASSERT_EQ(init(), 0);
    constexpr long kMax = std::numeric_limits<long>::max();
    const struct {
        long ttl;
        bool saturates;
    } cases[] = {{600, false}, {-5, false}, {0, false}, {kMax, true}, {kMax - 10, true}};
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ttl);
        XtarvoBasicSession::ticket_ttl = c.ttl;
        xtarvo_session *s = nullptr;
        auto *probe = new TicketProbe(&s);
        probe->add_ref();  // the library's, until completion
        probe->add_ref();  // held by the authentication under way
        const long before = static_cast<long>(std::time(nullptr));
        XtarvoBasicSession::auth_callback_s(200, "XtarvoShop:ticket", probe);
        const long after = static_cast<long>(std::time(nullptr));
        ASSERT_TRUE(waitCompletions(++n));
        EXPECT_EQ(takeCompletions().back().code, 100);
        if (c.saturates) {
            EXPECT_EQ(XtarvoBasicSession::ticket_expires, kMax);
        } else {
            EXPECT_GE(XtarvoBasicSession::ticket_expires, before + c.ttl);
            EXPECT_LE(XtarvoBasicSession::ticket_expires, after + c.ttl);
        }
        xtarvo_free(s);
    }
    XtarvoBasicSession::ticket_ttl = 0;
    XtarvoBasicSession::ticket_expires = 0;
}

TEST_F(XtarvoFrame, ModalSettingsReachTheDialogsInstance)
{
    ASSERT_EQ(init(), 0);
    ASSERT_NE(xtarvo_state().gui, nullptr);
    int window = 0;
    EXPECT_EQ(xtarvo_set_modal(1, &window), 0);
    void *parent = nullptr;
    long modal = 0;  // the dialogs library reports its flags as a word
    vxtoken_gui_get_data(xtarvo_state().gui, VXTOKEN_GUI_PARENT_WINDOW, &parent, sizeof parent);
    vxtoken_gui_get_data(xtarvo_state().gui, VXTOKEN_GUI_MODAL, &modal, sizeof modal);
    EXPECT_EQ(parent, &window);
    EXPECT_NE(modal, 0);
    EXPECT_EQ(xtarvo_set_modal(0, nullptr), 0);
    vxtoken_gui_get_data(xtarvo_state().gui, VXTOKEN_GUI_MODAL, &modal, sizeof modal);
    EXPECT_EQ(modal, 0);
}

TEST_F(XtarvoFrame, SimulatorHoldsRequestsToTheLoginOrder)
{
    server->setHandler(RequestTarvoV3_PR_auth,
                       [](const RequestTarvoV3_t &, ReplyTarvoV3_t &reply, xtarvod::ConnectionState &connection) {
                           connection.authorized = true;
                           reply.present = ReplyTarvoV3_PR_ok;
                           return true;
                       });
    ASSERT_EQ(init(), 0);
    struct Step {
        RequestTarvoV3_PR command;
        ReplyTarvoV3_PR expected;
        int code;
    } steps[] = {
        {RequestTarvoV3_PR_auth, ReplyTarvoV3_PR_ok, -11},             // before the server options
        {RequestTarvoV3_PR_getrootdir, ReplyTarvoV3_PR_rootdir, -11},  // before authentication
        {RequestTarvoV3_PR_getsrvoptions, ReplyTarvoV3_PR_options, 100},
        {RequestTarvoV3_PR_auth, ReplyTarvoV3_PR_ok, 100},
        {RequestTarvoV3_PR_getrootdir, ReplyTarvoV3_PR_rootdir, XTARVO_E_INTERNAL},  // notImplemented
    };
    size_t n = 0;
    for (const Step &step : steps) {
        xtarvo_session *s = nullptr;
        ASSERT_EQ(startProbe(&s, step.command, step.expected), 0);
        ASSERT_TRUE(waitCompletions(++n));
        EXPECT_EQ(takeCompletions().back().code, step.code) << "step " << n;
        xtarvo_free(s);
    }
    EXPECT_EQ(takeCompletions().back().text, "Server reports (24): notImplemented");
    auto log = server->requests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].version, 1);
    EXPECT_EQ(log[3].alternative, RequestTarvoV3_PR_getsrvoptions);
}

namespace {

std::atomic<int> connectedEvents{0};
std::atomic<int> closedEvents{0};
// What the channel's ping reported: its round trip in milliseconds, -1 when
// no answer came; kNoPingReport until its callback has run.
constexpr long kNoPingReport = -2;
std::atomic<long> pingReport{kNoPingReport};

void countConnected(vexlor_channel_async *, unsigned event)
{
    if (event == VEXLORA_EVENT_CONNECTED)
        connectedEvents++;
    else
        closedEvents++;
}

// Whether a channel made by `connect` reaches the connected state (TLS
// handshake and peer check done) within the limit and the server then
// answers a ping on it. A server that refuses the client's certificate
// closes the connection after the client's side of the handshake has ended,
// and reads nothing before its own side has: an answered ping shows that
// the server kept the connection.
template <class Connect> bool channelConnects(Connect connect, std::chrono::milliseconds limit = 3000ms)
{
    connectedEvents = 0;
    closedEvents = 0;
    pingReport = kNoPingReport;
    EXPECT_EQ(vexlora_init(), 0);
    EXPECT_EQ(vexlora_start(), 0);
    vexlor_channel_async *c = nullptr;
    int rc = connect(&c);
    bool connected = false;
    if (rc == 0) {
        vexlora_channel_set_callback(c, countConnected);
        auto end = Clock::now() + limit;
        while (Clock::now() < end && connectedEvents == 0)
            std::this_thread::sleep_for(10ms);
        if (connectedEvents > 0 &&
            vexlora_ping(
                c, [](uint64_t, long ms) { pingReport = ms; }, 60000) == 0) {
            // The answer or the close; the limit only bounds a failure.
            halvane::test::waitFor([] { return pingReport != kNoPingReport || closedEvents > 0; }, 60s);
        }
        connected = connectedEvents > 0 && closedEvents == 0 && pingReport >= 0;
    }
    vexlora_deinit();
    return connected;
}

std::string fileBytes(const std::string &path)
{
    std::string bytes;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char b[4096];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0)
            bytes.append(b, n);
        std::fclose(f);
    }
    return bytes;
}

}  // namespace

TEST(XtarvoChannels, ClientCertificateIsOfferedWhenTheServerAsks)
{
    const std::string pki = TEST_PKI_DIR;
    xtarvod::Options options;
    options.pkiDir = pki;
    options.clientCa = pki + "/ca.pem";
    xtarvod::Server server(options);
    ASSERT_TRUE(server.start());
    const std::string port = std::to_string(server.port());
    const std::string cert = pki + "/client.pem", key = pki + "/client-key.pem";

    EXPECT_FALSE(channelConnects(
        [&](vexlor_channel_async **c) { return vexlora_connect_tls(c, "localhost", port.c_str(), nullptr, nullptr); },
        1500ms));
    EXPECT_TRUE(channelConnects([&](vexlor_channel_async **c) {
        return vexlora_connect_tls_key_file(c, "localhost", port.c_str(), nullptr, nullptr, cert.c_str(), key.c_str());
    }));
    const std::string certBytes = fileBytes(cert), keyBytes = fileBytes(key);
    ASSERT_FALSE(certBytes.empty());
    EXPECT_TRUE(channelConnects([&](vexlor_channel_async **c) {
        return vexlora_connect_tls_key_mem(
            c, "localhost", port.c_str(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(certBytes.data()),
            static_cast<unsigned>(certBytes.size()), reinterpret_cast<const unsigned char *>(keyBytes.data()),
            static_cast<long>(keyBytes.size()));
    }));
    // Missing or unreadable keys refuse the channel at once.
    EXPECT_EQ(vexlora_init(), 0);
    vexlor_channel_async *c = nullptr;
    EXPECT_EQ(vexlora_connect_tls_key_file(&c, "localhost", port.c_str(), nullptr, nullptr, nullptr, key.c_str()),
              VEXLORA_ECREDENTIALS);
    EXPECT_EQ(vexlora_connect_tls_key_file(&c, "localhost", port.c_str(), nullptr, nullptr, cert.c_str(),
                                           (pki + "/no-such-key.pem").c_str()),
              VEXLORA_ECREDENTIALS);
    vexlora_deinit();
    server.stop();
}

TEST(XtarvoChannels, AddressFormChecksTheCertificateAgainstTheHostName)
{
    const std::string pki = TEST_PKI_DIR;
    xtarvod::Options options;
    options.pkiDir = pki;
    xtarvod::Server server(options);
    ASSERT_TRUE(server.start());
    const std::string port = std::to_string(server.port());
    EXPECT_TRUE(channelConnects([&](vexlor_channel_async **c) {
        return vexlora_connect_tls_ip(c, "localhost", "127.0.0.1", port.c_str(), nullptr, nullptr);
    }));
    // The server's certificate does not name this host: refused.
    EXPECT_FALSE(channelConnects(
        [&](vexlor_channel_async **c) {
            return vexlora_connect_tls_ip(c, "storage.invalid", "127.0.0.1", port.c_str(), nullptr, nullptr);
        },
        1500ms));
    server.stop();
}
