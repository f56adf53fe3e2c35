// Helpers for the log library's tests. The library sets itself up once per
// process from the environment, so every scenario that logs runs in a forked
// child: the child sets its environment, logs, checks with the usual gtest
// macros and reports by its exit status.
#ifndef VXLOGGER_TESTS_LOG_TEST_SUPPORT_H
#define VXLOGGER_TESTS_LOG_TEST_SUPPORT_H

#include <halvane/temp_dir.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vxlogger_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
struct TempDir : halvane::test::TempDir {
    TempDir() : halvane::test::TempDir("vxlogger-test") {}
};

// Runs `body` in a forked child and waits for it. Failures inside the child
// are printed by the child and make it exit nonzero, which fails the
// calling test here.
void RunInChild(const std::function<void()> &body);

// In a child: log to `cache_home`/vexlor/vexlor.log.
void UseCacheHome(const std::string &cache_home);
std::string UserLogPath(const std::string &cache_home);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);
// The file's lines without their newlines; a last piece without a newline is kept.
std::vector<std::string> ReadLines(const std::string &path);
bool Exists(const std::string &path);
mode_t ModeOf(const std::string &path);  // permission bits only
off_t SizeOf(const std::string &path);

struct LogLine {
    std::optional<long> invalid_level;  // the "Invalid log level passed: %d" value
    std::string stamp;                  // "YYYY-MM-DD HH:MM:SS.mmm" or "TIMESTAMP ERROR"
    char letter = '?';
    std::string component;
    std::string pid;     // as written
    std::string thread;  // as written
    std::string text;
};
std::optional<LogLine> ParseLine(const std::string &line);

// The current local time as the library writes it, for range checks.
std::string NowStamp();
// The calling process's and thread's ids as the library writes them.
std::string PidField();
std::string ThreadField();

}  // namespace vxlogger_test

#endif
