/* Log hooks of the token library: every message goes to the suite's log file
 * under "vxtoken"; messages up to a chosen level also reach a log function the
 * host may install. */
#ifndef VXTOKEN_LOG_H
#define VXTOKEN_LOG_H

#include <stdarg.h>

#include "vxtoken/export.h"

#ifdef __cplusplus
namespace vxtoken {

/* Fixed underlying type: hosts may pass any int (other values log as warnings). */
enum LogLevel : int {
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARNING = 1,
    LOG_LEVEL_NOTICE = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
};

}  // namespace vxtoken

typedef int (*VXTokenLogFunction)(vxtoken::LogLevel level, const char *format, va_list args);

extern "C" {
#else
typedef int (*VXTokenLogFunction)(int level, const char *format, va_list args);
#endif

/* Makes fn the current log function, keeping the previous one on a stack;
 * NULL pops the stack instead. */
VXTOKEN_EXPORT void vxtoken_setLogFunction(VXTokenLogFunction fn);
/* Removes fn: pops it when current, else drops its most recent stack entry. */
VXTOKEN_EXPORT void vxtoken_unsetLogFunction(VXTokenLogFunction fn);
/* Highest level handed to the log function; returns the previous value. */
VXTOKEN_EXPORT int vxtoken_setLogLevel(int level);
VXTOKEN_EXPORT int vxtoken_vlog(int level, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

#ifdef __cplusplus
}
#endif

#endif
