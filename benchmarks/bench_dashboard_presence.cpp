// The dashboard's presence poll (a new PC/SC context, the reader listing, a
// state query per reader, the context released) beside one bare pass of
// SCardListReaders and SCardGetStatusChange on a context kept open, against
// the simulated key as the card of a private pcscd, in the same run. Each
// iteration is timed on its own: the counters give the p50 and p99 of both
// and their ratio.
//
// The private pcscd runs in network and mount namespaces of the benchmark's
// own, which needs root; otherwise the benchmark says so and skips.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>

#include "dashboardtokeninfo.h"

namespace {

const char kReader[] = "Virtual PCD 00 00";
const char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
std::string skipReason;

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string> &argv, const std::string &log)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

bool loopbackUp()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &req) == 0;
    close(s);
    return ok;
}

bool cardInReader(std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    do {
        SCARDCONTEXT ctx = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
            SCARD_READERSTATE rs{};
            rs.szReader = kReader;
            rs.dwCurrentState = SCARD_STATE_UNAWARE;
            const bool present =
                SCardGetStatusChange(ctx, 0, &rs, 1) == SCARD_S_SUCCESS && (rs.dwEventState & SCARD_STATE_PRESENT);
            SCardReleaseContext(ctx);
            if (present)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < end);
    return false;
}

// pcscd and the simulated key, stopped at the end of the run.
class Rig {
public:
    ~Rig()
    {
        for (pid_t pid : {keysim_, pcscd_}) {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }
    bool start()
    {
        if (geteuid() != 0) {
            skipReason = "not root: cannot run a private pcscd";
            return false;
        }
        struct stat st {};
        if (stat("/usr/sbin/pcscd", &st) != 0 || stat(kVpcdDriver, &st) != 0) {
            skipReason = "pcscd or vpcd (vsmartcard-vpcd) is not installed";
            return false;
        }
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || !loopbackUp()) {
            skipReason = std::string("cannot make network and mount namespaces: ") + std::strerror(errno);
            return false;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-presence-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            skipReason = "cannot make a scratch folder";
            return false;
        }
        dir_ = pattern;
        // The log library's file goes to the scratch folder.
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
        mkdir((dir_ + "/conf").c_str(), 0700);
        std::ofstream(dir_ + "/conf/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:35963\nLIBPATH "
                                           << kVpcdDriver << "\nCHANNELID 35963\n";
        pcscd_ = spawn({"/usr/sbin/pcscd", "-f", "-c", dir_ + "/conf"}, dir_ + "/pcscd.log");
        keysim_ = spawn({KEYSIM_PROGRAM, "--state", dir_ + "/card", "--vpcd", "35963", "--quiet"},
                        dir_ + "/keysim.log");
        if (!cardInReader(std::chrono::seconds(20))) {
            skipReason = "the card did not show in the private pcscd's reader";
            return false;
        }
        return true;
    }

private:
    std::string dir_;
    pid_t pcscd_ = -1, keysim_ = -1;
};

// One bare pass on a context kept open: the readers listed, the first one's
// state asked once.
bool barePass(SCARDCONTEXT ctx)
{
    char names[1024];
    DWORD length = sizeof names;
    if (SCardListReaders(ctx, nullptr, names, &length) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATE rs{};
    rs.szReader = names;
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    return SCardGetStatusChange(ctx, 1000, &rs, 1) == SCARD_S_SUCCESS && (rs.dwEventState & SCARD_STATE_PRESENT);
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

// Both measured in the same iterations, alternately, so that the machine's
// noise falls on both alike.
void BM_PresencePollBesideBarePass(benchmark::State &state)
{
    if (!skipReason.empty()) {
        state.SkipWithError(skipReason.c_str());
        return;
    }
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
        state.SkipWithError("no PC/SC context");
        return;
    }
    DashboardTokenInfo info(nullptr, PcscApi::system(), false);
    std::vector<double> poll, bare;
    bool pollFirst = true;
    for (auto _ : state) {
        QStringList readers;
        bool present = false, scanned = false, passed = false;
        double pollUs = 0, bareUs = 0;
        const auto timePoll = [&] {
            const auto t0 = Clock::now();
            scanned = info.getReadersAndTokens(readers, present);
            pollUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        };
        const auto timeBare = [&] {
            const auto t0 = Clock::now();
            passed = barePass(ctx);
            bareUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        };
        // Which goes first alternates, so neither gains from the other.
        if (pollFirst) {
            timePoll();
            timeBare();
        } else {
            timeBare();
            timePoll();
        }
        pollFirst = !pollFirst;
        if (!scanned || !present || !passed) {
            state.SkipWithError("the key was not seen");
            break;
        }
        poll.push_back(pollUs);
        bare.push_back(bareUs);
    }
    SCardReleaseContext(ctx);
    const double pollP50 = percentile(poll, 0.5), bareP50 = percentile(bare, 0.5);
    state.counters["poll_p50_us"] = pollP50;
    state.counters["poll_p99_us"] = percentile(poll, 0.99);
    state.counters["bare_p50_us"] = bareP50;
    state.counters["bare_p99_us"] = percentile(bare, 0.99);
    state.counters["ratio_p50"] = bareP50 > 0 ? pollP50 / bareP50 : 0;
}

// The whole poll as the dashboard's thread runs it, signals included.
void BM_PresencePollSearch(benchmark::State &state)
{
    if (!skipReason.empty()) {
        state.SkipWithError(skipReason.c_str());
        return;
    }
    DashboardTokenInfo info(nullptr, PcscApi::system(), false);
    for (auto _ : state)
        info.search();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PresencePollBesideBarePass)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresencePollSearch)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // The namespaces are made before anything starts a thread.
    Rig rig;
    if (!rig.start())
        std::fprintf(stderr, "bench_dashboard_presence: skipped: %s\n", skipReason.c_str());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
