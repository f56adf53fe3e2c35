/*
 * Sends every library message to the vxlogger sink and, when its level passes the threshold, also
 * to the host's current log function. Setting a function pushes the previous one onto a stack, so
 * hosts can nest and later restore each other's functions. Unsetting removes a given function
 * wherever it sits. stdvlog is a ready-made host function: it prefixes a local timestamp and
 * writes the line through an output hook, or through puts when none is set. Small hex, clock and
 * sleep helpers complete the file.
 */
#include "log.h"

#include <errno.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/hex.h"
#include "vxlogger.h"

namespace vxtoken {

namespace {

const char kComponent[] = "vxtoken";

// A message reaches the host function only when its level's value is at most this one; the sink
// gets every message regardless.
std::atomic<int> log_level{LOG_LEVEL_ERROR};
std::atomic<VXTokenLogFunction> log_function{nolog};
std::atomic<int (*)(const char *)> log_output_function{nullptr};

// Hosts install and remove functions from threads other than those logging,
// so changes to the stack are serialised; the current function is read
// lock-free by every message. The stack is never destroyed, so a thread that
// logs or unhooks during process exit still finds it.
struct FunctionStack {
    std::mutex lock;
    std::vector<VXTokenLogFunction> functions;
};

FunctionStack &function_stack()
{
    static FunctionStack *const stack = new FunctionStack;
    return *stack;
}

// Caller holds the stack's lock.
void pop_locked(FunctionStack &stack)
{
    if (stack.functions.empty()) {
        log_function.store(nolog, std::memory_order_release);
        return;
    }
    log_function.store(stack.functions.back(), std::memory_order_release);
    stack.functions.pop_back();
}

int sink_level(LogLevel level)
{
    switch (level) {
    case LOG_LEVEL_ERROR:
        return VXLOGGER_ERROR;
    case LOG_LEVEL_WARNING:
        return VXLOGGER_WARNING;
    case LOG_LEVEL_NOTICE:
        return VXLOGGER_NOTICE;
    case LOG_LEVEL_INFO:
        return VXLOGGER_INFO;
    case LOG_LEVEL_DEBUG:
        return VXLOGGER_DEBUG;
    }
    // Values outside the enum, such as a bad level passed in through vxtoken_setLogLevel, are
    // logged as warnings.
    return VXLOGGER_WARNING;
}

}  // namespace

LogLevel set_log_level(LogLevel level) { return static_cast<LogLevel>(log_level.exchange(level)); }

void set_log_function(VXTokenLogFunction fn)
{
    FunctionStack &stack = function_stack();
    std::lock_guard<std::mutex> guard(stack.lock);
    if (fn == nullptr) {
        pop_locked(stack);
        return;
    }
    // The function being replaced is saved, so a later set_log_function(nullptr) brings it back.
    stack.functions.push_back(log_function.load(std::memory_order_relaxed));
    log_function.store(fn, std::memory_order_release);
}

void unset_log_function(VXTokenLogFunction fn)
{
    if (fn == nullptr)
        return;
    FunctionStack &stack = function_stack();
    std::lock_guard<std::mutex> guard(stack.lock);
    // If fn is current, its predecessor takes over. Otherwise its newest saved copy is dropped, so
    // a later pop skips it. Example: [nolog, A] saved with B current; unset(A) leaves [nolog], and
    // unset(B) then restores nolog.
    if (log_function.load(std::memory_order_relaxed) == fn) {
        pop_locked(stack);
        return;
    }
    for (auto it = stack.functions.rbegin(); it != stack.functions.rend(); ++it) {
        if (*it == fn) {
            // std::next(it).base() is the forward iterator to the same element that the reverse
            // iterator it names.
            stack.functions.erase(std::next(it).base());
            return;
        }
    }
}

void set_log_output_function(int (*fn)(const char *line))
{
    // A null pointer is ignored, so once an output hook is set, it stays set.
    if (fn != nullptr)
        log_output_function.store(fn, std::memory_order_release);
}

int vlog(LogLevel level, const char *format, va_list args)
{
    // Each consumer gets its own copy because formatting consumes a va_list, and args must stay
    // usable for the host function.
    va_list sink_args;
    va_copy(sink_args, args);
    int result = vxlogger_vlog(sink_level(level), kComponent, format, sink_args);
    va_end(sink_args);

    // The return value is the sink's, unless the host function runs; then it is the host
    // function's.
    if (log_level.load(std::memory_order_relaxed) >= static_cast<int>(level)) {
        VXTokenLogFunction fn = log_function.load(std::memory_order_acquire);
        va_list fn_args;
        va_copy(fn_args, args);
        result = fn(level, format, fn_args);
        va_end(fn_args);
    }
    return result;
}

int log(LogLevel level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vlog(level, format, args);
    va_end(args);
    return result;
}

#define VXTOKEN_LEVEL_FUNCTION(name, level)                                                                            \
    int name(const char *format, ...)                                                                                  \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        int result = vlog(level, format, args);                                                                        \
        va_end(args);                                                                                                  \
        return result;                                                                                                 \
    }

