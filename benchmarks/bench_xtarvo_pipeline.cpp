// Upload and download of 1, 64 and 256 MiB through the shared storage
// library's data path: the simulated Xtarvo server answers each chunk's
// `write` and `read` with a storage request, and the storage front end
// (HTTPS, in memory) keeps the chunks. Each run measures its baselines in
// the same process right after: upload beside min(AES-128-CBC encryption,
// MD5) and download beside min(AES-128-CBC decryption, a plain GnuTLS
// receive) over the same number of bytes. Reported: MB/s of the pipeline
// (MBps), of the baseline (baseline_MBps) and their ratio (target >= 0.5).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "codec/base_codec.h"
#include "codec/codec_spec.h"
#include "agent/agent_call.h"
#include "asn1_codec.h"
#include "protocol/basic_session.h"
#include "storage/chunk_check.h"
#include "keys/keys.h"
#include "protocol/paths.h"
#include "protocol/session.h"
#include "stfe_server.h"
#include "storage/storage.h"
#include "vxlogger.h"
#include "xtarvo.h"
#include "xtarvod/directory.h"
#include "xtarvod/server.h"

#include "bench_pki.h"
#include "bench_transfer_baselines.h"

extern "C" {
#include "FileChunk.h"
#include "FileResult.h"
#include "ReadFileCommand.h"
#include "WriteFileCommand.h"
}

namespace {

using bench::Clock;
using bench::mbPerSecond;

// ---------------------------------------------------------------- the peers

std::string textOf(const OCTET_STRING_t &o)
{
    // An absent buffer gives the empty text; otherwise exactly size bytes are copied, so embedded
    // zero bytes are kept.
    return o.buf ? std::string(reinterpret_cast<const char *>(o.buf), size_t(o.size)) : std::string();
}

// The chunk records the server keeps for the one revision the runs write.
struct Records {
    // Taken by the server's handlers, by file() and by BM_Download, since all three reach chunks.
    std::mutex lock;
    // Keyed by chunk id: a second write of the same id replaces the record, and nothing but
    // BM_Download ever clears the map.
    std::map<long, xtarvod::StoredChunk> chunks;
};

// Builds the storage target of one chunk (file fixed at 1), records size and md5 on a write, looks
// the size up on a read, and answers with the storage request text plus the chunk's part and id
// echoed back; it returns true in every case.
bool answerChunk(Records &records, const FileChunk_t &chunk, long revision, bool write, ReplyTarvoV3_t &reply)
{
    xtarvod::ChunkTarget target;
    target.write = write;
    target.storage = textOf(chunk.partid.storage);
    target.location = textOf(chunk.partid.location);
    target.file = 1;
    target.revision = revision;
    target.chunk = chunk.chunkid;
    {
        std::lock_guard<std::mutex> guard(records.lock);
        if (write) {
            // A chunk without size is recorded as 0 bytes, one without md5 as empty text.
            records.chunks[chunk.chunkid] = {chunk.size ? *chunk.size : 0, chunk.md5 ? textOf(*chunk.md5) : ""};
        }
        // On a read of an id never written, operator[] inserts a default record, so the size is
        // then StoredChunk's default.
        target.size = records.chunks[chunk.chunkid].size;
    }
    reply.present = ReplyTarvoV3_PR_file;
    // The request text goes into the reply's result octets, so the client finds the storage
    // request where a file result would be.
    const std::string request = xtarvod::plainStorageRequest(target);
    halvane::asn1::setOctets(reply.choice.file.result, request.data(), request.size());
    halvane::asn1::setOctets(reply.choice.file.chunk.partid.storage, target.storage.data(), target.storage.size());
    halvane::asn1::setOctets(reply.choice.file.chunk.partid.location, target.location.data(), target.location.size());
    reply.choice.file.chunk.chunkid = chunk.chunkid;
    return true;
}

// One process-wide pair of peers plus an initialised library, built on the first instance() call
// and torn down at process exit.
struct Peers {
    Peers()
    {
        // Errors only: a debug line per chunk is not what is measured.
        int level = std::getenv("BENCH_TRACE") ? 5 : 1;
        vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level);
        if (std::getenv("BENCH_TRACE"))
            vxlogger_set_param(VXLOGGER_PARAM_MIRROR, stderr);
        xtarvod::Options options;
        options.pkiDir = bench::pkiDir();
        options.requireLogin = false;
        server = std::make_unique<xtarvod::Server>(options);
        // Each handler takes only the first chunk of the request's list; write records it, read
        // only looks it up.
        server->setHandler(RequestTarvoV3_PR_write,
                           [this](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, xtarvod::ConnectionState &) {
                               return answerChunk(records, *r.choice.write.chunks.list.array[0],
                                                  r.choice.write.revision, true, out);
                           });
        server->setHandler(
            RequestTarvoV3_PR_read, [this](const RequestTarvoV3_t &r, ReplyTarvoV3_t &out, xtarvod::ConnectionState &) {
                return answerChunk(records, *r.choice.read.chunks.list.array[0], r.choice.read.revision, false, out);
            });
        // Any start-up failure aborts the process, as no benchmark can run without both peers and
        // the library.
        if (!server->start())
            std::abort();
        stfe = std::make_unique<halvane::testing::StfeServer>(halvane::testing::StfeServer::Config{
            bench::pkiDir() + "/server.pem", bench::pkiDir() + "/server-key.pem", "", 1, false});
        if (!stfe->start())
            std::abort();
        // The front end's address, used both to register the storage and as every part's location
        // in file().
        location = "localhost:" + std::to_string(stfe->port());
        // onComplete becomes the completion callback of every later operation.
        if (xtarvo_init("localhost", std::to_string(server->port()).c_str(), onComplete) != 0)
            std::abort();
        // The data path runs for a logged-in user; the login itself (the key,
        // the dialogs) is not what is measured.
        // No key is there to watch for its removal either.
        xtarvo_state().presenceProbe = [](VXTokenContext) { return 1; };
        xtarvo_state().authorized = 1;
        xtarvo_set_storage_domains("localhost");
        xtarvo_set_storage_ca_file((bench::pkiDir() + "/ca.pem").c_str());
        int rc = 0;
        // The storage is registered as "stfe", the same name file() puts into each part.
        xtarvo_run_on_agent([&] { rc = xtarvo_init_storage("stfe", location); });
        if (rc != 0)
            std::abort();
    }

