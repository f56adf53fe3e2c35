// Log facility used throughout the token library. Every message is written to
// the suite's log sink under "vxtoken"; messages at or below the host's chosen
// level also reach the host's current log function.
#ifndef VXTOKEN_SRC_LOG_H
#define VXTOKEN_SRC_LOG_H

#include <stdarg.h>

#include <string>

#include "vxtoken/export.h"
#include "vxtoken/log.h"

namespace vxtoken {

// Returns the previous level.
VXTOKEN_EXPORT LogLevel set_log_level(LogLevel level);
// Pushes the current function and makes fn current; NULL pops.
VXTOKEN_EXPORT void set_log_function(VXTokenLogFunction fn);
// Pops fn when current, else removes its most recent stack entry; NULL is ignored.
VXTOKEN_EXPORT void unset_log_function(VXTokenLogFunction fn);
// Where stdvlog writes its lines (standard output until set); NULL is ignored.
VXTOKEN_EXPORT void set_log_output_function(int (*fn)(const char *line));

VXTOKEN_EXPORT int debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
VXTOKEN_EXPORT int info(const char *format, ...) __attribute__((format(printf, 1, 2)));
VXTOKEN_EXPORT int notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
VXTOKEN_EXPORT int warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
VXTOKEN_EXPORT int error(const char *format, ...) __attribute__((format(printf, 1, 2)));
VXTOKEN_EXPORT int log(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Result: the log function's when it was called, else the log sink's.
VXTOKEN_EXPORT int vlog(LogLevel level, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// Each byte as two lower-case hex digits and a blank ("0a ff "); "" for length < 1.
VXTOKEN_EXPORT std::string hexlify(const unsigned char *data, int length);
// Seconds since 1970 with microseconds.
VXTOKEN_EXPORT double timefloat();

// A log function that writes timestamped lines to the output function or stdout.
int stdvlog(LogLevel level, const char *format, va_list args);
// The log function in place when none is installed: writes nothing.
int nolog(LogLevel level, const char *format, va_list args);
void SleepMS(unsigned int milliseconds);

}  // namespace vxtoken

#endif
