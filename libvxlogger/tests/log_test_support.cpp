/*
 * Test helpers for the log library. RunInChild forks so each scenario gets a fresh process, and
 * the child's gtest failures or escaping exceptions become its exit status, which the parent turns
 * into a failure of its own. The file helpers read whole files and inspect paths with stat or
 * lstat. ParseLine splits a log line into a LogLine, and NowStamp, PidField and ThreadField format
 * values in the shapes its prefix regex accepts.
 */
#include "log_test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ftw.h>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vxlogger_test {

void RunInChild(const std::function<void()> &body)
{
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    if (child == 0) {
        int status = 0;
        try {
            body();
            // HasFailure sees the child's copy of gtest's state, so only failures raised in the
            // child count: exit 1 for those, 2 for an exception.
            status = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (...) {
            status = 2;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips atexit handlers and static destructors inherited from the parent, and it
        // does not flush stdio, hence the flushes just above.
        _exit(status);
    }
    int status = 0;
    // Retried on EINTR so that a signal reaching the parent does not abandon the wait.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return;
        }
    }
    if (WIFSIGNALED(status))
        ADD_FAILURE() << "child died of signal " << WTERMSIG(status);
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "child failed (exit " << WEXITSTATUS(status) << "); its messages are above";
}

void UseCacheHome(const std::string &cache_home) { setenv("XDG_CACHE_HOME", cache_home.c_str(), 1); }

std::string UserLogPath(const std::string &cache_home) { return cache_home + "/vexlor/vexlor.log"; }

std::string ReadFile(const std::string &path)
{
    // In blocks: the stress tests' logs run to tens of megabytes, which a
    // character-by-character read crawls through under the sanitizers.
    std::string content;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return content;
    // Because the stream was opened at its end, tellg gives the size; gcount then trims to what
    // was really read.
    content.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> ReadLines(const std::string &path)
{
    std::string content = ReadFile(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        // For example, "a\nb" gives "a" and "b", while "a\n" gives only "a" because the loop stops
        // at the end; an empty file gives no lines.
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool Exists(const std::string &path)
{
    struct stat info {};
    // lstat does not follow a final symlink, so a dangling link still counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

mode_t ModeOf(const std::string &path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return static_cast<mode_t>(-1);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return info.st_mode & 07777;
}

off_t SizeOf(const std::string &path)
{
    struct stat info {};
    // Unlike Exists and ModeOf, stat follows symlinks, so a link reports its target's size.
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return info.st_size;
}

std::optional<LogLine> ParseLine(const std::string &line)
{
    // Only the prefix goes through the regex (std::regex recurses per
    // character, and message texts in the tests reach several kilobytes).
    static const std::regex prefix("(?:Invalid log level passed: (-?[0-9]+))?"
                                   "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}|TIMESTAMP ERROR)"
                                   "/([CEWNIDS])/([^/]*)/([0-9]{5,})/([0-9a-f]{8,}) ");
    std::smatch m;
    // match_continuous anchors the match at the line's start; the optional first group allows the
    // invalid-level notice to run straight into the stamp.
    if (!std::regex_search(line, m, prefix, std::regex_constants::match_continuous))
        return std::nullopt;
    LogLine parsed;
    if (m[1].matched)
        parsed.invalid_level = std::stol(m[1].str());
    parsed.stamp = m[2].str();
    parsed.letter = m[3].str()[0];
    parsed.component = m[4].str();
    parsed.pid = m[5].str();
    parsed.thread = m[6].str();
    parsed.text = line.substr(static_cast<std::size_t>(m.length(0)));
    return parsed;
}

std::string NowStamp()
{
    struct timeval now {};
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm local {};
    localtime_r(&seconds, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char millis[24];
    // tv_usec / 1000 lies in 0..999, so 42,500 microseconds becomes ".042".
    std::snprintf(millis, sizeof millis, ".%03ld", static_cast<long>(now.tv_usec / 1000));
    return std::string(stamp) + millis;
}

std::string PidField()
{
    char field[32];
    // Zero-padding to five digits meets the regex's minimum width; longer ids are written in full.
    std::snprintf(field, sizeof field, "%05ld", static_cast<long>(getpid()));
    return field;
}

std::string ThreadField()
{
    char field[32];
    // Eight hex digits is the regex's minimum width for the thread field.
    std::snprintf(field, sizeof field, "%08lx", static_cast<unsigned long>(pthread_self()));
    return field;
}

}  // namespace vxlogger_test