    // The completion callback of every operation (the first completes while
    // the peers are still being made, so it touches nothing of them).
    ~Peers()
    {
        // Runs at process exit, as the object is a function-local static.
        xtarvo_deinit();
        stfe->stop();
        server->stop();
    }

    // Reaches its state only through the static completion(), never through instance(), so it also
    // works while Peers is still being constructed.
    static void onComplete(xtarvo_session *s)
    {
        Completion &c = completion();
        std::lock_guard<std::mutex> guard(c.lock);
        c.code = s->code;
        c.done = true;
        c.changed.notify_all();
    }
    // Holds one result at a time, so each benchmark starts one operation and waits for it before
    // starting the next.
    struct Completion {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        int code = 0;
    };
    static Completion &completion()
    {
        // Function-local static: built on first use, under the language's once-only
        // initialisation.
        static Completion c;
        return c;
    }
    static Peers &instance()
    {
        static Peers peers;
        return peers;
    }
    // Blocks until a completion arrives, clears done for the next operation and reads the code
    // under the lock, then frees the session; callers must not touch s afterwards.
    int wait(xtarvo_session *s)
    {
        Completion &c = completion();
        std::unique_lock<std::mutex> guard(c.lock);
        c.changed.wait(guard, [&] { return c.done; });
        c.done = false;
        const int code = c.code;
        guard.unlock();
        xtarvo_free(s);
        return code;
    }

