// The storage application's transfers through its operations (upload and
// download of one large file, the chain of many small files) and the
// storage-side copy through the file exchange, against the simulated
// storage server over loopback TLS, signed in with the simulated key in the
// reader of a private pcscd. Beside them, measured in the same run:
// AES-128-ECB through OpenSSL's EVP interface and a plain GnuTLS pair on
// loopback (the large file's limit is the lower of the two); one storage
// request's round trip (the small files' limit is requests per file times
// it). Peak memory is read after a small and after the large round trip:
// it must not grow with the file's size.
//
// The peers need network and mount namespaces of the benchmark's own (the
// front end listens on 443, pcscd on its socket under /run): run as root.
#include <benchmark/benchmark.h>

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoFileExchange.h"
#include "TarvoLib.h"

#include "platform/dispatch.h"
#include "platform/prefs.h"

#include "halvane/key_rig.h"
#include "halvane/program.h"
#include "halvane/temp_dir.h"

#include "bench_support.h"
#include "bench_transfer_baselines.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace dispatch = halvane::dispatch;
using Ops = TarvoCoreOparations;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t MiB = 1048576;
// 1 GiB; HALVANE_BENCH_LARGE_MIB gives another size for a quick look
// while profiling (the ratios are reported for 1 GiB).
uint64_t largeSize()
{
    if (const char *n = std::getenv("HALVANE_BENCH_LARGE_MIB"); n && std::atoi(n) > 0)
        return static_cast<uint64_t>(std::atoi(n)) * MiB;
    return 1024 * MiB;
}
const uint64_t kLarge = largeSize();
constexpr uint64_t kSmallRound = 64 * MiB;
constexpr size_t kSmallSize = 4096;
constexpr char kCode[] = "2468";

bool settle()
{
    for (int round = 0; round < 1000000; ++round) {
        if (!dispatch::drain(600s))
            return false;
        if (dispatch::runMainQueuePending() == 0 && dispatch::drain(600s) && dispatch::runMainQueuePending() == 0)
            return true;
    }
    return false;
}

double peakRssMB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void writeFile(const std::string &path, uint64_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(MiB, '\0');
    for (uint64_t done = 0, index = 0; done < size; done += block.size(), ++index) {
        bench::fillBlock(block, index);
        out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
    }
}

// Writing size bytes to a new file in folder by 1 MiB blocks and syncing
// it, as a download must before it replaces its target: the disk's limit.
Clock::duration localWrite(const std::string &folder, uint64_t size)
{
    const std::string path = folder + "/disk-baseline";
    std::string block(MiB, '\0');
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (uint64_t done = 0, index = 0; fd >= 0 && done < size; done += block.size(), ++index) {
        bench::fillBlock(block, index);
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            break;
    }
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
    const auto took = Clock::now() - start;
    ::unlink(path.c_str());
    return took;
}

// The peers and a signed-in core with the vault "Bench".
class Session {
public:
    bool start(std::string *why)
    {
        *why = benchsupport::enterPrivateNamespaces();
        if (!why->empty())
            return false;
        scratch_ = std::make_unique<halvane::test::TempDir>("bench-tarvo-core", std::nothrow);
        if (!scratch_->ok()) {
            *why = "mkdtemp failed";
            return false;
        }
        dir = scratch_->path();
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        ::setenv("VEXLOR_VADIDI", "localhost", 1);
        halvane::test::KeyRig::Options options;
        options.accessCode = kCode;
        rig_ = std::make_unique<halvane::test::KeyRig>(options);
        if (!rig_->ready()) {
            *why = "the key, its reader or the front end did not start";
            return false;
        }
        halvane::test::ProgramOptions quiet;
        quiet.pipeStdout = true;
        quiet.stderrFile = dir + "/tarvod.log";
        server_ = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{TARVOD_PROGRAM, "--state", dir + "/tarvod", "--registry",
                                     rig_->frontEnd().stateDir(), "--quiet"},
            quiet);
        const std::string out = server_->readStdoutUntil("ready\n", 20s);
        const size_t colon = out.find(':');
        if (colon == std::string::npos || out.find("ready") == std::string::npos) {
            *why = "the storage server did not start";
            return false;
        }
        halvane::prefs::Domain settings(TarvoConfig::kDomain);
        settings.setString("serviceProviderHost", "localhost");
        settings.setString("serviceProviderPort", std::to_string(std::stoi(out.substr(colon + 1))));
        settings.setString("serviceProviderIP", "127.0.0.1");
        settings.synchronize();

