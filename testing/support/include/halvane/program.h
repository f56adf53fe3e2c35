// Test helper: starts the programs a test talks to (simulated key, front
// end, reader service, test peers) with an argument vector, never a shell
// line, and waits for them with a time limit so a hung program fails the
// test instead of stalling the run.
#ifndef HALVANE_TEST_PROGRAM_H
#define HALVANE_TEST_PROGRAM_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvane::test {

struct SpawnOptions {
    // Standard output and error go to these files (created or emptied,
    // mode 0600) when named, else onto these descriptors when set, else
    // they are inherited.
    std::string stdoutFile;
    std::string stderrFile;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Look the program up in PATH instead of taking argv[0] as its path.
    bool searchPath = false;
    // The program gets SIGKILL when the thread that started it ends, so a
    // crashed test leaves nothing running.
    bool killWithParent = true;
    // The program's whole environment ("NAME=value" each) when set, else
    // the test's own.
    std::optional<std::vector<std::string>> environment;
    // False for a simulated peer (front end, key, storage server, services)
    // that a fixture starts as a stand-in: the fixture stops it and no one
    // reads its exit status, so the address sanitizer's leak check at its
    // exit, a scan of all its memory that costs about as much as the rest of
    // a short run of it, would be work whose result is thrown away. Every
    // other check of the sanitizers stays on. The own test suites of the
    // front end, the key and the storage server start them with the check
    // and read their exit status.
    bool leakCheck = true;
};

// The test's own environment with the "NAME=value" entries given in place
// of its entries of those names; the given ones come first, in their order.
inline std::vector<std::string> environmentWith(std::vector<std::string> given)
{
    std::vector<std::string> environment = std::move(given);
    const size_t givenCount = environment.size();
    for (char **e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const auto end = environment.begin() + std::ptrdiff_t(givenCount);
        if (std::none_of(environment.begin(), end, [&](const std::string &g) { return g.rfind(name, 0) == 0; }))
            environment.push_back(entry);
    }
    return environment;
}

