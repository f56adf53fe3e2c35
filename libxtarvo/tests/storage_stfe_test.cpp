// The storage layer over the real agent against the test storage front end
// (HTTPS, pipelined): the registry, chunks stored and read back, replies
// that share one read, a dropped connection, deadlines and the checks on
// storage hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "stfe_server.h"
#include "protocol/session.h"
#include "storage/storage.h"
#include "storage_agent.h"

using namespace storage_test;
using halvane::testing::StfeServer;

namespace {

const std::string kPki = TEST_PKI_DIR;

class XtarvoStorageStfe : public ::testing::Test {
protected:
    void SetUp() override
    {
        Replies::instance().clear();
        ASSERT_EQ(vexlora_init(), 0);
        ASSERT_EQ(vexlora_start(), 0);
        _xtarvo_load_builtin_plugins();
        xtarvo_set_storage_domains("localhost, 127.0.0.1");
        xtarvo_set_storage_ca_file((kPki + "/ca.pem").c_str());
        xtarvo_set_storage_timeout(kXtarvoDefaultStorageTimeoutMs);
    }
    void TearDown() override
    {
        onAgent([] { xtarvo_deinit_all_storages(); });
        vexlora_deinit();
        if (server)
            server->stop();
    }
    void startServer(int batch = 1)
    {
        server = std::make_unique<StfeServer>(
            StfeServer::Config{kPki + "/server.pem", kPki + "/server-key.pem", "", batch, false});
        ASSERT_TRUE(server->start()) << server->lastError();
        location = "localhost:" + std::to_string(server->port());
        ASSERT_EQ(initStorage("stfe", location), 0);
        storage = storageFor("stfe", location);
        ASSERT_NE(storage, nullptr);
    }
    std::unique_ptr<StfeServer> server;
    std::string location;
    xtarvo_storage *storage = nullptr;
};

std::string randomBytes(size_t n)
{
    std::mt19937 gen(1234);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

// Without a domain of the client's, storage hosts are trusted only under the
// name of the server the library connected to; the client's domains add to
// that; a host that is an address is only ever itself.
TEST(XtarvoStorageDomains, ServersOwnNameByDefaultAndTheClientsDomainsBesideIt)
{
    struct Case {
        const char *server;
        const char *domains;  // nullptr: never set
        const char *host;
        bool allowed;
    };
    const Case cases[] = {
        {"xtarvo.example.org", nullptr, "xtarvo.example.org", true},
        {"xtarvo.example.org", nullptr, "XTARVO.Example.org", true},
        {"xtarvo.example.org", nullptr, "stfe.xtarvo.example.org", true},
        {"xtarvo.example.org", nullptr, "example.org", false},
        {"xtarvo.example.org", nullptr, "storage.example.org", false},
        {"xtarvo.example.org", nullptr, "evilxtarvo.example.org", false},
        {"xtarvo.example.org", nullptr, "xtarvo.example.org.evil.test", false},
        {"xtarvo.example.org", nullptr, "blob.cloud.test", false},
        {"127.0.0.1", nullptr, "127.0.0.1", true},
        {"127.0.0.1", nullptr, "evil.127.0.0.1", false},
        {"127.0.0.1", nullptr, "127.0.0.2", false},
        {"", nullptr, "localhost", false},
        {"xtarvo.example.org", "cloud.test", "blob.cloud.test", true},
        {"xtarvo.example.org", "cloud.test", "stfe.xtarvo.example.org", true},
        {"xtarvo.example.org", "cloud.test", "blob.other.test", false},
        {"xtarvo.example.org", "", "stfe.xtarvo.example.org", true},
        {"xtarvo.example.org", "10.0.0.5", "x.10.0.0.5", false},
    };
    for (const Case &c : cases) {
        xtarvo_state().host = c.server;
        ASSERT_EQ(xtarvo_set_storage_domains(c.domains ? c.domains : ""), 0);
        EXPECT_EQ(xtarvo_storage_endpoint_allowed(c.host, "443"), c.allowed)
            << c.host << " with server " << c.server << " and domains " << (c.domains ? c.domains : "(none)");
    }
    // A port must be a number wherever the host is.
    xtarvo_state().host = "xtarvo.example.org";
    EXPECT_FALSE(xtarvo_storage_endpoint_allowed("xtarvo.example.org", "https"));
    // The server's name counts only while its certificate is checked.
    xtarvo_state().verifyPeer = false;
    EXPECT_FALSE(xtarvo_storage_endpoint_allowed("xtarvo.example.org", "443"));
    xtarvo_state().verifyPeer = true;
    xtarvo_state().host.clear();
}

TEST_F(XtarvoStorageStfe, RegistryKeepsOneStoragePerLocationAndRefusesOthers)
{
    startServer();
    EXPECT_EQ(initStorage("stfe", location), 0);
    size_t count = 0;
    onAgent([&] { count = xtarvo_storages().size(); });
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(initStorage("nosuch", location), -19);
    // Hosts outside the configured domains, or with a port that is not one,
    // are never connected to.
    for (const char *where : {"evil.example.test:443", "localhost.evil.test", "localhost:http", "127.0.0.2:1"})
        EXPECT_EQ(initStorage("stfe", where), -4) << where;
    EXPECT_EQ(storageFor("azure", "localhost:1"), nullptr);
    onAgent([&] { count = xtarvo_storages().size(); });
    EXPECT_EQ(count, 1u);

    // The server's options name the storages of a login: a known location
    // again, an unknown type, a foreign host, and a second location.
    StfeServer second(StfeServer::Config{kPki + "/server.pem", kPki + "/server-key.pem", "", 1, false});
    ASSERT_TRUE(second.start());
    const std::string other = "127.0.0.1:" + std::to_string(second.port());
    std::string optionNames[] = {"supported storage", "stfe locations", "nosuch locations"};
    std::string values[] = {"nosuch stfe", location + ",evil.example.test:443," + other + ",,localhost:1",
                            "localhost:2"};
    xtarvo_option list[3];
    for (int i = 0; i < 3; ++i)
        list[i] = xtarvo_option{optionNames[i].data(), values[i].data()};
    const xtarvo_options options{list, 3};
    onAgent([&] {
        xtarvo_init_server_storages(options);
        count = xtarvo_storages().size();
    });
    EXPECT_EQ(count, 2u);
    EXPECT_NE(storageFor("stfe", other), nullptr);
    EXPECT_EQ(storageFor("stfe", "localhost:1"), nullptr) << "pieces after an empty one are not read";

    const xtarvo_storage_type *types = xtarvo_get_storage_types();
    ASSERT_NE(types, nullptr);
    std::vector<std::string> names;
    for (const xtarvo_storage_type *t = types; t->name; ++t)
        names.push_back(t->name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Vexlor Storage", "MS Azure Storage Services", "Amazon S3 Storage Services"}));
    EXPECT_STREQ(types[0].plugin_name, "builtin");
    EXPECT_EQ(types[3].description, nullptr);
    EXPECT_EQ(types[3].flag, 0);
    // The next call replaces the array (the sanitizer sees the old freed).
    const xtarvo_storage_type *again = xtarvo_get_storage_types();
    EXPECT_STREQ(again[2].name, "Amazon S3 Storage Services");

    void *info = nullptr;
    EXPECT_EQ(builtin_global_init(nullptr), -4);
    EXPECT_EQ(builtin_global_init(&info), 0);
    EXPECT_NE(info, nullptr);
}

TEST_F(XtarvoStorageStfe, ChunkRoundTripsAndRepliesSharingOneReadAreBothDelivered)
{
    startServer(2);  // replies leave in pairs, in one write
    const std::string chunk = randomBytes(300000);
    long putId = 0, getId = 0;
    ASSERT_EQ(request(storage, "PUT /v/file/1/0 HTTP/1.1\r\n\r\n", chunk, &putId), 0);
    ASSERT_EQ(request(storage, "GET /v/file/1/0 HTTP/1.1\r\n\r\n", "", &getId), 0);
    EXPECT_NE(putId, 0);
    EXPECT_NE(getId, 0);
    EXPECT_NE(putId, getId);
    auto got = Replies::instance().waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, putId);
    EXPECT_EQ(got[0].code, 0);
    EXPECT_EQ(got[1].id, getId);
    EXPECT_EQ(got[1].code, 0);
    EXPECT_TRUE(got[1].data == chunk) << "chunk read back differs";
    EXPECT_EQ(server->stored("/v/file/1/0"), chunk);
    // The server saw the host without the port and the request id.
    const std::string head = server->lastHead();
    EXPECT_NE(head.find("host:localhost\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("vexlor-id:" + std::to_string(static_cast<unsigned long>(getId)) + "\r\n"), std::string::npos)
        << head;

    // Errors of the front end arrive with their text; a 201 is no success.
    Replies::instance().clear();
    ASSERT_EQ(request(storage, "GET /absent HTTP/1.1\r\n\r\n", ""), 0);
    ASSERT_EQ(request(storage, "PUT /v/x HTTP/1.1\r\nx-stfe-status: 201\r\n\r\n", "z"), 0);
    got = Replies::instance().waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, XTARVO_E_STORAGE_TYPE);
    EXPECT_EQ(got[1].code, XTARVO_E_UNKNOWN);
    EXPECT_EQ(got[1].data, "forced status 201");
    size_t pending = 1;
    onAgent([&] { pending = xtarvo_storage_pending_count(); });
    EXPECT_EQ(pending, 0u);
}

TEST_F(XtarvoStorageStfe, DroppedConnectionFailsThreePendingInIdOrderThenReconnects)
{
    startServer();
    std::vector<long> ids(3);
    ASSERT_EQ(request(storage, "GET /a HTTP/1.1\r\nx-stfe-silent: 1\r\n\r\n", "", &ids[0]), 0);
    ASSERT_EQ(request(storage, "GET /b HTTP/1.1\r\nx-stfe-silent: 1\r\n\r\n", "", &ids[1]), 0);
    ASSERT_EQ(request(storage, "GET /c HTTP/1.1\r\nx-stfe-close: 1\r\n\r\n", "", &ids[2]), 0);
    auto got = Replies::instance().waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].code, XTARVO_E_STORAGE_CHANNEL);
        EXPECT_EQ(got[i].id, ids[i]) << "replies out of id order";
    }
    // The channel comes back by itself and carries the next request.
    Replies::instance().clear();
    ASSERT_EQ(request(storage, "PUT /after HTTP/1.1\r\n\r\n", "again"), 0);
    got = Replies::instance().waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 0);
    EXPECT_EQ(server->stored("/after"), "again");
}