        TarvoCore &core = TarvoCore::sharedInstance();
        TarvoDispatch::installLibraryHook();
        std::vector<TarvoDirInfo> vaults;
        core.inittarvo();
        if (!core.connect() || Ops::coreOparation_auth(std::string(kCode), nullptr) != 0) {
            *why = "sign-in failed";
            return false;
        }
        core.tarvoCommunicationQueue()->sync([&] { core.tarvoLib()->libtarvo_mkdir("/Bench"); });
        core.inittarvo();
        if (!core.connect() || Ops::coreOparation_auth(std::string(kCode), &vaults) != 0 ||
            !Ops::coreOparation_createRootFromVaultsArray(vaults) || !settle()) {
            *why = "the storage root could not be read";
            return false;
        }
        return true;
    }
    ~Session()
    {
        if (server_)
            server_->terminate(5s);
    }

    std::string dir;

private:
    // The run's folder, removed after the peers that write into it.
    std::unique_ptr<halvane::test::TempDir> scratch_;
    std::unique_ptr<halvane::test::KeyRig> rig_;
    std::unique_ptr<halvane::test::Program> server_;
};

Session &session(std::string **why)
{
    static Session s;
    static std::string reason;
    static const bool started = s.start(&reason);
    *why = started ? nullptr : &reason;
    return s;
}

struct RoundTrip {
    Clock::duration up{}, down{};
    bool ok = false;
};

// A name of its own for each run of a benchmark: with repetitions, a run
// must not meet what an earlier one stored, since with no one to ask, an
// upload does not replace a stored file and would time nothing.
std::string freshName(const std::string &stem)
{
    static int runs = 0;
    return stem + "-" + std::to_string(++runs);
}

// Removes a stored file or folder a run made, so repetitions do not fill
// the server's disk.
void removeStored(const std::string &path)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    core.tarvoCommunicationQueue()->sync([&] { core.tarvoLib()->libtarvo_rm(path, true); });
}

// Uploads a local file of size bytes into /Bench under a fresh name and
// downloads it again; the stored copy is removed unless keep is set.
RoundTrip roundTrip(Session &s, const std::string &stem, uint64_t size, bool keep = false,
                    std::string *storedAs = nullptr)
{
    RoundTrip r;
    const std::string name = freshName(stem);
    if (storedAs)
        *storedAs = "/Bench/" + name;
    const std::string source = s.dir + "/" + name;
    writeFile(source, size);
    // Each timed phase starts with nothing of the others waiting for the
    // disk, as the disk baseline does: the source just written and, before
    // the download, the server's copy of it would otherwise be written back
    // while the download writes and hold it back.
    ::sync();
    auto start = Clock::now();
    Ops::coreOparation_upload({source}, TarvoTreeNode::objectForPath("/Bench"), nullptr, false);
    settle();
    r.up = Clock::now() - start;
    // The source has done its part. Kept, its pages would crowd the page
    // cache the download writes into: on the machines we measure on, a
    // third GiB of fresh file pages is written at a fraction of the first's
    // speed (dd shows the same), which measures the machine, not the
    // transfer.
    fs::remove(source);
    const auto node = TarvoTreeNode::objectForPath("/Bench/" + name);
    if (!node || node->coreObject()->connectionStatus != TarvoStatusDone)
        return r;
    const std::string target = s.dir + "/back-" + name;
    node->coreObject()->fileURL = target;
    node->coreObject()->preExist = false;
    ::sync();
    start = Clock::now();
    Ops::coreOparation_download({*node->key()}, nullptr, false);
    settle();
    r.down = Clock::now() - start;
    r.ok = fs::exists(target) && fs::file_size(target) == size;
    fs::remove(target);
    if (!keep)
        removeStored("/Bench/" + name);
    return r;
}

