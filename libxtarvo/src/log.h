// Log lines of the library go through the log library under two component
// names: the library's own and the agent thread's.
#pragma once

#include "vxlogger.h"

enum {
    XLOG_ERROR = 1,
    XLOG_WARNING = 2,
    XLOG_INFO = 4,
    XLOG_DEBUG = 5,
};

inline constexpr const char *kXtarvoComponent = "libxtarvo";
inline constexpr const char *kTransportComponent = "vxtransport";

#define XTLOG(level, ...) vxlogger_log((level), kXtarvoComponent, __VA_ARGS__)
#define VXTLOG(level, ...) vxlogger_log((level), kTransportComponent, __VA_ARGS__)
