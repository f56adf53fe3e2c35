// The exported log functions and the library's one-time set-up.
#include "vxlogger.h"

#include "log_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <unistd.h>

namespace vxlogger {

namespace {

// Process-wide state. The threshold and the mirror are plain variables that
// callers may change at any time; they are read and written whole
// (std::atomic_ref) so that a concurrent change is seen either before or after.
int current_log_level = VXLOGGER_DEBUG;
FILE *additional_stream = nullptr;

char log_file_name[kPathBufferSize];
char user_log_file_name[kPathBufferSize];
char system_log_file_name[kPathBufferSize];

// The set-up runs once per process. init_refc counts the callers inside the
// protocol below; pmutex is the lock of the caller doing the set-up, on which
// concurrent first callers wait, and is freed by the last caller to leave.
std::atomic<std::int64_t> init_refc{0};
std::atomic<bool> init_flag{false};
std::atomic<std::mutex *> pmutex{nullptr};

// Keeps the caller's errno across a log call: callers often log a failure
// and then report its errno.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

int threshold() { return std::atomic_ref<int>(current_log_level).load(std::memory_order_relaxed); }

FILE *mirror() { return std::atomic_ref<FILE *>(additional_stream).load(std::memory_order_acquire); }

// Held shared while a line is copied to the mirror, and alone while the
// mirror is changed: once the change returns, no thread still writes to the
// stream it replaced, so the caller may close that stream. Lines logged with
// no mirror never take it.
std::shared_mutex mirror_lock;

bool passes(int level) { return static_cast<unsigned>(level) <= static_cast<unsigned>(threshold()); }

void write_start_lines()
{
    char executable[kPathBufferSize];
    ssize_t n = readlink("/proc/self/exe", executable, sizeof executable);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof executable) {
        vxlogger_log(VXLOGGER_WARNING, "vxlogger", "Cannot determine executable name");
        vxlogger_log(VXLOGGER_NOTICE, "vxlogger", "VXLogger initialized");
        return;
    }
    executable[n] = '\0';
    vxlogger_log(VXLOGGER_NOTICE, "vxlogger", "VXLogger initialized: %s", executable);
}

std::unique_ptr<std::mutex> make_locked_mutex()
{
    try {
        auto mutex = std::make_unique<std::mutex>();
        mutex->lock();
        return mutex;
    } catch (const std::bad_alloc &) {
    } catch (const std::system_error &) {}
    return nullptr;
}

int init()
{
    init_refc.fetch_add(1);
    if (init_flag.load()) {
        init_refc.fetch_sub(1);
        return 0;
    }

    std::unique_ptr<std::mutex> mine = make_locked_mutex();
    if (!mine) {
        init_refc.fetch_sub(1);
        return -1;  // the message is dropped; a later call tries again
    }

    int result = 0;
    bool last = false;
    std::mutex *installed = nullptr;
    if (!pmutex.compare_exchange_strong(installed, mine.get())) {
        // Another caller is setting up: wait for it on its lock.
        mine->unlock();
        mine.reset();
        installed->lock();
        last = init_refc.fetch_sub(1) == 1;
        installed->unlock();
    } else {
        installed = mine.release();
        result = determine_log_file_name(log_file_name, kProcessLog);
        // Set even on failure: the file name then stays empty and every later
        // message is dropped instead of retrying the set-up each time.
        init_flag.store(true);
        last = init_refc.fetch_sub(1) == 1;
        rotate_if_large(log_file_name);
        write_start_lines();  // these calls see init_flag and pass straight through
        installed->unlock();
    }

    if (last) {
        // No caller is left inside the protocol and none can enter it again.
        std::unique_ptr<std::mutex> done(pmutex.exchange(nullptr));
    }
    return result;
}

// Appends the finished line to the log file with one write, so that lines of
// concurrent threads and processes never mix, then copies it to the mirror.
// The file is opened for this line only; what is found at the path instead of
// a regular file is refused by the open or by the write.
int write_line(const LineBuffer &line)
{
    if (log_file_name[0] == '\0')
        return 0;
    int fd = open_log_file(log_file_name);
    if (fd < 0)
        return 0;

    bool written = append_to_log(fd, line.data(), line.size());
    if (!written && (errno == ESPIPE || errno == EINVAL)) {
        close(fd);  // not a log file: drop the message, the mirror included
        return 0;
    }
    if (mirror()) {
        std::shared_lock<std::shared_mutex> lock(mirror_lock);
        if (FILE *stream = mirror())
            std::fwrite(line.data(), 1, line.size(), stream);
    }
    int closed = close(fd);
    return written && closed == 0 ? 0 : -1;
}

bool newline_due(const char *format)
{
    std::size_t n = std::strlen(format);
    return n > 0 && format[n - 1] != '\n';
}

bool newline_due(const wchar_t *format)
{
    std::size_t n = std::wcslen(format);
    return n > 0 && format[n - 1] != L'\n';
}

const char *path_or_null(int result, const char *path) { return result == 0 && path[0] != '\0' ? path : nullptr; }

// Ids 3 and 4: the path is worked out into a local buffer first, and the
// shared result buffer is only written when the path changed, so that
// concurrent callers reading an earlier result see it intact.
const char *find_log_file(char *shared, int kind)
{
    static std::mutex lock;
    char path[kPathBufferSize];
    int result = determine_log_file_name(path, kind);
    if (result != 0)
        return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (std::strcmp(shared, path) != 0)
        std::memcpy(shared, path, std::strlen(path) + 1);
    return shared;
}

}  // namespace

}  // namespace vxlogger

