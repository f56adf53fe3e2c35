// Uploads and downloads of revisions through the simulated server and
// storage front ends: round trips of random data, re-uploads that skip the
// chunks already stored, stored chunks that were altered, parts lost under
// an erasure-coded description, and the errors of the callbacks.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/base_codec.h"
#include "codec/block_pool.h"
#include "cloud_peers.h"
#include "halvane/file_bytes.h"
#include "halvane/program.h"
#include "halvane/temp_dir.h"
#include "requests/files/stream_writer.h"
#include "stfe_server.h"
#include "storage_agent.h"
#include "storage_user_rig.h"

using halvane::testing::StfeServer;
using namespace rig;

namespace {

const std::string kPki = TEST_PKI_DIR;
const char kTicket[] = "ticket-transfer";
constexpr unsigned long kChunk = 0x400000;

std::string randomData(size_t n, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v = gen();
        std::memcpy(&s[i], &v, 8);
    }
    for (; i < n; ++i)
        s[i] = static_cast<char>(gen());
    return s;
}

// The caller's side of an upload: hands out the data in pieces of at most
// `piece` bytes (and never more than offered), the last with end of data.
struct Feed {
    const std::string *data;
    size_t piece;
    size_t at = 0;
    int failAt = -1;  // returns -2 on this call
    int calls = 0;
    std::atomic<xtarvo_session *> abortAfterFirstCall{nullptr};  // aborted once, from a later call
    static int read(void *self, void *buffer, unsigned long *length)
    {
        auto *f = static_cast<Feed *>(self);
        if (f->calls >= 1 && f->abortAfterFirstCall.load() != nullptr)
            xtarvo_abort(f->abortAfterFirstCall.exchange(nullptr));
        if (f->calls++ == f->failAt) {
            *length = 0;
            return -2;
        }
        size_t n = std::min({static_cast<size_t>(*length), f->piece, f->data->size() - f->at});
        std::memcpy(buffer, f->data->data() + f->at, n);
        f->at += n;
        *length = n;
        return f->at == f->data->size() ? -1 : 0;
    }
};

// The caller's side of a download. A case that reads a whole file back
// reserves its size first, so that many MiB do not regrow the string (a
// fresh allocation and a copy of all so far each time).
struct Collect {
    std::string data;
    int result = 0;                                      // what the callback answers
    std::atomic<xtarvo_session *> abortOnData{nullptr};  // aborted once, from the next call
    static int write(void *self, const void *bytes, unsigned long length)
    {
        auto *c = static_cast<Collect *>(self);
        if (c->abortOnData.load() != nullptr)
            xtarvo_abort(c->abortOnData.exchange(nullptr));
        c->data.append(static_cast<const char *>(bytes), length);
        return c->result;
    }
};

// A stored chunk file whole; an empty string and a failure if it cannot be
// read.
std::string fileText(const std::string &path)
{
    std::string text;
    EXPECT_TRUE(halvane::test::appendFile(path, text)) << path;
    return text;
}

