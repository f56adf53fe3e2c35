// Log lines of the library go through the log library under two component
// names: the library's own and the agent thread's.
#pragma once

#include <cstddef>
#include <string>

#include "vxlogger.h"

enum {
    XLOG_ERROR = 1,
    XLOG_WARNING = 2,
    XLOG_NOTICE = 3,
    XLOG_INFO = 4,
    XLOG_DEBUG = 5,
};

inline constexpr const char *kXtarvoComponent = "libxtarvo";
inline constexpr const char *kTransportComponent = "vxtransport";

// Whether a line of this level passes the log library's threshold. A line
// that does not is dropped before its arguments are worked out (texts made
// fit for the log, names looked up): a request pays nothing for the debug
// lines of a quiet log.
inline bool xtarvo_log_passes(int level)
{
    static const int *const threshold = static_cast<const int *>(vxlogger_get_param(VXLOGGER_PARAM_LEVEL));
    return threshold == nullptr ||
        static_cast<unsigned>(level) <= static_cast<unsigned>(__atomic_load_n(threshold, __ATOMIC_RELAXED));
}

#define XTLOG(level, ...)                                                                                              \
    do {                                                                                                               \
        if (xtarvo_log_passes(level))                                                                                  \
            vxlogger_log((level), kXtarvoComponent, __VA_ARGS__);                                                      \
    } while (0)
#define VXTLOG(level, ...)                                                                                             \
    do {                                                                                                               \
        if (xtarvo_log_passes(level))                                                                                  \
            vxlogger_log((level), kTransportComponent, __VA_ARGS__);                                                   \
    } while (0)

// How much of a text from outside one log line shows.
inline constexpr size_t kXtarvoLogTextLimit = 1024;

// Text from outside the library (stored names, a storage server's reply)
// made fit for one log line: backslash, control characters and DEL as
// escapes (\\, \n, \r, \t, \xNN), other bytes as they are, and at most
// `limit` bytes of the text, followed by how many were left out.
std::string xtarvo_log_text(const char *text, size_t length, size_t limit = kXtarvoLogTextLimit);
// The same for a C string; "" for NULL.
std::string xtarvo_log_text(const char *text);