TEST_F(XtarvoStorageStfe, UnansweredRequestTimesOutAndALateReplyIsDropped)
{
    xtarvo_set_storage_timeout(400);
    startServer();
    long id = 0;
    // The reply comes without its id, so it cannot answer the request.
    ASSERT_EQ(request(storage, "PUT /n HTTP/1.1\r\nx-stfe-noid: 1\r\n\r\n", "n", &id), 0);
    ASSERT_EQ(request(storage, "GET /s HTTP/1.1\r\nx-stfe-silent: 1\r\n\r\n", ""), 0);
    auto got = Replies::instance().waitFor(2, std::chrono::seconds(10));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, XTARVO_E_TIMEOUT);
    EXPECT_EQ(got[1].code, XTARVO_E_TIMEOUT);
    size_t pending = 1;
    onAgent([&] { pending = xtarvo_storage_pending_count(); });
    EXPECT_EQ(pending, 0u);
    // The storage still works afterwards.
    Replies::instance().clear();
    ASSERT_EQ(request(storage, "PUT /ok HTTP/1.1\r\n\r\n", "ok"), 0);
    got = Replies::instance().waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 0);
}

TEST_F(XtarvoStorageStfe, StorageHostWithoutATrustedCertificateGetsNoRequest)
{
    xtarvo_set_storage_ca_file("");  // the system's store alone
    startServer();
    ASSERT_EQ(request(storage, "PUT /secret HTTP/1.1\r\n\r\n", "secret"), 0);
    auto got = Replies::instance().waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, XTARVO_E_STORAGE_CHANNEL);
    EXPECT_EQ(server->requests(), 0);
    bool found = true;
    server->stored("/secret", &found);
    EXPECT_FALSE(found);
}

}  // namespace
