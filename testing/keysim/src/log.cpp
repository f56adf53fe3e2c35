/*
 * Keeps a process-wide quiet flag and writes each log line to standard error, prefixed with the
 * process id and the local time to the millisecond, flushing at once.
 */
#include "log.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace keysim {

namespace {
bool quietMode = false;
}

void setQuiet(bool q) { quietMode = q; }
bool quiet() { return quietMode; }

void logLine(const std::string &line)
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::localtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    // tv_usec / 1000 turns microseconds into milliseconds, so 123456 µs prints as ".123".
    std::fprintf(stderr, "keysim[%ld] %s.%03ld %s\n", static_cast<long>(::getpid()), stamp,
                 static_cast<long>(tv.tv_usec / 1000), line.c_str());
    std::fflush(stderr);
}

}  // namespace keysim
