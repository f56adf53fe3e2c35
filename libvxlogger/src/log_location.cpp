// Where the log file lives, how it is opened, and its one-time move aside.
#include "log_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vxlogger {

namespace {

constexpr char kSystemBase[] = "/var/log";
// macOS keeps per-user logs here; the path stays the same on every platform.
constexpr char kHomeLogs[] = "/Library/Logs";
constexpr char kHomeLibrary[] = "/Library";
constexpr char kDirectory[] = "/vexlor";
constexpr char kUserFile[] = "vexlor.log";
constexpr char kSystemFile[] = "vexlor-s.log";

// Only the owner may read or add to a user's log; the system log is readable
// by the administrators' group.
constexpr mode_t kUserDirectoryMode = 0700;
constexpr mode_t kSystemDirectoryMode = 0750;
constexpr mode_t kFileMode = 0600;

int make_directory(const char *path, mode_t mode)
{
    if (mkdir(path, mode) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

// Creates the first `length` bytes of `path` as a directory.
int make_directory_prefix(const char *path, std::size_t length, mode_t mode)
{
    char directory[kPathBufferSize];
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    return make_directory(directory, mode);
}

}  // namespace

int open_log_file(const char *path)
{
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the caller;
    // it changes nothing for a regular file.
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, kFileMode);
}

bool is_regular_file(int fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return false;
    if (S_ISREG(info.st_mode))
        return true;
    errno = EINVAL;
    return false;
}

namespace {

// Kernels before 4.16 know no RWF_APPEND; then every line pays for a stat.
std::atomic<bool> rwf_append_known{true};

bool write_all(int fd, const char *data, std::size_t length, bool by_rwf_append)
{
    while (length > 0) {
        struct iovec piece {
            const_cast<char *>(data), length
        };
        // An explicit offset makes the kernel refuse anything it cannot seek
        // (ESPIPE); RWF_APPEND then appends at the end, as O_APPEND does.
        ssize_t n = by_rwf_append ? pwritev2(fd, &piece, 1, 0, RWF_APPEND) : write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool append_to_log(int fd, const char *data, std::size_t length)
{
    if (rwf_append_known.load(std::memory_order_relaxed)) {
        if (write_all(fd, data, length, true))
            return true;
        if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
            return false;
        rwf_append_known.store(false, std::memory_order_relaxed);
    }
    if (!is_regular_file(fd))
        return false;
    return write_all(fd, data, length, false);
}

int determine_log_file_name(char *out, int kind)
{
    const char *base = kSystemBase;
    const char *below = "";
    bool system = true;
    if (kind != kSystemLog) {
        const char *cache = std::getenv("XDG_CACHE_HOME");
        const char *home = std::getenv("HOME");
        if (cache) {  // an empty value counts as set
            base = cache;
            system = false;
        } else if (home && *home) {
            base = home;
            below = kHomeLogs;
            system = false;
        } else if (kind == kUserLog) {
            return ENOENT;
        }
    }

    const char *file = system ? kSystemFile : kUserFile;
    char path[kPathBufferSize];
    int n = std::snprintf(path, sizeof path, "%s%s%s/%s", base, below, kDirectory, file);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path)
        return ENAMETOOLONG;
    std::size_t directory_length = static_cast<std::size_t>(n) - std::strlen(file) - 1;

    if (*below) {
        // A Linux home has no Library/Logs of its own; make it like the log
        // directory rather than lose every per-user line.
        std::size_t home_length = std::strlen(base);
        if (int error = make_directory_prefix(path, home_length + sizeof kHomeLibrary - 1, kUserDirectoryMode))
            return error;
        if (int error = make_directory_prefix(path, home_length + sizeof kHomeLogs - 1, kUserDirectoryMode))
            return error;
    }
    if (int error = make_directory_prefix(path, directory_length, system ? kSystemDirectoryMode : kUserDirectoryMode))
        return error;

    int fd = open_log_file(path);
    if (fd < 0)
        return errno;
    if (!is_regular_file(fd)) {
        int error = errno;
        close(fd);
        return error;
    }
    close(fd);

    std::memcpy(out, path, static_cast<std::size_t>(n) + 1);
    return 0;
}

void rotate_if_large(const char *path)
{
    struct stat info {};
    if (stat(path, &info) != 0 || info.st_size <= kRotateSize)
        return;
    char aside[kPathBufferSize];
    int n = std::snprintf(aside, sizeof aside, "%s.1", path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof aside)
        return;  // a cut name could hit another file
    // rename replaces an older generation in one step; failures are ignored,
    // the file then simply keeps growing.
    std::rename(path, aside);
}

}  // namespace vxlogger