std::vector<std::string> filesIn(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(folder + "/" + e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class XtarvoTransfer : public UserRig {
protected:
    // Storage front ends, each keeping its bodies in a folder of its own.
    void startStorages(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            folders.push_back(std::make_unique<halvane::test::TempDir>("xtarvo-stfe"));
            auto stfe = std::make_unique<StfeServer>(StfeServer::Config{kPki + "/server.pem", kPki + "/server-key.pem",
                                                                        folders.back()->path() + "/store", 1, false});
            ASSERT_TRUE(stfe->start()) << stfe->lastError();
            locations.push_back("localhost:" + std::to_string(stfe->port()));
            storages.push_back(std::move(stfe));
        }
    }

    void SetUp() override
    {
        UserRig::SetUp();
        // No storage domain is set: the storage front ends listen under the
        // name of the server the library logged in to, which is trusted by
        // default.
        ASSERT_EQ(xtarvo_set_storage_ca_file((kPki + "/ca.pem").c_str()), 0);
        startStorages(3);
        std::string all;
        for (const auto &l : locations)
            all += (all.empty() ? "" : ",") + l;
        // The storages come with the options of the authentication.
        std::vector<std::pair<std::string, std::string>> options = {{"stfe locations", all}};
        std::string types = "stfe";
        ASSERT_NO_FATAL_FAILURE(moreStorages(types, options));
        options.push_back({"supported storage", types});
        login->setServerOptions(options);
        directory->enableTransfers(*server, [this](const xtarvod::ChunkTarget &t) { return storageRequest(t); });
        directory->setRevisionParts({{"stfe", locations[0]}}, xtarvod::Octets(defCodec, defCodec + sizeof defCodec));
        addUser(kTicket, "carol", {0x0C, 0x01}, 61, "Transfers");
        auto vaults = logIn(kTicket);
        ASSERT_EQ(vaults.size(), 1u);
        vault = vaults[0];
    }
    void TearDown() override
    {
        for (xtarvo_path *p : paths)
            xtarvo_path_free(p);
        xtarvo_path_free(vault);
        UserRig::TearDown();
        for (auto &s : storages)
            s->stop();
    }
    // Storage types besides the front ends, and their server options.
    virtual void moreStorages(std::string &, std::vector<std::pair<std::string, std::string>> &) {}
    // The storage request the server prepares for a chunk.
    virtual std::string storageRequest(const xtarvod::ChunkTarget &t) { return xtarvod::plainStorageRequest(t); }

    xtarvo_path *keep(xtarvo_path *p)
    {
        paths.push_back(p);
        return p;
    }

    // A new file with one open revision.
    xtarvo_path *openRevision(const std::string &name)
    {
        xtarvo_path *file = nullptr;
        Call c = once([&](xtarvo_session **s) { return xtarvo_create_file(s, nullptr, vault, name.c_str()); },
                      takePath(file));
        EXPECT_EQ(c.code, XTARVO_OK_CREATE_FILE) << c.text;
        if (file == nullptr)
            return nullptr;
        keep(file);
        xtarvo_path *withRevision = nullptr;
        c = once([&](xtarvo_session **s) { return xtarvo_new_revision(s, nullptr, file); }, takePath(withRevision));
        EXPECT_EQ(c.code, XTARVO_OK_NEW_REVISION) << c.text;
        return withRevision ? keep(withRevision) : nullptr;
    }

    Call upload(xtarvo_path *file, Feed &feed, xtarvo_write_result_t *result = nullptr)
    {
        return once(
            [&](xtarvo_session **s) {
                return xtarvo_write_stream(s, nullptr, file, xtarvo_path_get_last_rev(file), Feed::read, &feed);
            },
            [&](xtarvo_session *s) {
                if (result && s->result_size == sizeof *result)
                    *result = *static_cast<xtarvo_write_result_t *>(s->result);
            });
    }

    Call download(xtarvo_path *file, long revision, Collect &out, xtarvo_read_result_t *result = nullptr)
    {
        return once(
            [&](xtarvo_session **s) { return xtarvo_read_stream(s, nullptr, file, revision, Collect::write, &out); },
            [&](xtarvo_session *s) {
                if (result && s->result_size == sizeof *result)
                    *result = *static_cast<xtarvo_read_result_t *>(s->result);
            });
    }

    // The file as the server lists it now, chunks included.
    xtarvo_path *refetch(xtarvo_path *file)
    {
        xtarvo_path *fresh = nullptr;
        Call c = once([&](xtarvo_session **s) { return xtarvo_getfile(s, nullptr, file); }, takePath(fresh));
        EXPECT_EQ(c.code, XTARVO_OK_GETFILE) << c.text;
        return fresh ? keep(fresh) : nullptr;
    }

    size_t writesSent()
    {
        auto kinds = requestKinds();
        return size_t(std::count(kinds.begin(), kinds.end(), RequestTarvoV3_PR_write));
    }

    std::vector<std::unique_ptr<halvane::test::TempDir>> folders;
    std::vector<std::unique_ptr<StfeServer>> storages;
    std::vector<std::string> locations;
    xtarvo_path *vault = nullptr;
    std::vector<xtarvo_path *> paths;
};

TEST_F(XtarvoTransfer, RandomDataComesBackEqualThroughTheStorageFrontEnd)
{
    // 20 MiB, and sizes at and around the chunk size, fed in odd pieces.
    struct Case {
        size_t size;
        size_t piece;
    };
    for (Case c :
         {Case{20u << 20, 3'000'001}, Case{kChunk - 16, 1u << 20}, Case{kChunk, 8u << 20}, Case{1, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.size);
        const std::string data = randomData(c.size, unsigned(c.size));
        xtarvo_path *file = openRevision("data-" + std::to_string(c.size) + ".bin");
        ASSERT_NE(file, nullptr);
        Feed feed{&data, c.piece};
        xtarvo_write_result_t written{};
        Call up = upload(file, feed, &written);
        ASSERT_EQ(up.code, XTARVO_OK_WRITE_STREAM) << up.text;
        // AES-CBC with PKCS padding: the stored size is the next multiple of 16.
        const size_t stored = (c.size / 16 + 1) * 16;
        EXPECT_EQ(written.bytes_read, c.size);
        EXPECT_EQ(written.bytes_stored, stored);
        const long revision = xtarvo_path_get_last_rev(file);
        Call fin = once([&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, file, revision, c.size); });
        ASSERT_EQ(fin.code, XTARVO_OK_FINISH_REVISION) << fin.text;

        xtarvo_path *fresh = refetch(file);
        ASSERT_NE(fresh, nullptr);
        const xtarvo_file_info_t *info = xtarvo_path_get_fileinfo(fresh);
        ASSERT_EQ(info->revision_count, 1u);
        const xtarvo_part_info_t &part = info->revisions[0].parts[0];
        EXPECT_EQ(part.chunk_count, (stored + kChunk - 1) / kChunk);
        uint64_t total = 0;
        for (uint64_t i = 0; i < part.chunk_count; ++i)
            total += part.chunks[i].size;
        EXPECT_EQ(total, stored);

        Collect got;
        got.data.reserve(data.size());
        xtarvo_read_result_t read{};
        Call down = download(fresh, revision, got, &read);
        ASSERT_EQ(down.code, XTARVO_OK_READ_STREAM) << down.text;
        EXPECT_TRUE(got.data == data) << "downloaded " << got.data.size() << " of " << data.size() << " bytes";
        EXPECT_EQ(read.bytes_delivered, c.size);
        EXPECT_EQ(read.bytes_fetched, stored);
    }
}

TEST_F(XtarvoTransfer, UploadingAgainSkipsStoredChunksAndRefusesDifferentOnes)
{
    const std::string data = randomData(9u << 20, 7);
    xtarvo_path *file = openRevision("again.bin");
    ASSERT_NE(file, nullptr);
    Feed first{&data, 1u << 20};
    ASSERT_EQ(upload(file, first).code, 11);
    const size_t writes = writesSent();
    EXPECT_EQ(writes, 3u);
    const int stored = storages[0]->requests();

    // An interrupted upload is repeated on the file as the server lists it:
    // every chunk is known by its MD5 text, so nothing is written again.
    xtarvo_path *fresh = refetch(file);
    ASSERT_NE(fresh, nullptr);
    Feed second{&data, 5u << 20};
    xtarvo_write_result_t result{};
    Call again = upload(fresh, second, &result);
    ASSERT_EQ(again.code, XTARVO_OK_WRITE_STREAM) << again.text;
    EXPECT_EQ(writesSent(), writes);
    EXPECT_EQ(storages[0]->requests(), stored);
    EXPECT_EQ(result.bytes_read, data.size());
    EXPECT_EQ(result.bytes_stored, 0u);

    // Other data in the same revision differs from the first stored chunk.
    std::string other = data;
    other[100] ^= 0x5A;
    Feed third{&other, 1u << 20};
    Call refused = upload(fresh, third);
    EXPECT_EQ(refused.code, XTARVO_E_STORAGE_DATA) << refused.text;
    EXPECT_EQ(writesSent(), writes);

    // The stored revision still reads back as the first data.
    Collect got;
    got.data.reserve(data.size());
    ASSERT_EQ(download(fresh, xtarvo_path_get_last_rev(fresh), got).code, 12);
    EXPECT_TRUE(got.data == data);
}

TEST_F(XtarvoTransfer, AlteredStoredChunksFailTheDownloadWithoutReachingTheCaller)
{
    const std::string data = randomData(10u << 20, 11);
    xtarvo_path *file = openRevision("altered.bin");
    ASSERT_NE(file, nullptr);
    Feed feed{&data, 8u << 20};
    ASSERT_EQ(upload(file, feed).code, 11);
    xtarvo_path *fresh = refetch(file);
    ASSERT_NE(fresh, nullptr);
    auto files = filesIn(folders[0]->path() + "/store");
    ASSERT_EQ(files.size(), 3u);
    struct Case {
        const char *what;
        size_t chunk;
        std::function<void(std::string &)> change;
        size_t delivered;  // the chunks before the changed one reach the caller
    };
    const Case cases[] = {
        {"one bit flipped in the first chunk", 0, [](std::string &b) { b[12345] ^= 1; }, 0},
        {"last chunk cut short", 2, [](std::string &b) { b.resize(b.size() - 16); }, 2 * kChunk},
        {"middle chunk replaced by zeros", 1, [](std::string &b) { std::fill(b.begin(), b.end(), '\0'); }, kChunk - 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Stored chunk files sort by their names, which end in the chunk number.
        std::string path = files[c.chunk];
        const std::string original = fileText(path);
        std::string changed = original;
        c.change(changed);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
        Collect got;
        Call down = download(fresh, xtarvo_path_get_last_rev(fresh), got);
        EXPECT_EQ(down.code, XTARVO_E_STORAGE_DATA) << down.text;
        // What reached the caller is the plain data before the changed chunk
        // (the stage keeps one block back until it sees more).
        EXPECT_LE(got.data.size(), c.delivered);
        EXPECT_TRUE(data.compare(0, got.data.size(), got.data) == 0);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
    }
    Collect intact;
    intact.data.reserve(data.size());
    ASSERT_EQ(download(fresh, xtarvo_path_get_last_rev(fresh), intact).code, 12);
    EXPECT_TRUE(intact.data == data);
}

TEST_F(XtarvoTransfer, ErasureCodedPartsSurviveTheLossOfParityWorthOfParts)
{
    // k 2 of 3 parts, each on a front end of its own.
    const xtarvod::Octets coded = xtarvod::erasureCodedDescription(2, 3, 65536);
    ASSERT_FALSE(coded.empty());
    directory->setRevisionParts({{"stfe", locations[0]}, {"stfe", locations[1]}, {"stfe", locations[2]}}, coded);
    const std::string data = randomData(6u << 20, 21);
    xtarvo_path *file = openRevision("coded.bin");
    ASSERT_NE(file, nullptr);
    Feed feed{&data, 1u << 20};
    xtarvo_write_result_t written{};
    Call up = upload(file, feed, &written);
    ASSERT_EQ(up.code, XTARVO_OK_WRITE_STREAM) << up.text;
    EXPECT_EQ(written.bytes_read, data.size());
    for (size_t j = 0; j < 3; ++j)
        EXPECT_FALSE(filesIn(folders[j]->path() + "/store").empty()) << "part " << j;
    xtarvo_path *fresh = refetch(file);
    ASSERT_NE(fresh, nullptr);
    const long revision = xtarvo_path_get_last_rev(fresh);

    Collect whole;
    whole.data.reserve(data.size());
    ASSERT_EQ(download(fresh, revision, whole).code, 12);
    EXPECT_TRUE(whole.data == data);

    // Any one part lost (its chunks gone from the front end: 404) is
    // recovered from the two others.
    for (size_t lost = 0; lost < 3; ++lost) {
        SCOPED_TRACE(lost);
        auto files = filesIn(folders[lost]->path() + "/store");
        std::vector<std::string> kept;
        for (const auto &f : files) {
            kept.push_back(fileText(f));
            std::remove(f.c_str());
        }
        Collect got;
        got.data.reserve(data.size());
        Call down = download(fresh, revision, got);
        EXPECT_EQ(down.code, XTARVO_OK_READ_STREAM) << down.text;
        EXPECT_TRUE(got.data == data);
        for (size_t i = 0; i < files.size(); ++i)
            std::ofstream(files[i], std::ios::binary | std::ios::trunc) << kept[i];
    }

    // Two parts lost are more than the code covers: the second loss ends it.
    for (size_t j : {0, 2})
        for (const auto &f : filesIn(folders[j]->path() + "/store"))
            std::remove(f.c_str());
    Collect partial;
    Call failed = download(fresh, revision, partial);
    EXPECT_EQ(failed.code, XTARVO_E_NOT_FOUND) << failed.text;
    EXPECT_LT(partial.data.size(), data.size());
}

TEST_F(XtarvoTransfer, UploadCompletesWhenThePartsTheChainWritesAreStored)
{
    // The built-in description writes part 0 only; the server announced two
    // parts. The upload ends once part 0 is stored, and reads back.
    directory->setRevisionParts({{"stfe", locations[0]}, {"stfe", locations[1]}},
                                xtarvod::Octets(defCodec, defCodec + sizeof defCodec));
    const std::string data = randomData(5u << 20, 5);
    xtarvo_path *file = openRevision("two-parts.bin");
    ASSERT_NE(file, nullptr);
    Feed feed{&data, 8u << 20};
    Call up = upload(file, feed);
    ASSERT_EQ(up.code, XTARVO_OK_WRITE_STREAM) << up.text;
    EXPECT_TRUE(filesIn(folders[1]->path() + "/store").empty());
    xtarvo_path *fresh = refetch(file);
    ASSERT_NE(fresh, nullptr);
    const xtarvo_revision_info_t &revision = xtarvo_path_get_fileinfo(fresh)->revisions[0];
    ASSERT_EQ(revision.part_count, 2u);
    EXPECT_EQ(revision.parts[0].chunk_count, 2u);
    EXPECT_EQ(revision.parts[1].chunk_count, 0u);
    Collect got;
    got.data.reserve(data.size());
    ASSERT_EQ(download(fresh, revision.revision, got).code, 12);
    EXPECT_TRUE(got.data == data);
}

TEST_F(XtarvoTransfer, AbortedTransfersEndWithTheirChainsReleased)
{
    // Aborted while data flows: the sessions end with -253 and everything
    // the chains held is freed (the leak check at exit sees it).
    const std::string data = randomData(12u << 20, 13);
    xtarvo_path *file = openRevision("aborted.bin");
    ASSERT_NE(file, nullptr);
    Feed feed{&data, 1u << 20};
    Call up = once([&](xtarvo_session **s) {
        int rc = xtarvo_write_stream(s, nullptr, file, xtarvo_path_get_last_rev(file), Feed::read, &feed);
        feed.abortAfterFirstCall = *s;
        return rc;
    });
    EXPECT_EQ(up.code, XTARVO_E_ABORTED) << up.text;
    EXPECT_LT(feed.at, data.size());

    Feed whole{&data, 8u << 20};
    ASSERT_EQ(upload(file, whole).code, 11);
    xtarvo_path *fresh = refetch(file);
    ASSERT_NE(fresh, nullptr);
    Collect got;
    Call down = once([&](xtarvo_session **s) {
        int rc = xtarvo_read_stream(s, nullptr, fresh, xtarvo_path_get_last_rev(fresh), Collect::write, &got);
        got.abortOnData = *s;
        return rc;
    });
    EXPECT_EQ(down.code, XTARVO_E_ABORTED) << down.text;
    EXPECT_LT(got.data.size(), data.size());
}

TEST_F(XtarvoTransfer, CallbackErrorsAndBadArgumentsEndTheTransfer)
{
    const std::string data = randomData(5u << 20, 3);
    xtarvo_path *file = openRevision("errors.bin");
    ASSERT_NE(file, nullptr);

    // The read callback reports an error on its second call.
    Feed failing{&data, 1u << 20};
    failing.failAt = 1;
    Call up = upload(file, failing);
    EXPECT_EQ(up.code, XTARVO_E_STREAM);
    EXPECT_EQ(up.text, "Error reading stream from user");

    Feed feed{&data, 8u << 20};
    ASSERT_EQ(upload(file, feed).code, 11);
    xtarvo_path *fresh = refetch(file);
    ASSERT_NE(fresh, nullptr);
    const long revision = xtarvo_path_get_last_rev(fresh);

    // A write callback that refuses data, the last included, fails it.
    Collect refusing;
    refusing.result = 1;
    Call down = download(fresh, revision, refusing);
    EXPECT_EQ(down.code, XTARVO_E_STREAM);
    EXPECT_EQ(down.text, "Error writing stream to user");

    // Refused at once: nothing starts, no session is handed out.
    struct Bad {
        const char *what;
        std::function<int(xtarvo_session **)> start;
    };
    Collect sink;
    const Bad bad[] = {
        {"read of an unknown revision",
         [&](xtarvo_session **s) {
             return xtarvo_read_stream(s, nullptr, fresh, revision + 7, Collect::write, &sink);
         }},
        {"read without a callback",
         [&](xtarvo_session **s) { return xtarvo_read_stream(s, nullptr, fresh, revision, nullptr, nullptr); }},
        {"write to a directory",
         [&](xtarvo_session **s) { return xtarvo_write_stream(s, nullptr, vault, 1, Feed::read, &feed); }},
        {"write of no file",
         [&](xtarvo_session **s) { return xtarvo_write_stream(s, nullptr, nullptr, 1, Feed::read, &feed); }},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        xtarvo_session *s = reinterpret_cast<xtarvo_session *>(1);
        EXPECT_EQ(b.start(&s), -4);
        EXPECT_EQ(s, nullptr);
    }
}

// The same round trip with the chunks kept by the cloud storage peers: the
// server prepares signed blob and S3 requests (each Put with the chunk's
// Content-MD5, which the blob peer checks), the back end sends them as
// they are.
class XtarvoTransferCloud : public XtarvoTransfer {
protected:
    void moreStorages(std::string &types, std::vector<std::pair<std::string, std::string>> &options) override
    {
        accounts = cloud_peers::readAccounts();
        ASSERT_FALSE(accounts["azure.account"].empty() || accounts["s3.access"].empty());
        const std::string blob = cloud_peers::peerProgram("azurite-blob"), s3 = cloud_peers::peerProgram("s3rver");
        ASSERT_FALSE(HasFailure());
        peerDir = std::make_unique<halvane::test::TempDir>("xtarvo-cloud");
        auto logs = [&](const std::string &peer) {
            halvane::test::Program::Options o;
            o.stdoutFile = peerDir->path() + "/" + peer + ".log";
            o.stderrFile = peerDir->path() + "/" + peer + ".err";
            return o;
        };
        blobPort = cloud_peers::freePort();
        blobPeer = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{blob, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(blobPort), "--cert",
                                     kPki + "/server.pem", "--key", kPki + "/server-key.pem", "--location",
                                     peerDir->path() + "/blob", "--silent", "--skipApiVersionCheck", "--loose",
                                     "--disableTelemetry"},
            logs("blob"));
        s3Port = cloud_peers::freePort();
        s3Peer = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{s3, "-d", peerDir->path() + "/s3", "--address", "127.0.0.1", "--port",
                                     std::to_string(s3Port), "--key", kPki + "/server-key.pem", "--cert",
                                     kPki + "/server.pem", "--configure-bucket", "chunks", "--silent"},
            logs("s3"));
        ASSERT_TRUE(cloud_peers::waitListening(blobPort, 60s)) << "the blob peer did not start";
        ASSERT_TRUE(cloud_peers::waitListening(s3Port, 60s)) << "the S3 peer did not start";
        blobLocation = "localhost:" + std::to_string(blobPort);
        s3Location = "localhost:" + std::to_string(s3Port);
        types += " azure ams3";
        options.push_back({"azure locations", blobLocation});
        options.push_back({"ams3 locations", s3Location});
    }
    std::string storageRequest(const xtarvod::ChunkTarget &t) override
    {
        const std::string name = std::to_string(t.file) + "-" + std::to_string(t.revision) + "-" +
            std::to_string(t.part) + "-" + std::to_string(t.chunk);
        if (t.storage == "azure") {
            const std::string path = "/" + accounts["azure.account"] + "/chunks/" + name;
            return cloud_peers::azureBlobRequest(
                t.write ? "PUT" : "GET", blobLocation, accounts["azure.account"],
                cloud_peers::unbase64(accounts["azure.key"]), accounts["azure.version"], path, "",
                t.write ? size_t(t.size) : 0, t.write ? t.md5 : "",
                t.write ? std::vector<std::string>{"x-ms-blob-type:BlockBlob"} : std::vector<std::string>{});
        }
        if (t.storage == "ams3")
            return cloud_peers::s3Request(t.write ? "PUT" : "GET", s3Location, accounts["s3.access"],
                                          accounts["s3.secret"], accounts["s3.region"], "/chunks/" + name,
                                          t.write ? t.md5 : "");
        return XtarvoTransfer::storageRequest(t);
    }
    void TearDown() override
    {
        XtarvoTransfer::TearDown();
        if (blobPeer)
            blobPeer->terminate(5000ms);
        if (s3Peer)
            s3Peer->terminate(5000ms);
    }
    // The blob peer's container, made through the back end as the server
    // would have it made.
    void makeContainer()
    {
        const std::string account = accounts["azure.account"];
        const std::string text = cloud_peers::azureBlobRequest(
            "PUT", blobLocation, account, cloud_peers::unbase64(accounts["azure.key"]), accounts["azure.version"],
            "/" + account + "/chunks", "restype=container", 0, "", {});
        storage_test::Replies::instance().clear();
        ASSERT_EQ(storage_test::request(storage_test::storageFor("azure", blobLocation), text, ""), 0);
        auto made = storage_test::Replies::instance().waitFor(1, 30s);
        ASSERT_EQ(made.size(), 1u);
        ASSERT_EQ(made[0].code, 0) << made[0].data;
    }

    std::map<std::string, std::string> accounts;
    std::unique_ptr<halvane::test::TempDir> peerDir;
    std::unique_ptr<halvane::test::Program> blobPeer, s3Peer;
    int blobPort = 0, s3Port = 0;
    std::string blobLocation, s3Location;
};

