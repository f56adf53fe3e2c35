/* The suite's shared log sink: levelled, printf-formatted lines appended to
 * one log file per user. Every function is safe to call from any thread and
 * from several processes at once: each message becomes one whole line.
 *
 * Line: "YYYY-MM-DD HH:MM:SS.mmm/L/component/PPPPP/TTTTTTTT message\n", where
 * L is the level letter (CEWNIDS), P the process id and T the thread id in
 * hexadecimal. A newline is added unless the format is empty or ends in one.
 *
 * The log file, in order of preference:
 *   $XDG_CACHE_HOME/vexlor/vexlor.log
 *   $HOME/Library/Logs/vexlor/vexlor.log
 *   /var/log/vexlor/vexlor-s.log  (processes without either variable)
 * A file over 10 MiB is moved aside to the same name + ".1" when a process
 * first logs. The library keeps no file open between messages. */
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

/* Levels. A message is written when its level, compared as unsigned, is at
 * most the threshold (default VXLOGGER_DEBUG), so a negative level is dropped
 * at any positive one. */
enum {
    VXLOGGER_CRITICAL = 0,
    VXLOGGER_ERROR = 1,
    VXLOGGER_WARNING = 2,
    VXLOGGER_NOTICE = 3,
    VXLOGGER_INFO = 4,
    VXLOGGER_DEBUG = 5,
    VXLOGGER_VERBOSE = 6 /* most verbose */
};

/* Results: 0 when the line was written, filtered out or dropped (no usable
 * log file, or a NULL format); the errno value of the first call when the log
 * directory or file could not be set up (later messages are then dropped with
 * 0); -1 when the write or the close of the file failed, or when the one-time
 * setup could not allocate its lock. errno is left as the caller had it. */
VXLOGGER_EXPORT int vxlogger_log(int level, const char *component, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
VXLOGGER_EXPORT int vxlogger_vlog(int level, const char *component, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
/* Wide forms: the message is converted to multibyte text under the calling
 * thread's LC_CTYPE, as a wide stdio stream would; output stops at the first
 * character that has no multibyte form. */
VXLOGGER_EXPORT int vxlogger_logw(int level, const char *component, const wchar_t *format, ...);
VXLOGGER_EXPORT int vxlogger_vlogw(int level, const char *component, const wchar_t *format, va_list args);

/* id 0: level threshold; set from the int that value points to, get returns
 *       a pointer to it (const int *).
 * id 1: mirror stream (FILE *) that receives a copy of every written line;
 *       NULL stops mirroring. The library never flushes or closes it; once
 *       the call returns, no line is still being copied to the stream it
 *       replaced, so the caller may close that stream.
 * get only (set ignores them):
 * id 2: path of the log file in use (sets the library up); NULL when none.
 * id 3: path of the per-user file, creating directory and file when missing;
 *       NULL when there is none (neither XDG_CACHE_HOME nor HOME) or on failure.
 * id 4: the same for the system file /var/log/vexlor/vexlor-s.log.
 * Paths of ids 3 and 4 live in static buffers, valid for the process's life.
 * Any other id: set ignored, get returns NULL. */
enum {
    VXLOGGER_PARAM_LEVEL = 0,
    VXLOGGER_PARAM_MIRROR = 1,
    VXLOGGER_PARAM_LOG_PATH = 2,
    VXLOGGER_PARAM_USER_PATH = 3,
    VXLOGGER_PARAM_SYSTEM_PATH = 4
};
VXLOGGER_EXPORT void vxlogger_set_param(int id, void *value);
VXLOGGER_EXPORT const void *vxlogger_get_param(int id);

#ifdef __cplusplus
}
#endif

#endif