void BM_CoreUploadDownload1GiB(benchmark::State &state)
{
    std::string *why = nullptr;
    Session &s = session(&why);
    if (why) {
        state.SkipWithError(why->c_str());
        return;
    }
    RoundTrip large;
    double rssSmall = 0, rssLarge = 0;
    Clock::duration aes{}, tls{}, disk{};
    for (auto _ : state) {
        const RoundTrip small = roundTrip(s, "round64", kSmallRound);
        rssSmall = peakRssMB();
        large = roundTrip(s, "round1g", kLarge);
        rssLarge = peakRssMB();
        if (!small.ok || !large.ok) {
            state.SkipWithError("a round trip failed");
            return;
        }
        aes = bench::aesEcb(kLarge);
        disk = localWrite(s.dir, kLarge);
        if (!bench::gnutlsLoopback(kLarge, &tls)) {
            state.SkipWithError("the GnuTLS baseline failed (test certificates?)");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(large.up + large.down).count());
    }
    // Every figure is a plain value (no benchmark-side division by time):
    // rates in MB/s (10^6 bytes per second), sizes in MB, shares as fractions.
    const double up = bench::mbPerSecond(kLarge, large.up), down = bench::mbPerSecond(kLarge, large.down);
    const double limit = std::min(bench::mbPerSecond(kLarge, aes), bench::mbPerSecond(kLarge, tls));
    state.counters["up_MBps"] = up;
    state.counters["down_MBps"] = down;
    state.counters["aes128ecb_MBps"] = bench::mbPerSecond(kLarge, aes);
    state.counters["gnutls_MBps"] = bench::mbPerSecond(kLarge, tls);
    state.counters["up_ratio"] = up / limit;      // target >= 0.5
    state.counters["down_ratio"] = down / limit;  // target >= 0.5
    // A download also ends on the disk: the same bytes written and synced.
    // disk_share is the part of the download's time that writing the file
    // alone takes (1 would mean the download is as fast as the disk).
    const double diskRate = bench::mbPerSecond(kLarge, disk);
    state.counters["disk_write_MBps"] = diskRate;
    state.counters["disk_share"] =
        std::chrono::duration<double>(disk).count() / std::chrono::duration<double>(large.down).count();
    state.counters["down_ratio_with_disk"] = down / std::min(limit, diskRate);
    state.counters["peakRSS_after_64MiB_MB"] = rssSmall;
    state.counters["peakRSS_after_1GiB_MB"] = rssLarge;  // about the same: memory does not grow with size
}

// 10,000 files; HALVANE_BENCH_SMALL_FILES gives another count (the
// requests per file do not depend on it, the tree's work per file does).
int smallFileCount()
{
    if (const char *n = std::getenv("HALVANE_BENCH_SMALL_FILES"); n && std::atoi(n) > 0)
        return std::atoi(n);
    return 10000;
}