TEST_F(XtarvoTransferCloud, RandomDataComesBackEqualThroughTheCloudPeers)
{
    ASSERT_NO_FATAL_FAILURE(makeContainer());
    const std::string data = randomData(20u << 20, 77);
    for (const std::string &type : {std::string("azure"), std::string("ams3")}) {
        SCOPED_TRACE(type);
        directory->setRevisionParts({{type, type == "azure" ? blobLocation : s3Location}},
                                    xtarvod::Octets(defCodec, defCodec + sizeof defCodec));
        xtarvo_path *file = openRevision("cloud-" + type + ".bin");
        ASSERT_NE(file, nullptr);
        Feed feed{&data, 5u << 20};
        xtarvo_write_result_t written{};
        Call up = upload(file, feed, &written);
        ASSERT_EQ(up.code, XTARVO_OK_WRITE_STREAM) << up.text;
        EXPECT_EQ(written.bytes_stored, data.size() + 16);
        xtarvo_path *fresh = refetch(file);
        ASSERT_NE(fresh, nullptr);
        Collect got;
        got.data.reserve(data.size());
        Call down = download(fresh, xtarvo_path_get_last_rev(fresh), got);
        ASSERT_EQ(down.code, XTARVO_OK_READ_STREAM) << down.text;
        EXPECT_TRUE(got.data == data) << "downloaded " << got.data.size() << " of " << data.size() << " bytes";
    }
}

