// Internals of the log sink, shared by its source files and its tests.
#ifndef VXLOGGER_LOG_INTERNAL_H
#define VXLOGGER_LOG_INTERNAL_H

#include <array>
#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <cwchar>
#include <memory>
#include <sys/types.h>

namespace vxlogger {

// Every path the library stores fits, with its terminating zero, in this many bytes.
inline constexpr std::size_t kPathBufferSize = 1024;

// A log file larger than this (strictly) is moved aside when a process first logs.
inline constexpr off_t kRotateSize = 0xA00000;

inline constexpr char kLevelLetters[] = "CEWNIDS";

// The local date and time of a line are formatted into this many bytes.
inline constexpr std::size_t kStampSize = 40;

enum LogFileKind : int {
    kProcessLog = 0,  // the file this process writes to
    kUserLog = 1,     // the per-user file
    kSystemLog = 2,   // the file of processes without a home
};

// Works out where the log file of `kind` lives, creates its directory and the
// file when missing, and stores the path in `out` (kPathBufferSize bytes).
// Returns 0, or the errno value of the step that failed (ENOENT for a
// per-user file when neither XDG_CACHE_HOME nor HOME is set). `out` is left
// untouched on failure.
int determine_log_file_name(char *out, int kind);

// Opens `path` for appending, creating it with mode 0600 when missing. A
// symbolic link, a directory, a socket and a FIFO without a reader fail
// here; the file type is checked by the caller. Returns the descriptor, or
// -1 with errno set.
int open_log_file(const char *path);

// Whether `fd` is a regular file; false with errno set (EINVAL for another type).
bool is_regular_file(int fd);

// Appends `length` bytes to `fd` in one piece, as an O_APPEND write does, and
// refuses (ESPIPE or EINVAL, writing nothing) when `fd` is not a regular file
// but something that cannot be seeked: a FIFO, socket or terminal planted at
// the path after the file was first checked. Returns false with errno set.
bool append_to_log(int fd, const char *data, std::size_t length);

// Moves `path` aside to `path` + ".1" when it is larger than kRotateSize.
void rotate_if_large(const char *path);

// One log line under construction: on the stack while it is short, on the
// heap beyond that. Appends never fail; when memory runs out the line is cut.
class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;

    void append(const char *text, std::size_t length);
    void append(char c) { append(&c, 1); }
    void appendf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void vappendf(const char *format, va_list args) __attribute__((format(printf, 2, 0)));
    // Formats a wide message and appends its multibyte form under the current
    // LC_CTYPE, stopping at the first character that has none. False when no
    // memory stream could be made for the formatting (nothing is appended).
    bool append_wide(const wchar_t *format, va_list args);

    const char *data() const { return buffer_; }
    std::size_t size() const { return length_; }

private:
    bool reserve(std::size_t extra);

    std::array<char, 1024> inline_{};
    std::unique_ptr<char[]> heap_;
    char *buffer_ = inline_.data();
    std::size_t capacity_ = inline_.size();
    std::size_t length_ = 0;
};

// Appends the line prefix: the invalid-level text for levels outside 0-6, the
// local time (or "TIMESTAMP ERROR" when `local` is NULL or cannot be
// formatted) with milliseconds from `microseconds`, then
// "/<letter>/<component>/<pid>/<thread> ".
void append_prefix(LineBuffer &line, int level, const char *component, const struct tm *local, long microseconds,
                   long pid, unsigned long thread);

// The prefix for a message written now by the calling thread.
void append_current_prefix(LineBuffer &line, int level, const char *component);

}  // namespace vxlogger

#endif
