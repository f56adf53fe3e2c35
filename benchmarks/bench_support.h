// Shared set-up of the benchmarks that run peers of their own: namespaces
// private to the benchmark's process, a scratch folder, programs started
// with an argument vector, and the simulated key as the card of a private
// pcscd.
#ifndef HALVANE_BENCH_SUPPORT_H
#define HALVANE_BENCH_SUPPORT_H

#include <halvane/loopback.h>
#include <halvane/temp_dir.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef KEYSIM_PROGRAM
#include <PCSC/winscard.h>
#endif

namespace benchsupport {

// Network and mount namespaces of this process's own: loopback up, and a
// private /run for a reader service's socket. Empty when done, else why not.
inline std::string enterPrivateNamespaces()
{
    if (::geteuid() != 0)
        return "not root: cannot make network and mount namespaces";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || !halvane::test::bringLoopbackUp())
        return std::string("cannot make network and mount namespaces: ") + std::strerror(errno);
    return {};
}

// A program started with an argument vector, its output in log; it dies
// with the benchmark.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &log)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

inline void stop(pid_t &pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

#ifdef KEYSIM_PROGRAM
inline constexpr char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

// Whether the reader shows a card within limit.
inline bool cardInReader(const char *reader, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        SCARDCONTEXT ctx = 0;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
            SCARD_READERSTATE rs{};
            rs.szReader = reader;
            rs.dwCurrentState = SCARD_STATE_UNAWARE;
            const bool present =
                SCardGetStatusChange(ctx, 0, &rs, 1) == SCARD_S_SUCCESS && (rs.dwEventState & SCARD_STATE_PRESENT);
            SCardReleaseContext(ctx);
            if (present)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Namespaces of the benchmark's own, a scratch folder as $HOME, and in it
// pcscd with vpcd's readers and the simulated key (quiet) as the card of
// the first reader; all stopped and removed by the destructor.
class PcscKeyRig {
public:
    ~PcscKeyRig()
    {
        stop(keysim_);
        stop(pcscd_);
    }
    // Empty when pcscd and the key started, else why not.
    std::string start(const std::string &prefix)
    {
        if (std::string why = enterPrivateNamespaces(); !why.empty())
            return why;
        struct stat st {};
        if (::stat("/usr/sbin/pcscd", &st) != 0 || ::stat(kVpcdDriver, &st) != 0)
            return "pcscd or vpcd (vsmartcard-vpcd) is not installed";
        scratch_ = std::make_unique<halvane::test::TempDir>(prefix, std::nothrow);
        if (!scratch_->ok())
            return "cannot make a scratch folder";
        const std::string &folder = scratch_->path();
        // The key library's log file goes to the scratch folder too.
        ::setenv("HOME", folder.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
        ::mkdir((folder + "/conf").c_str(), 0700);
        std::ofstream(folder + "/conf/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:35963\nLIBPATH "
                                             << kVpcdDriver << "\nCHANNELID 35963\n";
        pcscd_ = spawn({"/usr/sbin/pcscd", "-f", "-c", folder + "/conf"}, folder + "/pcscd.log");
        keysim_ =
            spawn({KEYSIM_PROGRAM, "--state", folder + "/card", "--vpcd", "35963", "--quiet"}, folder + "/keysim.log");
        return {};
    }

private:
    // Removed after the programs that write into it have stopped.
    std::unique_ptr<halvane::test::TempDir> scratch_;
    pid_t pcscd_ = -1, keysim_ = -1;
};
#endif

}  // namespace benchsupport

#endif