void BM_CoreUploadSmallFiles(benchmark::State &state)
{
    const int kSmallFiles = smallFileCount();
    std::string *why = nullptr;
    Session &s = session(&why);
    if (why) {
        state.SkipWithError(why->c_str());
        return;
    }
    const std::string folderName = freshName("many");
    const std::string folder = s.dir + "/" + folderName;
    fs::create_directories(folder);
    std::string block(kSmallSize, 'x');
    for (int i = 0; i < kSmallFiles; ++i) {
        bench::fillBlock(block, static_cast<size_t>(i));
        std::ofstream(folder + "/f" + std::to_string(i), std::ios::binary) << block;
    }
    // One request's round trip, measured on the same session.
    TarvoCore &core = TarvoCore::sharedInstance();
    Clock::duration oneRequest{};
    core.tarvoCommunicationQueue()->sync([&] {
        tarvo_FileInfo info{};
        const auto start = Clock::now();
        for (int i = 0; i < 200; ++i)
            core.tarvoLib()->libtarvo_getfileinfo_forPath("/Bench", &info);
        oneRequest = (Clock::now() - start) / 200;
    });
    uint64_t calls = 0;
    Clock::duration took{};
    for (auto _ : state) {
        const uint64_t before = TarvoLib::storageCallCount();
        const auto start = Clock::now();
        Ops::coreOparation_upload({folder}, TarvoTreeNode::objectForPath("/Bench"), nullptr, false);
        settle();
        took = Clock::now() - start;
        calls = TarvoLib::storageCallCount() - before;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    fs::remove_all(folder);
    removeStored("/Bench/" + folderName);
    // Each file takes at least its create request: fewer calls mean the
    // upload did not run, and its figures would mean nothing.
    if (calls < static_cast<uint64_t>(kSmallFiles)) {
        state.SkipWithError("the files were not uploaded");
        return;
    }
    const double perFile = static_cast<double>(calls) / kSmallFiles;
    const double seconds = std::chrono::duration<double>(took).count();
    state.counters["requests_per_file"] = perFile;  // the chain: placeholder, create with its information, delete
    state.counters["files_per_s"] = kSmallFiles / seconds;
    state.counters["request_us"] = std::chrono::duration<double, std::micro>(oneRequest).count();
    state.counters["ratio"] = perFile * kSmallFiles * std::chrono::duration<double>(oneRequest).count() / seconds;
}

void BM_CoreStorageCopy1GiB(benchmark::State &state)
{
    std::string *why = nullptr;
    Session &s = session(&why);
    if (why) {
        state.SkipWithError(why->c_str());
        return;
    }
    // The file the first benchmark stored is gone; store one again.
    std::string sourcePath;
    const RoundTrip r = roundTrip(s, "copysource", kLarge, true, &sourcePath);
    if (!r.ok) {
        state.SkipWithError("the source could not be stored");
        return;
    }
    const auto source = TarvoTreeNode::objectForPath(sourcePath);
    const std::string copiedPath = "/Bench/" + freshName("copied");
    Clock::duration took{};
    bool ok = false;
    for (auto _ : state) {
        const auto exchange = TarvoFileExchange::withKey(source->key(), TarvoFileExchange::End::storage(sourcePath),
                                                         TarvoFileExchange::End::storage(copiedPath), kLarge);
        const auto start = Clock::now();
        int32_t result = exchange->open() ? 0 : -1;
        while (result == 0)
            TarvoCore::sharedInstance().tarvoCommunicationQueue()->sync([&] { result = exchange->exchange(); });
        exchange->close();
        settle();
        took = Clock::now() - start;
        ok = result == 1 && exchange->sizeWriteDone() == kLarge;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    removeStored(sourcePath);
    removeStored(copiedPath);
    if (!ok) {
        state.SkipWithError("the copy failed");
        return;
    }
    const double up = bench::mbPerSecond(kLarge, r.up), down = bench::mbPerSecond(kLarge, r.down);
    const double copy = bench::mbPerSecond(kLarge, took);
    state.counters["copy_MBps"] = copy;
    state.counters["combined_MBps"] = 1 / (1 / up + 1 / down);
    state.counters["ratio"] = copy * (1 / up + 1 / down);  // target >= 0.8
}

}  // namespace

BENCHMARK(BM_CoreUploadDownload1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CoreUploadSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CoreStorageCopy1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