VXTOKEN_LEVEL_FUNCTION(error, LOG_LEVEL_ERROR)
VXTOKEN_LEVEL_FUNCTION(warning, LOG_LEVEL_WARNING)
VXTOKEN_LEVEL_FUNCTION(notice, LOG_LEVEL_NOTICE)
VXTOKEN_LEVEL_FUNCTION(info, LOG_LEVEL_INFO)
VXTOKEN_LEVEL_FUNCTION(debug, LOG_LEVEL_DEBUG)

#undef VXTOKEN_LEVEL_FUNCTION

std::string hexlify(const unsigned char *data, int length)
{
    // Zero or negative lengths give an empty string. Otherwise the result is lower-case hex with a
    // space between bytes.
    if (length < 1)
        return std::string();
    return halvane::hex::encode(data, static_cast<size_t>(length), halvane::hex::Case::Lower, ' ');
}

double timefloat()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

int stdvlog(LogLevel level, const char *format, va_list args)
{
    if (log_level.load(std::memory_order_relaxed) < static_cast<int>(level))
        return 0;

    char line[2000];
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm local;
    size_t used = 0;
    // If localtime_r fails, the line starts with the millisecond fraction instead of the date.
    if (localtime_r(&seconds, &local) != nullptr)
        used = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &local);
    int n = snprintf(line + used, sizeof line - used, ".%03ld ", static_cast<long>(now.tv_usec / 1000));
    if (n > 0)
        used += static_cast<size_t>(n);
    // snprintf reports the length it would have written, so used can pass the buffer's end; in
    // that case only the terminator is ensured.
    if (used < sizeof line) {
        va_list copy;
        va_copy(copy, args);
        if (vsnprintf(line + used, sizeof line - used, format, copy) < 0)
            line[used] = '\0';
        va_end(copy);
    } else {
        line[sizeof line - 1] = '\0';
    }

    int (*out)(const char *) = log_output_function.load(std::memory_order_acquire);
    if (out != nullptr)
        out(line);
    else
        puts(line);
    return 0;
}

int nolog(LogLevel, const char *, va_list) { return 0; }

void SleepMS(unsigned int milliseconds)
{
    // nanosleep rather than usleep: the microsecond count of a long wait
    // does not fit usleep's argument.
    struct timespec remaining;
    remaining.tv_sec = milliseconds / 1000;
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // A signal interrupts the sleep but leaves the time still owed in remaining, so the loop
    // sleeps again for just that.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

}  // namespace vxtoken

extern "C" {

VXTOKEN_EXPORT void vxtoken_setLogFunction(VXTokenLogFunction fn) { vxtoken::set_log_function(fn); }

VXTOKEN_EXPORT void vxtoken_unsetLogFunction(VXTokenLogFunction fn) { vxtoken::unset_log_function(fn); }

// Returns the previous level, so a caller can restore it later.
VXTOKEN_EXPORT int vxtoken_setLogLevel(int level)
{
    return static_cast<int>(vxtoken::set_log_level(static_cast<vxtoken::LogLevel>(level)));
}

VXTOKEN_EXPORT int vxtoken_vlog(int level, const char *format, va_list args)
{
    return vxtoken::vlog(static_cast<vxtoken::LogLevel>(level), format, args);
}

}  // extern "C"
