// The "stfe" and cloud plug-ins driven through fake host services: request
// texts as sent, reply routing and status codes, the connection pool, closed
// connections and progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_storage_host.h"
#include "storage/azure/azure.h"
#include "storage/stfe/stfe.h"
#include "storage/storage.h"

namespace {

using xtarvo_test::FakeChannel;

struct Delivered {
    int code;
    long id;
    std::string data;
};

// The fake host with every reply kept.
struct Fakes : xtarvo_test::FakeStorageHost {
    Fakes()
    {
        onReply = [this](const xtarvo_plugin_reply &reply) {
            replies.push_back(
                {reply.code, reply.request_id, reply.data ? std::string(reply.data, reply.length) : std::string()});
        };
    }
    std::vector<Delivered> replies;
};

class XtarvoStoragePlugins : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (handle)
            plugin->deinit(handle);
    }
    int init(xtarvo_plugin &p, const char *location)
    {
        plugin = &p;
        const char *table[][2] = {{"location", "ignored:1"}, {"location", location}, {"", ""}};
        return state.init(p, &handle, table);
    }
    int send(long id, const std::string &request, const std::string &body = "")
    {
        return plugin->process(handle, id, request.data(), body.data(), request.size(), body.size(), !body.empty());
    }
    void feed(FakeChannel *channel, const std::string &bytes)
    {
        plugin->process_reply(handle, channel, bytes.data(), bytes.size());
    }
    Fakes state;
    xtarvo_plugin *plugin = nullptr;
    void *handle = nullptr;
};

std::string reply(int status, const std::string &id, const std::string &body = "")
{
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!id.empty())
        r += "vexlor-id: " + id + "\r\n";
    return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(XtarvoStoragePlugins, StfeAddsIdAndHostAndTakesTheLastLocation)
{
    ASSERT_EQ(init(stfe_default_plugin, "store.example.test"), 0);
    ASSERT_EQ(state.open.size(), 1u);
    EXPECT_EQ(state.open[0]->host, "store.example.test");
    EXPECT_EQ(state.open[0]->port, "443");
    EXPECT_TRUE(state.open[0]->tls);
    plugin->deinit(handle);
    handle = nullptr;

    ASSERT_EQ(init(stfe_default_plugin, "store.example.test:8443"), 0);
    FakeChannel *ch = state.open.back();
    EXPECT_EQ(ch->port, "8443");
    ASSERT_EQ(send(77, "PUT /chunk/1 HTTP/1.1\r\nx-token: t\r\n\r\n", "body"), 0);
    EXPECT_EQ(ch->sent,
              "PUT /chunk/1 HTTP/1.1\r\ncontent-length:4\r\nhost:store.example.test\r\n"
              "vexlor-id:77\r\nx-token:t\r\n\r\nbody");
    // A request without a body still states its length.
    ch->sent.clear();
    ASSERT_EQ(send(78, "GET /chunk/1 HTTP/1.1\r\n\r\n"), 0);
    EXPECT_NE(ch->sent.find("content-length:0\r\n"), std::string::npos);
    // Text that is not a request is refused and nothing goes out.
    ch->sent.clear();
    EXPECT_EQ(send(79, "not a request\r\n\r\n"), -22);
    EXPECT_EQ(send(80, "GET /partial HTTP/1.1\r\nx: y\r\n"), -22);
    EXPECT_TRUE(ch->sent.empty());
}

TEST_F(XtarvoStoragePlugins, StfeMatchesPipelinedRepliesByIdAndMapsStatus)
{
    ASSERT_EQ(init(stfe_default_plugin, "h:1"), 0);
    FakeChannel *ch = state.open.back();
    struct Case {
        int status;
        int code;
    };
    const std::vector<Case> cases = {{200, 0},   {204, 0},  {206, 0},   {201, -255}, {411, -14},
                                     {400, -14}, {403, -4}, {404, -19}, {500, -7},   {503, -255}};
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_EQ(send(static_cast<long>(100 + i), "GET /c HTTP/1.1\r\n\r\n"), 0);
    // All replies in one piece, in reverse order: each reaches its own id.
    std::string all;
    for (size_t i = cases.size(); i-- > 0;)
        all += reply(cases[i].status, std::to_string(100 + i), "b" + std::to_string(i));
    feed(ch, all);
    ASSERT_EQ(state.replies.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Delivered &d = state.replies[cases.size() - 1 - i];
        SCOPED_TRACE(cases[i].status);
        EXPECT_EQ(d.id, static_cast<long>(100 + i));
        EXPECT_EQ(d.code, cases[i].code);
        EXPECT_EQ(d.data, "b" + std::to_string(i));
    }
}

