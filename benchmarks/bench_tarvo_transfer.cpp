// Put and get of a 256 MiB file through the storage library, over TLS on
// loopback against the simulated storage server (authenticated with the
// simulated key and front end), beside the two limits of that path measured
// in the same run on the same size: AES-128-ECB through OpenSSL's EVP
// interface in this process (what `openssl speed -evp aes-128-ecb`
// measures), and a plain GnuTLS client and server pair moving the bytes over
// loopback with 16 KiB reads.
//
// The upload is the storage application's: a new open file, one store per
// 1 MiB transfer block, the last one final, then the close. The download
// reads the open file by 1 MiB ranges. The peers run in a network namespace
// of the benchmark's own (the front end needs port 443), so it runs as root.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>
#include <openssl/evp.h>

#include <halvane/loopback.h>
#include <halvane/program.h>
#include <halvane/temp_dir.h>

#include "tarvo.h"
#include "vxtoken.h"

#include "bench_pki.h"
#include "bench_transfer_baselines.h"

namespace {

using bench::fillBlock;
using bench::mbPerSecond;
using bench::pkiDir;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 256u << 20;
constexpr size_t kBlock = 1u << 20;  // the transfer block of one store or read
constexpr char kCode[] = "2468";

// The simulated key (network key), front end and storage server in this
// process's own network namespace, with a user enrolled under kCode.
class Peers {
public:
    bool start(std::string *why)
    {
        if (::geteuid() != 0) {
            *why = "needs root for a network namespace (the front end listens on 443)";
            return false;
        }
        if (::unshare(CLONE_NEWNET) != 0 || !halvane::test::bringLoopbackUp()) {
            *why = "cannot make a network namespace";
            return false;
        }
        scratch_ = std::make_unique<halvane::test::TempDir>("bench-tarvo", std::nothrow);
        if (!scratch_->ok()) {
            *why = "mkdtemp failed";
            return false;
        }
        dir_ = scratch_->path();
        // Log lines and settings of this run stay in its folder.
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        ::setenv("VEXLOR_VADIDI", "localhost", 1);

        halvane::test::ProgramOptions quiet;
        quiet.pipeStdout = true;
        quiet.stderrFile = dir_ + "/peers.log";
        frontEnd_ = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{VADIDI_PROGRAM, "--state", dir_ + "/vadidi"}, quiet);
        if (frontEnd_->readStdoutUntil("ready\n", 20s).find("ready") == std::string::npos) {
            *why = "the front end did not start";
            return false;
        }
        key_ = std::make_unique<halvane::test::Program>(std::vector<std::string>{KEYSIM_PROGRAM, "--state",
                                                                                 dir_ + "/card", "--quiet", "--net",
                                                                                 "127.0.0.1:0", "--serial", serial_},
                                                        quiet);
        const std::string keyOut = key_->readStdoutUntil("ready\n", 20s);
        const size_t net = keyOut.find("net ");
        if (net == std::string::npos) {
            *why = "the key did not start";
            return false;
        }
        const std::string endpoint = keyOut.substr(net + 4, keyOut.find('\n', net) - net - 4);
        keyPort_ = endpoint.substr(endpoint.rfind(':') + 1);
        std::string output;
        if (halvane::test::runProgram(
                {VADIDI_PROGRAM, "--state", dir_ + "/vadidi", "enroll", "--serial", serial_, "--code-stdin"},
                std::string(kCode) + "\n", &output) != 0) {
            *why = "enrolment failed: " + output;
            return false;
        }
        return freshServer(why);
    }

    // A storage server with an empty state folder of its own: every
    // repetition creates the same file, which must not exist yet.
    bool freshServer(std::string *why)
    {
        if (server_) {
            server_->terminate(2s);
            server_.reset();
        }
        std::error_code ignored;
        if (!serverState_.empty())
            std::filesystem::remove_all(serverState_, ignored);
        serverState_ = dir_ + "/tarvod-" + std::to_string(++servers_);
        halvane::test::ProgramOptions quiet;
        quiet.pipeStdout = true;
        quiet.stderrFile = serverState_ + ".log";
        server_ = std::make_unique<halvane::test::Program>(std::vector<std::string>{TARVOD_PROGRAM, "--state",
                                                                                    serverState_, "--registry",
                                                                                    dir_ + "/vadidi", "--quiet"},
                                                           quiet);
        const std::string serverOut = server_->readStdoutUntil("ready\n", 20s);
        const size_t colon = serverOut.find(':');
        if (colon == std::string::npos || serverOut.find("ready") == std::string::npos) {
            *why = "the storage server did not start";
            return false;
        }
        serverPort_ = std::to_string(std::stoi(serverOut.substr(colon + 1)));
        return true;
    }
    ~Peers()
    {
        for (auto *p : {&server_, &key_, &frontEnd_}) {
            if (*p)
                (*p)->terminate(2s);
        }
    }
    const std::string &serverPort() const { return serverPort_; }
    const std::string &keyPort() const { return keyPort_; }

private:
    // The run's folder, removed once the peers are stopped.
    std::unique_ptr<halvane::test::TempDir> scratch_;
    std::string dir_;
    std::string serial_ = "0BE0C0DE5EED0001";
    std::string keyPort_, serverPort_;
    std::string serverState_;
    int servers_ = 0;
    std::unique_ptr<halvane::test::Program> frontEnd_, key_, server_;
};

