// on-terminal: runs a program on a pseudo-terminal of its own, as a user at a
// terminal would, and answers its prompts.
//
//   on-terminal --transcript FILE [--timeout SECONDS]
//               [--prompt TEXT --answer TEXT]... -- PROGRAM [ARGUMENT...]
//
// The program is the session leader of a new terminal, which is its
// standard input, output and error and its controlling terminal. Each time
// the terminal shows the next prompt (after the one answered before), the
// answer and a newline are typed. Everything the terminal showed goes to
// FILE, the echo of typed text included. Once the program has ended, one
// line on standard output tells the terminal's echo setting it left behind
// ("echo on" or "echo off"); the exit status is the program's, 128 plus the
// signal that ended it, 124 when it ran out of time (default 60 seconds)
// and 125 when it could not be started.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: on-terminal --transcript FILE [--timeout SECONDS] [--prompt TEXT --answer TEXT]... -- "
            "PROGRAM [ARGUMENT...]\n");
    exit(2);
}

long long nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string transcriptFile;
    long long timeoutMs = 60000;
    std::vector<std::pair<std::string, std::string>> prompts;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        if (i + 1 >= argc)
            usage();
        if (arg == "--transcript")
            transcriptFile = argv[++i];
        else if (arg == "--timeout")
            timeoutMs = atoll(argv[++i]) * 1000;
        else if (arg == "--prompt")
            prompts.emplace_back(argv[++i], std::string());
        else if (arg == "--answer" && !prompts.empty() && prompts.back().second.empty())
            prompts.back().second = argv[++i];
        else
            usage();
    }
    if (transcriptFile.empty() || i + 1 >= argc || timeoutMs <= 0)
        usage();
    char **program = argv + i + 1;

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slaveName[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slaveName, sizeof slaveName) != 0) {
        perror("on-terminal: pseudo-terminal");
        return 125;
    }
    // The terminal side stays open here as well: its settings can be read
    // once the program has ended.
    int slave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        perror("on-terminal: open terminal");
        return 125;
    }
    // The program's end is an event on a descriptor, waited for beside the
    // terminal's output.
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    int childEvents = signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (childEvents < 0) {
        perror("on-terminal: signalfd");
        return 125;
    }

    pid_t child = fork();
    if (child < 0) {
        perror("on-terminal: fork");
        return 125;
    }
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &childSignal, nullptr);
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0 ||
            dup2(slave, 2) < 0)
            _exit(125);
        execvp(program[0], program);
        _exit(125);
    }

    std::string transcript;
    size_t searchFrom = 0, next = 0;
    int status = 0;
    bool exited = false, timedOut = false;
    const long long deadline = nowMs() + timeoutMs;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Reads what the terminal shows; false once it shows nothing more (every
    // terminal side is closed) or on an error.
    auto take = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            transcript.append(buffer, static_cast<size_t>(n));
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    };
    while (!exited) {
        const long long left = deadline - nowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {childEvents, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            take();
        for (; next < prompts.size(); ++next) {
            const size_t at = transcript.find(prompts[next].first, searchFrom);
            if (at == std::string::npos)
                break;
            searchFrom = at + prompts[next].first.size();
            if (!writeAll(master, prompts[next].second + "\n"))
                break;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(childEvents, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {}
            exited = waitpid(child, &status, WNOHANG) == child;
        }
    }
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }

    // The settings the program left on its terminal, before this side of it
    // closes too.
    termios settings{};
    const bool haveSettings = tcgetattr(slave, &settings) == 0;
    close(slave);
    // With every terminal side closed, the rest of what the program wrote is
    // read up to the end.
    while (nowMs() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(deadline - nowMs())) <= 0 || !take())
            break;
    }
    std::ofstream(transcriptFile, std::ios::binary) << transcript;
    if (!haveSettings) {
        perror("on-terminal: terminal settings");
        return 125;
    }
    printf("echo %s\n", (settings.c_lflag & ECHO) ? "on" : "off");
    if (timedOut) {
        fprintf(stderr, "on-terminal: %s ran out of time; prompts answered: %zu of %zu\n", program[0], next,
                prompts.size());
        return 124;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code;
}