TEST_F(XtarvoStoragePlugins, StfeClosedChannelFailsPendingInIdOrderAndDropsUnnamedReplies)
{
    ASSERT_EQ(init(stfe_default_plugin, "h:1"), 0);
    FakeChannel *ch = state.open.back();
    for (long id : {30L, 10L, 20L})
        ASSERT_EQ(send(id, "GET /c HTTP/1.1\r\n\r\n"), 0);
    // A reply without an id answers nothing; a later one still parses.
    feed(ch, reply(200, "") + reply(200, "20"));
    ASSERT_EQ(state.replies.size(), 1u);
    EXPECT_EQ(state.replies[0].id, 20);
    plugin->process_reply(handle, ch, nullptr, 0);
    ASSERT_EQ(state.replies.size(), 3u);
    EXPECT_EQ(state.replies[1].id, 10);
    EXPECT_EQ(state.replies[1].code, XTARVO_E_STORAGE_CHANNEL);
    EXPECT_EQ(state.replies[2].id, 30);
    EXPECT_EQ(state.replies[2].code, XTARVO_E_STORAGE_CHANNEL);

    // Closing the storage answers what is still pending with -253.
    ASSERT_EQ(send(40, "GET /c HTTP/1.1\r\n\r\n"), 0);
    plugin->deinit(handle);
    handle = nullptr;
    ASSERT_EQ(state.replies.size(), 4u);
    EXPECT_EQ(state.replies[3].id, 40);
    EXPECT_EQ(state.replies[3].code, XTARVO_E_ABORTED);
}

TEST_F(XtarvoStoragePlugins, StfeProgressFollowsBytesSentAndReplyBody)
{
    ASSERT_EQ(init(stfe_default_plugin, "h:1"), 0);
    FakeChannel *ch = state.open.back();
    ASSERT_EQ(send(1, "GET /a HTTP/1.1\r\n\r\n"), 0);  // download
    const size_t before = ch->sent.size();
    ASSERT_EQ(send(2, "PUT /b HTTP/1.1\r\n\r\n", std::string(1000, 'x')), 0);
    const size_t upload = ch->sent.size() - before;
    EXPECT_EQ(plugin->get_progress(handle, 2), 0.0f);
    ch->acked = before + upload / 2;
    EXPECT_NEAR(plugin->get_progress(handle, 2), 0.5f, 0.01f);
    ch->acked = ch->sent.size();
    EXPECT_EQ(plugin->get_progress(handle, 2), 1.0f);

    EXPECT_EQ(plugin->get_progress(handle, 1), 0.0f);
    feed(ch, "HTTP/1.1 200 OK\r\nvexlor-id: 1\r\n");
    EXPECT_EQ(plugin->get_progress(handle, 1), 0.0f);  // no length yet
    feed(ch, "Content-Length: 4\r\n\r\nab");
    EXPECT_NEAR(plugin->get_progress(handle, 1), 0.5f, 0.01f);
    EXPECT_EQ(plugin->get_progress(handle, 99), 0.0f);
}