// Transfers keep their large buffers for the next one; what the caller's
// plain data passed through is cleared before a buffer is kept, on the way
// up (the read buffer) and on the way down (the decrypted output), and a
// transfer into kept buffers stores and delivers its own bytes only.
TEST_F(XtarvoTransfer, KeptBuffersHoldNoneOfTheCallersPlainData)
{
    auto keptAtLeast = [](size_t bytes) {
        for (int i = 0; i < 500 && block_pool::keptBytes() < bytes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return block_pool::keptBytes() >= bytes;
    };
    auto holdsNoPlainData = [](size_t size, size_t plain) {
        PooledBlock block(size);
        const unsigned char *p = block.get();
        EXPECT_TRUE(std::all_of(p, p + std::min(size, plain), [](unsigned char c) { return c == 0; }))
            << "the caller's data is left in a kept block of " << size << " bytes";
    };
    // The read buffer and the part's ring and chunk, once the chain is released.
    const size_t uploadBlocks = StreamSource::kReadSize + 2 * kChunk;

    struct File {
        std::string data;
        size_t piece;
        xtarvo_path *path = nullptr;
        long revision = 0;
    };
    File files[] = {{randomData(300'001, 9), 300'001}, {randomData(4'000, 10), 1'000}};
    block_pool::release();
    for (File &f : files) {
        SCOPED_TRACE(f.data.size());
        f.path = openRevision("kept-buffers-" + std::to_string(f.data.size()) + ".bin");
        ASSERT_NE(f.path, nullptr);
        f.revision = xtarvo_path_get_last_rev(f.path);
        Feed feed{&f.data, f.piece};
        Call up = upload(f.path, feed);
        ASSERT_EQ(up.code, XTARVO_OK_WRITE_STREAM) << up.text;
        ASSERT_TRUE(keptAtLeast(uploadBlocks)) << block_pool::keptBytes();
        holdsNoPlainData(StreamSource::kReadSize, f.data.size());
        Call fin = once(
            [&](xtarvo_session **s) { return xtarvo_finish_revision(s, nullptr, f.path, f.revision, f.data.size()); });
        ASSERT_EQ(fin.code, XTARVO_OK_FINISH_REVISION) << fin.text;
    }

    block_pool::release();
    for (File &f : files) {
        SCOPED_TRACE(f.data.size());
        xtarvo_path *fresh = refetch(f.path);
        ASSERT_NE(fresh, nullptr);
        Collect got;
        Call down = download(fresh, f.revision, got);
        ASSERT_EQ(down.code, XTARVO_OK_READ_STREAM) << down.text;
        EXPECT_TRUE(got.data == f.data) << "downloaded " << got.data.size() << " of " << f.data.size() << " bytes";
        // The download keeps the decrypting stage's output block.
        ASSERT_TRUE(keptAtLeast(AESCodecImpl::kOutputSize)) << block_pool::keptBytes();
        holdsNoPlainData(AESCodecImpl::kOutputSize, f.data.size());
    }
}

}  // namespace
