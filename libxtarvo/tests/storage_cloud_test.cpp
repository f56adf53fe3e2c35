// The cloud back end against real cloud storage peers from npm (a blob
// service emulator and an S3 emulator) over TLS with the test certificates.
// The test plays the Xtarvo server's part: it prepares each request
// completely (Put and Get with the account's shared key; SigV4 for S3), with
// Content-MD5 from the chunk's digest, and the back end sends it as it is.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <halvane/isolated.h>
#include <halvane/program.h>
#include <halvane/temp_dir.h>

#include "cloud_peers.h"
#include "storage/storage.h"
#include "storage_agent.h"

using namespace storage_test;
using namespace cloud_peers;
using namespace std::chrono_literals;

namespace {

const std::string kPki = TEST_PKI_DIR;

// One storage of the cloud back end over the agent, against a peer.
class CloudRig {
public:
    explicit CloudRig(const std::string &type, int port) : location_("localhost:" + std::to_string(port))
    {
        EXPECT_EQ(vexlora_init(), 0);
        EXPECT_EQ(vexlora_start(), 0);
        _xtarvo_load_builtin_plugins();
        xtarvo_set_storage_domains("localhost");
        xtarvo_set_storage_ca_file((kPki + "/ca.pem").c_str());
        Replies::instance().clear();
        EXPECT_EQ(initStorage(type, location_), 0);
        storage_ = storageFor(type, location_);
        EXPECT_NE(storage_, nullptr);
    }
    ~CloudRig()
    {
        onAgent([] { xtarvo_deinit_all_storages(); });
        vexlora_deinit();
    }
    xtarvo_storage *storage() const { return storage_; }
    const std::string &hostHeader() const { return location_; }

    // Sends every request at once on the agent thread (none can be
    // answered before the last is issued); their results.
    std::vector<int> sendAll(const std::vector<std::pair<std::string, std::string>> &prepared,
                             std::vector<long> *ids = nullptr)
    {
        std::vector<int> results(prepared.size());
        std::vector<long> got(prepared.size());
        onAgent([&] {
            for (size_t i = 0; i < prepared.size(); ++i)
                results[i] = xtarvo_storage_make_request(storage_, &Replies::callback, nullptr,
                                                         prepared[i].first.data(), prepared[i].first.size(),
                                                         prepared[i].second.data(), prepared[i].second.size(), got[i]);
        });
        if (ids)
            *ids = got;
        return results;
    }

private:
    std::string location_;
    xtarvo_storage *storage_ = nullptr;
};

std::vector<std::string> chunks(size_t count, size_t size)
{
    std::mt19937 gen(99);
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string s(size + i * 1000, '\0');
        for (char &c : s)
            c = static_cast<char>(gen());
        out.push_back(std::move(s));
    }
    return out;
}

const Reply *replyFor(const std::vector<Reply> &replies, long id)
{
    for (const Reply &r : replies)
        if (r.id == id)
            return &r;
    return nullptr;
}