using namespace vxlogger;

extern "C" {

VXLOGGER_EXPORT int vxlogger_vlog(int level, const char *component, const char *format, va_list args)
{
    ErrnoKeeper keep;
    if (int result = init())
        return result;
    if (!passes(level) || !format)
        return 0;
    LineBuffer line;
    append_current_prefix(line, level, component);
    line.vappendf(format, args);
    if (newline_due(format))
        line.append('\n');
    return write_line(line);
}

VXLOGGER_EXPORT int vxlogger_log(int level, const char *component, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vxlogger_vlog(level, component, format, args);
    va_end(args);
    return result;
}

VXLOGGER_EXPORT int vxlogger_vlogw(int level, const char *component, const wchar_t *format, va_list args)
{
    ErrnoKeeper keep;
    if (int result = init())
        return result;
    if (!passes(level) || !format)
        return 0;
    LineBuffer line;
    append_current_prefix(line, level, component);
    if (!line.append_wide(format, args))
        return 0;
    if (newline_due(format))
        line.append('\n');
    return write_line(line);
}

VXLOGGER_EXPORT int vxlogger_logw(int level, const char *component, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vxlogger_vlogw(level, component, format, args);
    va_end(args);
    return result;
}

VXLOGGER_EXPORT void vxlogger_set_param(int id, void *value)
{
    switch (id) {
    case VXLOGGER_PARAM_LEVEL:
        if (value)
            std::atomic_ref<int>(current_log_level).store(*static_cast<const int *>(value), std::memory_order_relaxed);
        break;
    case VXLOGGER_PARAM_MIRROR: {
        std::unique_lock<std::shared_mutex> lock(mirror_lock);
        std::atomic_ref<FILE *>(additional_stream).store(static_cast<FILE *>(value), std::memory_order_release);
        break;
    }
    default:
        break;
    }
}

VXLOGGER_EXPORT const void *vxlogger_get_param(int id)
{
    ErrnoKeeper keep;
    switch (id) {
    case VXLOGGER_PARAM_LEVEL:
        return &current_log_level;
    case VXLOGGER_PARAM_MIRROR:
        return mirror();
    case VXLOGGER_PARAM_LOG_PATH:
        return path_or_null(init(), log_file_name);
    case VXLOGGER_PARAM_USER_PATH:
        return find_log_file(user_log_file_name, kUserLog);
    case VXLOGGER_PARAM_SYSTEM_PATH:
        return find_log_file(system_log_file_name, kSystemLog);
    default:
        return nullptr;
    }
}

}  // extern "C"
