/*
 * Test fixtures for the session layer: environment guards that restore the old value on
 * destruction, loopback TCP sockets on kernel-chosen ports, blocking I/O helpers with deadlines,
 * and child programs that announce their port on standard output. IsolatedEnv builds a temporary
 * folder first and then points XDG_CONFIG_HOME at it. ChildProgram blocks in its constructor until
 * the child prints a "port N" line or ten seconds pass. Failures show as return values such as -1,
 * false or port 0, not as exceptions.
 */
#include "support.h"

#include <halvane/program.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace nettest {

std::string pki(const std::string &file) { return std::string(TEST_PKI_DIR) + "/" + file; }

bool compiledInRootIsTestRoot()
{
    std::ifstream in(pki("ca.der"), std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return der.size() == CA_LEN && std::memcmp(der.data(), CA_DATA, CA_LEN) == 0;
}

EnvVar::EnvVar(const char *name, const char *value) : name_(name)
{
    if (const char *old = std::getenv(name))
        saved_ = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

EnvVar::~EnvVar()
{
    if (saved_)
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// dir_ is declared before xdg_, so the folder exists before its path is exported. Members are
// destroyed in reverse order, so both variables are restored before the folder goes away.
IsolatedEnv::IsolatedEnv() : xdg_("XDG_CONFIG_HOME", dir_.path().c_str()), proxy_("VEXLOR_PROXY", nullptr) {}

Listener::Listener(int backlog, bool listening)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads
    // back below; on a failed bind or listen, port_ stays 0.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return;
    if (listening && ::listen(fd_, backlog) != 0)
        return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Listener::~Listener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int Listener::accept(int timeoutMs)
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string readUntil(int fd, const std::string &until, int timeoutMs)
{
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    char buf[4096];
    while (out.find(until) == std::string::npos) {
        // The remaining budget is worked out from the start on every round, so many short reads
        // still end at the deadline: with 5000 ms allowed and 4800 ms gone, poll waits at most 200
        // ms.
        const long long left = timeoutMs - msSince(start);
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        // read, not recv: this also reads the pipes of child programs.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool writeAll(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void closeWithReset(int fd)
{
    // Linger on with a zero time makes close discard unsent data and send a reset, so the peer
    // sees a reset connection rather than end of file.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

ChildProgram::ChildProgram(const std::string &program, const std::vector<std::string> &args, const std::string &logFile)
    : logFile_(logFile)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    halvane::test::SpawnOptions options;
    options.stdoutFd = out[1];
    options.stderrFile = logFile;
    // Not tied to the starting thread: a peer started from a thread that
    // ends early must keep running.
    options.killWithParent = false;
    pid_ = halvane::test::spawnProgram(argv, options);
    ::close(out[1]);
    if (pid_ < 0) {
        pid_ = -1;
        ::close(out[0]);
        return;
    }
    const std::string line = readUntil(out[0], "\n", 10000);
    ::close(out[0]);
    // For "port 40123\n", rfind at position 0 matches the prefix and atoi reads from offset 5,
    // giving 40123. Without that line, port_ stays 0 and started() is false.
    if (line.rfind("port ", 0) == 0)
        port_ = std::atoi(line.c_str() + 5);
}

ChildProgram::~ChildProgram() { terminate(); }

int ChildProgram::terminate()
{
    if (pid_ <= 0)
        return -1;
    const int code = halvane::test::stopProgram(pid_, std::chrono::seconds(5));
    // Clearing pid_ makes a second call, and the destructor, return -1 without stopping the
    // process again.
    pid_ = -1;
    return code;
}

std::string ChildProgram::log() const
{
    std::ifstream in(logFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ProxyProgram::ProxyProgram(const std::string &mode, const std::string &logFile)
    : ChildProgram(TEST_PROXY_PROGRAM, {"127.0.0.1", "0", mode}, logFile)
{}

long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace nettest
