// Building one log line in memory, so that it reaches the file with one write.
#include "log_internal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace vxlogger {

bool LineBuffer::reserve(std::size_t extra)
{
    // One byte more than asked for, so vsnprintf always has room for its zero.
    if (extra < capacity_ - length_)
        return true;
    std::size_t wanted = length_ + extra + 1;
    if (wanted < length_)
        return false;
    std::size_t capacity = capacity_;
    while (capacity < wanted) {
        if (capacity > SIZE_MAX / 2) {
            capacity = wanted;
            break;
        }
        capacity *= 2;
    }
    std::unique_ptr<char[]> grown;
    try {
        grown = std::make_unique_for_overwrite<char[]>(capacity);
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::memcpy(grown.get(), buffer_, length_);
    heap_ = std::move(grown);
    buffer_ = heap_.get();
    capacity_ = capacity;
    return true;
}

void LineBuffer::append(const char *text, std::size_t length)
{
    if (!reserve(length))
        length = capacity_ - length_ - 1;
    std::memcpy(buffer_ + length_, text, length);
    length_ += length;
}

void LineBuffer::appendf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vappendf(format, args);
    va_end(args);
}

void LineBuffer::vappendf(const char *format, va_list args)
{
    va_list attempt;
    va_copy(attempt, args);
    std::size_t room = capacity_ - length_;
    int n = std::vsnprintf(buffer_ + length_, room, format, attempt);
    va_end(attempt);
    if (n < 0)
        return;  // a conversion failed: the message part stays empty
    if (static_cast<std::size_t>(n) >= room) {
        if (!reserve(static_cast<std::size_t>(n))) {
            length_ = capacity_ - 1;  // keep what fitted
            return;
        }
        va_copy(attempt, args);
        n = std::vsnprintf(buffer_ + length_, capacity_ - length_, format, attempt);
        va_end(attempt);
        if (n < 0)
            return;
    }
    length_ += static_cast<std::size_t>(n);
}

namespace {

struct FreeDeleter {
    void operator()(wchar_t *p) const { std::free(p); }
};

}  // namespace

bool LineBuffer::append_wide(const wchar_t *format, va_list args)
{
    // The wide printf family only writes to wide streams; a memory stream
    // collects the text, and the conversion below is the one a wide file
    // stream would make on output.
    wchar_t *raw = nullptr;
    std::size_t count = 0;
    FILE *stream = open_wmemstream(&raw, &count);
    if (!stream)
        return false;
    va_list copy;
    va_copy(copy, args);
    std::vfwprintf(stream, format, copy);  // on a failed conversion, what came before it stays
    va_end(copy);
    std::fclose(stream);
    std::unique_ptr<wchar_t, FreeDeleter> text(raw);
    if (!text)
        return true;

    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t n = std::wcrtomb(bytes, text.get()[i], &state);
        if (n == static_cast<std::size_t>(-1))
            break;
        append(bytes, n);
    }
    return true;
}

std::size_t format_stamp(char (&stamp)[kStampSize], const struct tm *local)
{
    return local ? std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local) : 0;
}

void append_prefix_with_stamp(LineBuffer &line, int level, const char *component, const char *stamp,
                              std::size_t stamp_length, long microseconds, long pid, unsigned long thread)
{
    // Levels outside the letter table (7 and above, or negative ones that a
    // negative threshold let through) are flagged and written as critical.
    int letter = level;
    if (static_cast<unsigned>(level) >= sizeof kLevelLetters - 1) {
        line.appendf("Invalid log level passed: %d", level);
        letter = 0;
    }
    if (stamp_length == 0) {
        line.append("TIMESTAMP ERROR", 15);
    } else {
        line.append(stamp, stamp_length);
        line.appendf(".%03ld", microseconds / 1000);
    }
    line.appendf("/%c/%s/%05ld/%08lx ", kLevelLetters[letter], component ? component : "(null)", pid, thread);
}

void append_prefix(LineBuffer &line, int level, const char *component, const struct tm *local, long microseconds,
                   long pid, unsigned long thread)
{
    char stamp[kStampSize];
    std::size_t length = format_stamp(stamp, local);
    append_prefix_with_stamp(line, level, component, stamp, length, microseconds, pid, thread);
}

namespace {

// localtime_r takes a process-wide lock on every call, and within one second
// its result cannot change: each thread keeps the last second it formatted.
struct StampCache {
    time_t second = static_cast<time_t>(-1);
    std::size_t length = 0;  // 0: the time could not be formatted
    char text[kStampSize] = {};
};

thread_local StampCache stamp_cache;

// getpid is a system call on every use; the id only changes in a child made
// by fork, where the handler below makes the next line ask again.
std::atomic<long> cached_pid{0};

void forget_pid() { cached_pid.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_pid);

long current_pid()
{
    long pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<long>(getpid());
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace

void append_current_prefix(LineBuffer &line, int level, const char *component)
{
    // Seconds and milliseconds from one reading: time() follows a coarser
    // clock and can still show the last second a few milliseconds into the
    // next, which would stamp such lines nearly a second early.
    struct timeval precise {};
    gettimeofday(&precise, nullptr);
    time_t now = precise.tv_sec;
    StampCache &cache = stamp_cache;
    if (cache.second != now || now == static_cast<time_t>(-1)) {
        struct tm local {};
        cache.length = format_stamp(cache.text, localtime_r(&now, &local));
        cache.second = now;
    }
    append_prefix_with_stamp(line, level, component, cache.text, cache.length, static_cast<long>(precise.tv_usec),
                             current_pid(), static_cast<unsigned long>(pthread_self()));
}

}  // namespace vxlogger
