// Test helper: runs a test body in a forked child inside namespaces of its
// own, so tests that use fixed ports (discovery, vpcd, the front end's
// 443/80), a reader service socket under /run, or $HOME can run side by side.
// The child's gtest failures show in its own output; the parent turns the
// child's outcome into one pass, skip or failure of the calling test (a body
// that skips itself skips the calling test).
#ifndef HALVANE_TEST_ISOLATED_H
#define HALVANE_TEST_ISOLATED_H

#include <halvane/loopback.h>
#include <halvane/temp_dir.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

extern "C" void __lsan_do_leak_check(void) __attribute__((weak));

namespace halvane::test {

struct IsolationOptions {
    // Also a mount namespace with a fresh tmpfs on /run, so a reader service
    // started by the body has its socket to itself and the host's is hidden.
    bool privateRun = false;
    // What happens when the namespaces cannot be made although we are root:
    // skip the test, or fail it (for tests whose whole point needs them).
    enum class Unavailable { Skip, Fail };
    Unavailable whenUnavailable = Unavailable::Skip;
    // A fresh folder as $HOME (with $XDG_CACHE_HOME under it) for the body,
    // removed after it; the body receives its path.
    bool homeFolder = false;
    // After a passing body, a leak check of the child; leaks fail the test.
    bool leakCheck = false;
    // The network namespace of its own; without it (and without privateRun)
    // the child only gets what the other options ask for, and needs no root.
    bool privateNetwork = true;
};

namespace detail {

// The message of the last skip the running test recorded, if any.
inline std::string skipMessage()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info)
        return std::string();
    const ::testing::TestResult *result = info->result();
    std::string message;
    for (int i = 0; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult &part = result->GetTestPartResult(i);
        if (part.skipped())
            message = part.message();
    }
    return message;
}

}  // namespace detail

// Runs body in a forked child with a network namespace of its own (only
// loopback, up), plus what options ask for. Without root a test that asks
// for namespaces is skipped.
inline void runIsolated(const IsolationOptions &options, const std::function<void(const std::string &home)> &body)
{
    const char *what = options.privateRun ? "network and mount namespaces"
        : options.privateNetwork          ? "network namespaces"
                                          : "no namespaces";
    const bool namespaces = options.privateRun || options.privateNetwork;
    if (namespaces && ::geteuid() != 0)
        GTEST_SKIP() << what << " need root";
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        FAIL() << "fork failed: " << strerror(errno);
    }
    if (pid == 0) {
        ::close(pipefd[0]);
        char status = 'f';
        bool isolated = true;
        if (namespaces)
            isolated = ::unshare(CLONE_NEWNET | (options.privateRun ? CLONE_NEWNS : 0)) == 0;
        if (isolated && options.privateRun)
            isolated = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
        isolated = isolated && (!namespaces || bringLoopbackUp());
        if (!isolated) {
            if (options.whenUnavailable == IsolationOptions::Unavailable::Skip) {
                status = 's';
                (void)!::write(pipefd[1], &status, 1);
                ::_exit(0);
            }
            ADD_FAILURE() << "cannot make " << what << ": " << strerror(errno);
        } else if (options.homeFolder) {
            // Removed when the body returns, before the child exits.
            const TempDir home("halvane-home", std::nothrow);
            if (!home.ok()) {
                ADD_FAILURE() << "cannot make a home folder: " << strerror(errno);
            } else {
                const std::string cache = home / "cache";
                std::error_code ignored;
                std::filesystem::create_directory(cache, ignored);
                ::setenv("HOME", home.path().c_str(), 1);
                ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
                body(home.path());
            }
        } else {
            body(std::string());
        }
        // A body that skipped itself (GTEST_SKIP) ran no checks after that
        // point: the calling test is skipped too, never counted as a pass.
        std::string said;
        status = ::testing::Test::HasFailure() ? 'f' : ::testing::Test::IsSkipped() ? 'k' : 'p';
        if (status == 'k')
            said = detail::skipMessage().substr(0, 1000);
        // A leak report ends the child before it can say it passed.
        if (status == 'p' && options.leakCheck && __lsan_do_leak_check)
            __lsan_do_leak_check();
        said.insert(said.begin(), status);
        (void)!::write(pipefd[1], said.data(), said.size());
        fflush(stdout);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    // One read: the child's one write is atomic (under PIPE_BUF), and a
    // process the body left behind may still hold the pipe open.
    char chunk[1024];
    ssize_t got;
    do {
        got = ::read(pipefd[0], chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    const std::string said(chunk, got > 0 ? static_cast<size_t>(got) : 0);
    ::close(pipefd[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    const char status = said.empty() ? 0 : said[0];
    const bool exited = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    if (status == 's')
        GTEST_SKIP() << what << " are not available here";
    if (status == 'k' && exited)
        GTEST_SKIP() << "the isolated part of the test skipped itself" << (said.size() > 1 ? ": " : "")
                     << said.substr(1);
    EXPECT_TRUE(exited) << (options.leakCheck ? "the isolated child crashed or leaked" : "the isolated child crashed");
    EXPECT_EQ(status, 'p') << "the isolated part of the test failed (see its output above)";
}

// The same for a body that needs no home folder.
inline void runIsolated(const IsolationOptions &options, const std::function<void()> &body)
{
    runIsolated(options, [&](const std::string &) { body(); });
}

}  // namespace halvane::test

#endif