namespace detail {

// In the forked child: only async-signal-safe calls from here on.
inline void moveOnto(int fd, int target)
{
    if (fd < 0)
        return;
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

inline void openOnto(const std::string &file, int fd, int target)
{
    if (!file.empty()) {
        int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (f >= 0)
            ::dup2(f, target);
    } else {
        moveOnto(fd, target);
    }
}

// The environment with the address sanitizer's leak check switched off: a
// flag given later in ASAN_OPTIONS overrides an earlier one.
inline std::vector<std::string> withoutLeakCheck(std::vector<std::string> environment)
{
    const std::string name = "ASAN_OPTIONS=";
    auto asan = std::find_if(environment.begin(), environment.end(),
                             [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; });
    if (asan == environment.end())
        environment.push_back(name + "detect_leaks=0");
    else
        *asan += asan->size() == name.size() ? "detect_leaks=0" : ":detect_leaks=0";
    return environment;
}

}  // namespace detail

// Starts a program; its process id, -1 when it could not be forked. A
// program that cannot be executed exits with status 127.
inline pid_t spawnProgram(const std::vector<std::string> &argv, const SpawnOptions &options = {})
{
    if (argv.empty())
        return -1;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Built before the fork: the child may not allocate.
    std::optional<std::vector<std::string>> environment = options.environment;
    if (!options.leakCheck)
        environment = detail::withoutLeakCheck(environment ? *environment : environmentWith({}));
    std::vector<char *> env;
    if (environment) {
        for (const std::string &e : *environment)
            env.push_back(const_cast<char *>(e.c_str()));
        env.push_back(nullptr);
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (options.killWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
    }
    detail::moveOnto(options.stdinFd, 0);
    detail::openOnto(options.stdoutFile, options.stdoutFd, 1);
    detail::openOnto(options.stderrFile, options.stderrFd, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (environment) {
        if (options.searchPath)
            ::execvpe(args[0], args.data(), env.data());
        else
            ::execve(args[0], args.data(), env.data());
    } else if (options.searchPath) {
        ::execvp(args[0], args.data());
    } else {
        ::execv(args[0], args.data());
    }
    ::_exit(127);
}

// Waits up to limit for the program to end; its wait status as waitpid
// reports it, nullopt while it still runs (or when it is not our child).
inline std::optional<int> waitProgram(pid_t pid, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() > end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SIGTERM, then SIGKILL when it has not ended within grace; the exit code
// when it ended by itself, -1 otherwise. The process is reaped either way.
inline int stopProgram(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return -1;
    ::kill(pid, SIGTERM);
    if (std::optional<int> status = waitProgram(pid, grace))
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// Reads fd until text appears (with empty text: until the other end
// closes), the other end closes or the limit passes; what was read.
inline std::string readUntil(int fd, const std::string &text, std::chrono::milliseconds limit)
{
    std::string seen;
    auto end = std::chrono::steady_clock::now() + limit;
    while (text.empty() || seen.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        seen.append(chunk, static_cast<size_t>(n));
    }
    return seen;
}

struct ProgramOptions : SpawnOptions {
    // Standard output comes through a pipe, read with readStdoutUntil.
    bool pipeStdout = false;
};

// A started program, killed (SIGKILL) and reaped by the destructor if it
// still runs.
class Program {
public:
    using Options = ProgramOptions;

    explicit Program(const std::vector<std::string> &argv, const Options &options = {})
    {
        SpawnOptions spawn = options;
        int out[2] = {-1, -1};
        if (options.pipeStdout) {
            if (::pipe2(out, O_CLOEXEC) != 0)
                return;
            spawn.stdoutFile.clear();
            spawn.stdoutFd = out[1];
        }
        pid_ = spawnProgram(argv, spawn);
        if (options.pipeStdout) {
            ::close(out[1]);
            if (pid_ > 0)
                stdout_ = out[0];
            else
                ::close(out[0]);
        }
    }
    ~Program()
    {
        closeStdout();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig)
    {
        if (pid_ > 0 && !reaped_)
            ::kill(pid_, sig);
    }
    bool running()
    {
        if (pid_ <= 0 || reaped_)
            return false;
        return !wait(std::chrono::milliseconds(0));
    }
    // The wait status once it has ended (waiting up to limit), else nullopt.
    std::optional<int> wait(std::chrono::milliseconds limit)
    {
        if (reaped_)
            return status_;
        if (pid_ <= 0)
            return std::nullopt;
        std::optional<int> status = waitProgram(pid_, limit);
        if (status) {
            reaped_ = true;
            status_ = *status;
        }
        return status;
    }
    // Asks it to end (SIGTERM), kills it after grace; its exit code when it
    // ended by itself, -1 otherwise.
    int terminate(std::chrono::milliseconds grace)
    {
        if (pid_ <= 0)
            return -1;
        if (!reaped_) {
            ::kill(pid_, SIGTERM);
            if (!wait(grace)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                reaped_ = true;
                return -1;
            }
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string readStdoutUntil(const std::string &text, std::chrono::milliseconds limit)
    {
        return stdout_ < 0 ? std::string() : readUntil(stdout_, text, limit);
    }
    void closeStdout()
    {
        if (stdout_ >= 0)
            ::close(stdout_);
        stdout_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int stdout_ = -1;
};

// How runProgram runs a program.
struct RunOptions {
    // Written to its standard input, which then ends.
    std::string stdinText;
    // It is killed when it has not ended by then.
    std::chrono::milliseconds limit = std::chrono::minutes(1);
    // Look the program up in PATH instead of taking argv[0] as its path.
    bool searchPath = false;
    // Its whole environment ("NAME=value" each) when set, else the test's own.
    std::optional<std::vector<std::string>> environment;
};

// Runs a program to its end with its standard output and error captured
// together into *output. Its exit code; -1 when it could not start, ended by
// a signal, or overran the limit (it is killed then).
inline int runProgram(const std::vector<std::string> &argv, const RunOptions &run, std::string *output)
{
    const std::string &stdinText = run.stdinText;
    const std::chrono::milliseconds limit = run.limit;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    SpawnOptions options;
    options.searchPath = run.searchPath;
    options.environment = run.environment;
    options.stdinFd = in[0];
    options.stdoutFd = out[1];
    options.stderrFd = out[1];
    pid_t pid = spawnProgram(argv, options);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    // A program that ends without reading its input must not take the test
    // down with SIGPIPE.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool brokenPipe = false;
    for (size_t done = 0; done < stdinText.size();) {
        ssize_t n = ::write(in[1], stdinText.data() + done, stdinText.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            brokenPipe = errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (brokenPipe && !sigismember(&previous, SIGPIPE)) {
        timespec now{};
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(in[1]);

    auto start = std::chrono::steady_clock::now();
    std::string text = readUntil(out[0], std::string(), limit);
    ::close(out[0]);
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::optional<int> status = waitProgram(pid, std::max(left, std::chrono::milliseconds(0)));
    if (output)
        *output = text;
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The same with stdinText on its standard input and the test's environment.
inline int runProgram(const std::vector<std::string> &argv, const std::string &stdinText = "",
                      std::string *output = nullptr, std::chrono::milliseconds limit = std::chrono::minutes(1))
{
    RunOptions run;
    run.stdinText = stdinText;
    run.limit = limit;
    return runProgram(argv, run, output);
}

}  // namespace halvane::test

#endif