// The pool of eight against a peer: nine requests at once (the ninth gets
// -25), every chunk read back equal, and, where the peer checks digests, a
// chunk whose Content-MD5 does not match refused.
void exercisePeer(
    CloudRig &rig,
    const std::function<std::string(const std::string &, const std::string &, const std::string &)> &prepare,
    bool peerChecksDigest)
{
    const auto data = chunks(9, 200000);
    std::vector<std::pair<std::string, std::string>> puts;
    for (size_t i = 0; i < data.size(); ++i) {
        const std::string md5 = base64(digest(GNUTLS_DIG_MD5, data[i]));
        puts.emplace_back(prepare("PUT", "part0-chunk" + std::to_string(i), md5), data[i]);
    }
    std::vector<long> ids;
    const auto results = rig.sendAll(puts, &ids);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(results[i], 0) << "put " << i;
    EXPECT_EQ(results[8], -25) << "the ninth request while eight are in flight";
    auto replies = Replies::instance().waitFor(8, 60s);
    ASSERT_EQ(replies.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const Reply *r = replyFor(replies, ids[i]);
        ASSERT_NE(r, nullptr) << "no reply for put " << i;
        EXPECT_EQ(r->code, 0) << "put " << i << ": " << r->data;
    }

    // Read back, again eight at once on the same connections.
    Replies::instance().clear();
    std::vector<std::pair<std::string, std::string>> gets;
    for (size_t i = 0; i < 8; ++i)
        gets.emplace_back(prepare("GET", "part0-chunk" + std::to_string(i), ""), "");
    const auto getResults = rig.sendAll(gets, &ids);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(getResults[i], 0) << "get " << i;
    replies = Replies::instance().waitFor(8, 60s);
    ASSERT_EQ(replies.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const Reply *r = replyFor(replies, ids[i]);
        ASSERT_NE(r, nullptr) << "no reply for get " << i;
        EXPECT_EQ(r->code, 0) << "get " << i << ": " << r->data;
        EXPECT_TRUE(r->data == data[i]) << "chunk " << i << " read back differs (" << r->data.size() << " bytes)";
    }

    if (!peerChecksDigest)
        return;
    // The digest of another chunk: the peer refuses to store it.
    Replies::instance().clear();
    const std::string wrong = base64(digest(GNUTLS_DIG_MD5, data[0]));
    long id = 0;
    ASSERT_EQ(request(rig.storage(), prepare("PUT", "corrupt", wrong), data[1], &id), 0);
    replies = Replies::instance().waitFor(1, 30s);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, XTARVO_E_STORAGE_DATA) << replies[0].data;
    Replies::instance().clear();
    ASSERT_EQ(request(rig.storage(), prepare("GET", "corrupt", ""), ""), 0);
    replies = Replies::instance().waitFor(1, 30s);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, XTARVO_E_STORAGE_TYPE) << "the refused chunk must not be stored";
}

halvane::test::Program::Options logsIn(const halvane::test::TempDir &dir)
{
    halvane::test::Program::Options options;
    options.stdoutFile = dir / "peer.log";
    options.stderrFile = dir / "peer.err";
    return options;
}

halvane::test::IsolationOptions isolation()
{
    halvane::test::IsolationOptions options;
    // A network namespace of its own where we may make one; the peers
    // listen on loopback either way.
    options.privateNetwork = ::geteuid() == 0;
    options.whenUnavailable = halvane::test::IsolationOptions::Unavailable::Fail;
    return options;
}