TEST_F(XtarvoStoragePlugins, CloudPoolGrowsToEightThenRefusesAndReusesFreedConnections)
{
    ASSERT_EQ(init(azure_default_plugin, "blob.example.test:10000"), 0);
    for (long id = 1; id <= 8; ++id)
        ASSERT_EQ(send(id, "PUT /c/b HTTP/1.1\r\nauthorization: x\r\n\r\n", "data"), 0) << id;
    ASSERT_EQ(state.open.size(), 8u);
    EXPECT_EQ(send(9, "PUT /c/b HTTP/1.1\r\n\r\n", "data"), -25);
    // Sent as prepared: no header is added but the length.
    EXPECT_EQ(state.open[0]->sent, "PUT /c/b HTTP/1.1\r\nauthorization:x\r\ncontent-length:4\r\n\r\ndata");

    // The third connection's reply (201 counts as success here) frees it,
    // and the next request goes out on it.
    feed(state.open[2], reply(201, ""));
    ASSERT_EQ(state.replies.size(), 1u);
    EXPECT_EQ(state.replies[0].id, 3);
    EXPECT_EQ(state.replies[0].code, 0);
    state.open[2]->sent.clear();
    ASSERT_EQ(send(10, "GET /c/b HTTP/1.1\r\n\r\n"), 0);
    EXPECT_EQ(state.open.size(), 8u);
    EXPECT_EQ(state.open[2]->sent.rfind("GET /c/b HTTP/1.1\r\n", 0), 0u);

    // A connection closed after its answer began fails only its own request.
    FakeChannel *fifth = state.open[4];
    feed(fifth, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12");
    plugin->process_reply(handle, fifth, nullptr, 0);
    ASSERT_EQ(state.replies.size(), 2u);
    EXPECT_EQ(state.replies[1].id, 5);
    EXPECT_EQ(state.replies[1].code, XTARVO_E_STORAGE_CHANNEL);

    // Closing the storage answers every request in flight with -253.
    plugin->deinit(handle);
    handle = nullptr;
    EXPECT_EQ(state.replies.size(), 2u + 7u);
    for (size_t i = 2; i < state.replies.size(); ++i)
        EXPECT_EQ(state.replies[i].code, XTARVO_E_ABORTED);
}

TEST_F(XtarvoStoragePlugins, CloudStatusMappingCountsLengthRequiredAsFailure)
{
    ASSERT_EQ(init(azure_default_plugin, "h:1"), 0);
    struct Case {
        int status;
        int code;
    };
    for (const Case c : std::vector<Case>{{200, 0},
                                          {201, 0},
                                          {204, 0},
                                          {206, 0},
                                          {411, -14},
                                          {400, -14},
                                          {403, -4},
                                          {404, -19},
                                          {500, -7},
                                          {302, -255}}) {
        SCOPED_TRACE(c.status);
        state.replies.clear();
        ASSERT_EQ(send(5, "GET /x HTTP/1.1\r\n\r\n"), 0);
        feed(state.open[0], reply(c.status, "", "<Error/>"));
        ASSERT_EQ(state.replies.size(), 1u);
        EXPECT_EQ(state.replies[0].code, c.code);
        EXPECT_EQ(state.replies[0].data, "<Error/>");
    }
}

TEST_F(XtarvoStoragePlugins, CloudRefusesAConnectionThatCannotBeOpened)
{
    state.refuseConnectsAfter = 0;
    EXPECT_EQ(init(azure_default_plugin, "h:1"), -26);
    EXPECT_EQ(handle, nullptr);
    state.refuseConnectsAfter = 1;
    ASSERT_EQ(init(azure_default_plugin, "h:1"), 0);
    ASSERT_EQ(send(1, "PUT /a HTTP/1.1\r\n\r\n", "x"), 0);
    // The pool would grow, but the new connection cannot be made: the
    // request is refused at once instead of waiting for the storage to close.
    EXPECT_EQ(send(2, "PUT /b HTTP/1.1\r\n\r\n", "x"), -26);
    EXPECT_EQ(state.open.size(), 1u);
}

TEST_F(XtarvoStoragePlugins, CloudProgressIsDownloadStyleBelow1024BytesOfBody)
{
    ASSERT_EQ(init(azure_default_plugin, "h:1"), 0);
    ASSERT_EQ(send(1, "PUT /small HTTP/1.1\r\n\r\n", std::string(1000, 's')), 0);
    ASSERT_EQ(send(2, "PUT /large HTTP/1.1\r\n\r\n", std::string(2000, 'l')), 0);
    FakeChannel *small = state.open[0], *large = state.open[1];
    small->acked = small->sent.size();
    large->acked = large->sent.size() / 2;
    // All the small request's bytes left, but it counts by its reply.
    EXPECT_EQ(plugin->get_progress(handle, 1), 0.0f);
    EXPECT_NEAR(plugin->get_progress(handle, 2), 0.5f, 0.01f);
    feed(small, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    EXPECT_NEAR(plugin->get_progress(handle, 1), 0.5f, 0.01f);
}

TEST_F(XtarvoStoragePlugins, CloudMalformedReplyFailsItsRequestAndReplacesTheConnection)
{
    ASSERT_EQ(init(azure_default_plugin, "h:1"), 0);
    ASSERT_EQ(send(1, "GET /x HTTP/1.1\r\n\r\n"), 0);
    FakeChannel *first = state.open[0];
    feed(first, "SMTP ready\r\n\r\n");
    ASSERT_EQ(state.replies.size(), 1u);
    EXPECT_EQ(state.replies[0].code, XTARVO_E_STORAGE_MESSAGE);
    ASSERT_EQ(state.open.size(), 1u);
    EXPECT_NE(state.open[0], first);
    ASSERT_EQ(send(2, "GET /y HTTP/1.1\r\n\r\n"), 0);
    EXPECT_FALSE(state.open[0]->sent.empty());
}

}  // namespace

namespace {

TEST_F(XtarvoStoragePlugins, CloudReplyWithAnUnframedBodyIsDeliveredAndItsConnectionReplaced)
{
    ASSERT_EQ(init(azure_default_plugin, "h:1"), 0);
    ASSERT_EQ(send(1, "PUT /x HTTP/1.1\r\n\r\n", "x"), 0);
    FakeChannel *first = state.open[0];
    // Chunked error documents cannot be framed by this parser: the status
    // counts, and the rest of the stream must never become the next reply.
    feed(first, "HTTP/1.1 400 Md5Mismatch\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<Err>\r\n0\r\n\r\n");
    ASSERT_EQ(state.replies.size(), 1u);
    EXPECT_EQ(state.replies[0].code, XTARVO_E_STORAGE_DATA);
    ASSERT_EQ(state.open.size(), 1u);
    EXPECT_NE(state.open[0], first);
}

TEST_F(XtarvoStoragePlugins, CloudRequestOnAConnectionClosedBeforeAnyAnswerIsSentOnceMoreOnAFreshOne)
{
    ASSERT_EQ(init(azure_default_plugin, "h:1"), 0);
    const std::string request = "PUT /c/chunk HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(1, request, "chunk-bytes"), 0);
    FakeChannel *first = state.open[0];
    const std::string asSent = first->sent;

    // The server closed the kept-alive connection as the request went out.
    plugin->process_reply(handle, first, nullptr, 0);
    EXPECT_TRUE(state.replies.empty());
    ASSERT_EQ(state.open.size(), 1u);
    FakeChannel *second = state.open[0];
    ASSERT_NE(second, first);
    EXPECT_EQ(second->sent, asSent);
    feed(second, reply(201, ""));
    ASSERT_EQ(state.replies.size(), 1u);
    EXPECT_EQ(state.replies[0].id, 1);
    EXPECT_EQ(state.replies[0].code, 0);

    // Only once: a second close before an answer fails the request.
    ASSERT_EQ(send(2, request, "more"), 0);
    plugin->process_reply(handle, state.open[0], nullptr, 0);
    EXPECT_EQ(state.replies.size(), 1u);
    plugin->process_reply(handle, state.open[0], nullptr, 0);
    ASSERT_EQ(state.replies.size(), 2u);
    EXPECT_EQ(state.replies[1].id, 2);
    EXPECT_EQ(state.replies[1].code, XTARVO_E_STORAGE_CHANNEL);

    // A connection closed while idle is replaced by the next request.
    FakeChannel *idle = state.open[0];
    plugin->process_reply(handle, idle, nullptr, 0);
    EXPECT_EQ(state.replies.size(), 2u);
    ASSERT_EQ(send(3, "GET /c/chunk HTTP/1.1\r\n\r\n"), 0);
    ASSERT_EQ(state.open.size(), 1u);
    EXPECT_NE(state.open[0], idle);
    EXPECT_EQ(state.open[0]->sent.rfind("GET /c/chunk HTTP/1.1\r\n", 0), 0u);
}

}  // namespace

namespace {

// Both back ends read a server's status by one rule; the cloud service also
// answers a stored blob with 201, which the front end never sends.
TEST(XtarvoStorageStatus, BackEndsShareTheRuleAndDifferOnlyInTheirSuccesses)
{
    struct Case {
        int status;
        int stfe;
        int cloud;
    };
    const Case cases[] = {
        {200, 0, 0},
        {201, XTARVO_E_UNKNOWN, 0},
        {204, 0, 0},
        {206, 0, 0},
        {400, XTARVO_E_STORAGE_DATA, XTARVO_E_STORAGE_DATA},
        {411, XTARVO_E_STORAGE_DATA, XTARVO_E_STORAGE_DATA},
        {403, XTARVO_E_PARAMS, XTARVO_E_PARAMS},
        {404, XTARVO_E_STORAGE_TYPE, XTARVO_E_STORAGE_TYPE},
        {500, XTARVO_E_INTERNAL, XTARVO_E_INTERNAL},
        {302, XTARVO_E_UNKNOWN, XTARVO_E_UNKNOWN},
        {503, XTARVO_E_UNKNOWN, XTARVO_E_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(stfe_status_code(c.status), c.stfe);
        EXPECT_EQ(azure_status_code(c.status), c.cloud);
    }
}

}  // namespace
