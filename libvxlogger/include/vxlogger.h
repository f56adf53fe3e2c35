/* The suite's shared log sink: levelled, printf-formatted lines appended to
 * one log file per user. Every function is safe to call from any thread. */
#ifndef VXLOGGER_H
#define VXLOGGER_H

#include <stdarg.h>
#include <wchar.h>

#if defined(VXLOGGER_BUILDING)
#define VXLOGGER_EXPORT __attribute__((visibility("default")))
#else
#define VXLOGGER_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Levels: 0 critical, 1 error, 2 warning, 3 notice, 4 info, 5 debug, 6 most verbose. */

VXLOGGER_EXPORT int vxlogger_log(int level, const char *component, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
VXLOGGER_EXPORT int vxlogger_vlog(int level, const char *component, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
VXLOGGER_EXPORT int vxlogger_logw(int level, const char *component, const wchar_t *format, ...);
VXLOGGER_EXPORT int vxlogger_vlogw(int level, const char *component, const wchar_t *format, va_list args);

/* id 0: level threshold (int *), id 1: mirror stream (FILE *),
 * get only: 2 the file in use, 3 the per-user file, 4 the system file. */
VXLOGGER_EXPORT void vxlogger_set_param(int id, void *value);
VXLOGGER_EXPORT const void *vxlogger_get_param(int id);

#ifdef __cplusplus
}
#endif

#endif