TEST(XtarvoStorageCloud, BlobPeerStoresAndReturnsChunksThroughAPoolOfEight)
{
    halvane::test::runIsolated(isolation(), [] {
        auto accounts = readAccounts();
        const std::string account = accounts["azure.account"], key = unbase64(accounts["azure.key"]),
                          version = accounts["azure.version"];
        ASSERT_FALSE(account.empty() || key.empty() || version.empty()) << "incomplete " << kPeers << "/accounts.conf";
        const std::string program = peerProgram("azurite-blob");
        ASSERT_FALSE(::testing::Test::HasFailure());
        halvane::test::TempDir dir("xtarvo-blob");
        const int port = freePort();
        halvane::test::Program peer({program, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port), "--cert",
                                     kPki + "/server.pem", "--key", kPki + "/server-key.pem", "--location", dir.path(),
                                     "--silent", "--skipApiVersionCheck", "--loose", "--disableTelemetry"},
                                    logsIn(dir));
        ASSERT_TRUE(peer.started());
        ASSERT_TRUE(waitListening(port, 60s)) << "the blob peer did not start";

        CloudRig rig("azure", port);
        const std::string container = "chunks";
        // A request as the server prepares it: shared-key authorisation over
        // the canonical headers and resource; no content-length header (the
        // back end adds it), but the signature covers the length it will have.
        auto sign = [&](const std::string &verb, const std::string &path, const std::string &query, size_t length,
                        const std::string &md5, std::vector<std::string> msHeaders) {
            return azureBlobRequest(verb, rig.hostHeader(), account, key, version, path, query, length, md5,
                                    std::move(msHeaders));
        };
        // The container, through the back end as well (an empty body).
        ASSERT_EQ(
            request(rig.storage(), sign("PUT", "/" + account + "/" + container, "restype=container", 0, "", {}), ""),
            0);
        auto made = Replies::instance().waitFor(1, 30s);
        ASSERT_EQ(made.size(), 1u);
        ASSERT_EQ(made[0].code, 0) << "container not made: " << made[0].data;
        Replies::instance().clear();

        // An unsigned request is refused by the peer.
        ASSERT_EQ(request(rig.storage(),
                          "GET /" + account + "/" + container + "/x HTTP/1.1\r\nhost: " + rig.hostHeader() + "\r\n\r\n",
                          ""),
                  0);
        auto refused = Replies::instance().waitFor(1, 30s);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].code, XTARVO_E_PARAMS);
        Replies::instance().clear();

        // The chunk's size is what the server learnt from `write`; the
        // body the back end sends must have exactly that length.
        std::map<std::string, size_t> sizes;
        const auto data = chunks(9, 200000);
        for (size_t i = 0; i < data.size(); ++i)
            sizes["part0-chunk" + std::to_string(i)] = data[i].size();
        sizes["corrupt"] = data[1].size();
        exercisePeer(
            rig,
            [&](const std::string &verb, const std::string &name, const std::string &md5) {
                const std::string path = "/" + account + "/" + container + "/" + name;
                if (verb == "PUT")
                    return sign(verb, path, "", sizes[name], md5, {"x-ms-blob-type:BlockBlob"});
                return sign(verb, path, "", 0, "", {});
            },
            true);
        peer.terminate(5000ms);
    });
}

TEST(XtarvoStorageCloud, S3PeerStoresAndReturnsChunksThroughAPoolOfEight)
{
    halvane::test::runIsolated(isolation(), [] {
        auto accounts = readAccounts();
        const std::string access = accounts["s3.access"], secret = accounts["s3.secret"],
                          region = accounts["s3.region"];
        ASSERT_FALSE(access.empty() || secret.empty() || region.empty()) << "incomplete " << kPeers << "/accounts.conf";
        const std::string program = peerProgram("s3rver");
        ASSERT_FALSE(::testing::Test::HasFailure());
        halvane::test::TempDir dir("xtarvo-s3");
        const int port = freePort();
        const std::string bucket = "chunks";
        halvane::test::Program peer({program, "-d", dir / "data", "--address", "127.0.0.1", "--port",
                                     std::to_string(port), "--key", kPki + "/server-key.pem", "--cert",
                                     kPki + "/server.pem", "--configure-bucket", bucket, "--silent"},
                                    logsIn(dir));
        ASSERT_TRUE(peer.started());
        ASSERT_TRUE(waitListening(port, 60s)) << "the S3 peer did not start";

        CloudRig rig("ams3", port);
        // SigV4 in the header form with an unsigned payload; the chunk is
        // covered by Content-MD5, which the peer checks.
        auto sign = [&](const std::string &verb, const std::string &name, const std::string &md5) {
            return s3Request(verb, rig.hostHeader(), access, secret, region, "/" + bucket + "/" + name, md5);
        };
        // This peer keeps whatever arrives without checking Content-MD5, and
        // takes a SigV4 signature without recomputing it (the real service
        // checks both), so the digest case runs against the blob peer only.
        // What it does check is the credential the server signed with.
        exercisePeer(rig, sign, false);
        Replies::instance().clear();
        std::string forged = sign("PUT", "forged", base64(digest(GNUTLS_DIG_MD5, "forged")));
        const size_t at = forged.find("Credential=" + access);
        ASSERT_NE(at, std::string::npos);
        forged.replace(at + 11, access.size(), "NOSUCHKEY");
        ASSERT_EQ(request(rig.storage(), forged, "forged"), 0);
        auto replies = Replies::instance().waitFor(1, 30s);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].code, XTARVO_E_PARAMS) << replies[0].data;
        peer.terminate(5000ms);
    });
}

}  // namespace