    // A file path with one revision of one part on the front end; with
    // `chunks`, the part lists them as the server recorded them.
    xtarvo_path *file(bool chunks)
    {
        xtarvo_path *p = xtarvo_path_alloc();
        // Two ids, 10 and 11, at depth 2, with revision 1 as the last and only revision.
        p->depth = 2;
        p->ids = static_cast<uint64_t *>(calloc(2, sizeof(uint64_t)));
        p->ids[0] = 10;
        p->ids[1] = 11;
        p->is_dir = 0;
        p->last_revision = 1;
        auto *rev = static_cast<xtarvo_revision_info_t *>(calloc(1, sizeof(xtarvo_revision_info_t)));
        rev->revision = 1;
        rev->part_count = 1;
        rev->parts = static_cast<xtarvo_part_info_t *>(calloc(1, sizeof(xtarvo_part_info_t)));
        rev->parts[0].storage = strdup("stfe");
        rev->parts[0].location = strdup(location.c_str());
        // No chunk of the part is marked as approved.
        rev->parts[0].approved_chunk = -1;
        rev->codec = CodecSpec::create(defCodec, sizeof defCodec);
        if (chunks) {
            std::lock_guard<std::mutex> guard(records.lock);
            auto &part = rev->parts[0];
            // The map's ids are used as array indexes, so they must run from 0 to count minus 1;
            // ids 0, 1 and 2 give count 3 and fill every slot.
            part.chunk_count = records.chunks.size();
            part.chunks = static_cast<xtarvo_chunk_info_t *>(calloc(part.chunk_count, sizeof(xtarvo_chunk_info_t)));
            for (const auto &[id, c] : records.chunks) {
                part.chunks[id].size = uint64_t(c.size);
                // Copies at most the field's size; a shorter md5 text leaves the rest of the field
                // zero from calloc.
                std::memcpy(part.chunks[id].md5, c.md5.data(), std::min(c.md5.size(), sizeof part.chunks[id].md5));
            }
        }
        p->file_info.revisions = rev;
        p->file_info.revision_count = 1;
        p->revision_keys = static_cast<SecretKey **>(calloc(1, sizeof(SecretKey *)));
        // The same member key for every path, so a download decrypts what an earlier upload wrote.
        p->revision_keys[0] = new SecretKey(key, sizeof key);
        return p;
    }

    std::unique_ptr<xtarvod::Server> server;
    std::unique_ptr<halvane::testing::StfeServer> stfe;
    std::string location;
    Records records;
    const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
};

// The caller's data: 1 MiB blocks that differ from one another.
struct Source {
    size_t size;
    size_t at = 0;
    std::string block = std::string(bench::kBlock, '\0');
    // Hands out up to *length bytes, rebuilding the 1 MiB block each time a copy starts at a block
    // boundary, and returns -1 once the last byte is out, else 0. With size 1 MiB and *length 8
    // MiB: n is 1 MiB, offset 0 rebuilds block 0, at reaches size, -1.
    static int read(void *self, void *buffer, unsigned long *length)
    {
        auto *s = static_cast<Source *>(self);
        unsigned long n = std::min<unsigned long>(*length, s->size - s->at);
        for (unsigned long done = 0; done < n;) {
            const size_t in = (s->at + done) % bench::kBlock;
            const size_t piece = std::min<size_t>(n - done, bench::kBlock - in);
            // A read that starts mid-block reuses the block kept from the previous call, which is
            // why block lives in the struct.
            if (in == 0)
                bench::fillBlock(s->block, (s->at + done) / bench::kBlock);
            std::memcpy(static_cast<char *>(buffer) + done, s->block.data() + in, piece);
            done += piece;
        }
        s->at += n;
        *length = n;
        return s->at == s->size ? -1 : 0;
    }
};

struct Counter {
    size_t bytes = 0;
    // Only counts: the data is dropped and 0 is returned in every case.
    static int write(void *self, const void *, unsigned long length)
    {
        static_cast<Counter *>(self)->bytes += length;
        return 0;
    }
};

// ---------------------------------------------------------------- baselines