int giveCode(int, char *buffer, int *length, void *)
{
    std::memcpy(buffer, kCode, sizeof kCode - 1);
    *length = sizeof kCode - 1;
    return 1;
}

struct Transfer {
    Clock::duration put{}, get{};
    std::string error;
};

Transfer putAndGet(const Peers &peers)
{
    Transfer t;
    TokenInfo *info = vxtoken_tokenInfoFromString(("IP:127.0.0.1:" + peers.keyPort()).c_str());
    auto fail = [&](const std::string &what) {
        const char *text = tarvo_get_last_error();
        t.error = what + ": " + (text ? text : "");
        return t;
    };
    if (tarvo_inittarvo(true) != 0)
        return fail("start");
    tarvo_set_timeout(120000);
    if (tarvo_connect("localhost", peers.serverPort().c_str(), "127.0.0.1") != 0)
        return fail("connect");
    tarvo_set_password_function(giveCode, nullptr);
    if (tarvo_auth(nullptr, 5000, nullptr, nullptr, info) != 0)
        return fail("authentication");

    const std::string path = "/bench.bin";
    std::string block(kBlock, '\0');
    auto start = Clock::now();
    if (tarvo_openfile(path, TARVO_MODE_CREATE, true) != 0)
        return fail("open to create");
    for (size_t i = 0; i < kFileSize / kBlock; ++i) {
        fillBlock(block, i);
        const bool last = i + 1 == kFileSize / kBlock;
        if (tarvo_store(path, reinterpret_cast<const uint8_t *>(block.data()), block.size(), last) != 0)
            return fail("store");
    }
    if (tarvo_closefile(path) != 0)
        return fail("close");
    t.put = Clock::now() - start;

    start = Clock::now();
    if (tarvo_openfile(path, TARVO_MODE_NORMAL, true) != 0)
        return fail("open to read");
    std::string out;
    for (size_t i = 0; i < kFileSize / kBlock; ++i) {
        if (tarvo_read(path, &out, kBlock, i * kBlock) < 0)
            return fail("read");
        if (out.size() != kBlock)
            return fail("short read");
    }
    t.get = Clock::now() - start;
    fillBlock(block, kFileSize / kBlock - 1);
    if (out != block)
        return fail("content differs");
    tarvo_closefile(path);
    tarvo_close();
    tarvo_cleanup();
    vxtoken_freeTokenInfo(info);
    return t;
}

void BM_TarvoTransfer256MiB(benchmark::State &state)
{
    static Peers peers;
    static std::string why;
    static const bool started = peers.start(&why);
    // Each repetition after the first starts on an empty server again.
    static bool first = true;
    if (!started || (!first && !peers.freshServer(&why))) {
        state.SkipWithError(why.c_str());
        return;
    }
    first = false;
    Transfer transfer;
    Clock::duration aes{}, tls{};
    for (auto _ : state) {
        transfer = putAndGet(peers);
        if (!transfer.error.empty()) {
            state.SkipWithError(transfer.error.c_str());
            return;
        }
        aes = bench::aesEcb(kFileSize);
        if (!bench::gnutlsLoopback(kFileSize, &tls)) {
            state.SkipWithError("the GnuTLS baseline failed (test certificates?)");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(transfer.put + transfer.get).count());
    }
    const double put = mbPerSecond(kFileSize, transfer.put);
    const double get = mbPerSecond(kFileSize, transfer.get);
    const double aesRate = mbPerSecond(kFileSize, aes);
    const double tlsRate = mbPerSecond(kFileSize, tls);
    const double limit = std::min(aesRate, tlsRate);
    state.counters["put_MBps"] = put;
    state.counters["get_MBps"] = get;
    state.counters["aes128ecb_MBps"] = aesRate;
    state.counters["gnutls_MBps"] = tlsRate;
    state.counters["put_ratio"] = put / limit;
    state.counters["get_ratio"] = get / limit;
}

}  // namespace

BENCHMARK(BM_TarvoTransfer256MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