Clock::duration evpCbc(size_t size, bool encrypt)
{
    // One 1 MiB buffer of constant bytes is encrypted over and over; context set-up and free stay
    // outside the timed span.
    std::vector<unsigned char> in(bench::kBlock, 0x5a), out(bench::kBlock + 16);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
    // Padding off, so every update takes whole blocks and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    const auto start = Clock::now();
    // Runs ceil(size / kBlock) updates: 64 MiB gives 64 of them.
    for (size_t done = 0; done < size; done += bench::kBlock) {
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    const auto took = Clock::now() - start;
    EVP_CIPHER_CTX_free(ctx);
    return took;
}

Clock::duration evpMd5(size_t size)
{
    std::vector<unsigned char> in(bench::kBlock, 0x5a);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    const auto start = Clock::now();
    for (size_t done = 0; done < size; done += bench::kBlock)
        EVP_DigestUpdate(ctx, in.data(), in.size());
    // The final step is inside the timed span, unlike the context set-up and free.
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
    const auto took = Clock::now() - start;
    EVP_MD_CTX_free(ctx);
    return took;
}

// baseline is already in MB/s; a ratio above 1 means the pipeline beat it.
void report(benchmark::State &state, size_t bytes, Clock::duration ours, double baseline)
{
    const double mbps = mbPerSecond(bytes, ours);
    state.counters["MBps"] = mbps;
    state.counters["baseline_MBps"] = baseline;
    state.counters["ratio"] = mbps / baseline;
}

void BM_Upload(benchmark::State &state)
{
    Peers &peers = Peers::instance();
    // The argument counts MiB: 64 shifted by 20 gives 67108864 bytes.
    const size_t size = size_t(state.range(0)) << 20;
    for (auto _ : state) {
        xtarvo_path *file = peers.file(false);
        Source source{size};
        xtarvo_session *s = nullptr;
        // The timed span runs from starting the write to its completion, path set-up excluded.
        const auto start = Clock::now();
        const int started = xtarvo_write_stream(&s, nullptr, file, 1, Source::read, &source);
        // A start that fails yields its own code, which goes through the same check without any
        // wait.
        const int code = started == 0 ? peers.wait(s) : started;
        if (code != 11) {
            state.SkipWithError(("upload failed: " + std::to_string(code)).c_str());
            xtarvo_path_free(file);
            break;
        }
        const auto took = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        xtarvo_path_free(file);
        // Measured after the timed span, so the baselines never count towards the manual iteration
        // time.
        const double baseline = std::min(mbPerSecond(size, evpCbc(size, true)), mbPerSecond(size, evpMd5(size)));
        report(state, size, took, baseline);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Download(benchmark::State &state)
{
    Peers &peers = Peers::instance();
    const size_t size = size_t(state.range(0)) << 20;
    // One stored revision of this size to read.
    {
        xtarvo_path *file = peers.file(false);
        Source source{size};
        xtarvo_session *s = nullptr;
        {
            std::lock_guard<std::mutex> guard(peers.records.lock);
            // Without this, chunks from an earlier, larger upload would stay in the map, and
            // file(true) would list them too.
            peers.records.chunks.clear();
        }
        // This upload is set-up only and is not timed.
        if (xtarvo_write_stream(&s, nullptr, file, 1, Source::read, &source) != 0 || peers.wait(s) != 11) {
            state.SkipWithError("upload failed");
            xtarvo_path_free(file);
            return;
        }
        xtarvo_path_free(file);
    }
    for (auto _ : state) {
        // The path lists exactly the chunks the set-up upload recorded.
        xtarvo_path *file = peers.file(true);
        Counter counter;
        xtarvo_session *s = nullptr;
        const auto start = Clock::now();
        // Besides the completion code, the bytes counted must equal the uploaded size.
        if (xtarvo_read_stream(&s, nullptr, file, 1, Counter::write, &counter) != 0 || peers.wait(s) != 12 ||
            counter.bytes != size) {
            state.SkipWithError("download failed");
            xtarvo_path_free(file);
            break;
        }
        const auto took = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        xtarvo_path_free(file);
        Clock::duration tls{};
        // The TLS receive baseline runs over the same byte count; its failure ends the benchmark.
        if (!bench::gnutlsLoopback(size, &tls)) {
            state.SkipWithError("TLS baseline failed");
            break;
        }
        const double baseline = std::min(mbPerSecond(size, evpCbc(size, false)), mbPerSecond(size, tls));
        report(state, size, took, baseline);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

}  // namespace

// Manual time makes the reported time the pipeline's alone; three iterations in each of three
// repetitions, with only the aggregates reported.
BENCHMARK(BM_Upload)
    ->Arg(1)
    ->Arg(64)
    ->Arg(256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Download)
    ->Arg(1)
    ->Arg(64)
    ->Arg(256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
