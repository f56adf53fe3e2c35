/* The shared storage client library: an asynchronous interface to the
 * Xtarvo service. Every operation returns at once with a session record and
 * completes later through the one completion callback given to xtarvo_init,
 * called on the library's agent thread. */
#ifndef XTARVO_H
#define XTARVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(XTARVO_BUILDING)
#define XTARVO_EXPORT __attribute__((visibility("default")))
#else
#define XTARVO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes shared by every operation (0 or a positive success code of
 * the operation on success). */
enum {
    XTARVO_E_STATE = -1,          /* not initialised, not logged in, already initialised */
    XTARVO_E_PARAMS = -4,
    XTARVO_E_AUTH = -6,           /* authentication refused */
    XTARVO_E_INTERNAL = -7,       /* internal or protocol failure */
    XTARVO_E_TIMEOUT = -8,
    XTARVO_E_REPLY = -15,         /* undecodable or unexpected reply */
    XTARVO_E_CONNECTION = -17,    /* sending failed or connection dropped */
    XTARVO_E_KEY_REMOVED = -252,
    XTARVO_E_ABORTED = -253,
    XTARVO_E_UNKNOWN = -255
};

/* Session flag bits. */
#define XTARVO_SESSION_OWNED 0x1u   /* owner is a request object */
#define XTARVO_SESSION_ABORT 0x2u   /* abort requested */

typedef struct xtarvo_event xtarvo_event;

/* The public record of one asynchronous operation; its fields are read
 * directly, so order and widths are fixed. `result` is valid only during the
 * completion callback. */
typedef struct xtarvo_session {
    uint8_t finished;
    int32_t code;
    void *result;
    size_t result_size;
    void *user_data;
    size_t progress;
    uint64_t flags;
    void *owner;
    xtarvo_event *event;
    int64_t refs;
} xtarvo_session;

typedef void (*xtarvo_completion_fn)(xtarvo_session *session);
typedef int (*xtarvo_log_fn)(int level, const char *format, ...);

typedef struct xtarvo_option {
    char *name;
    char *value;
} xtarvo_option;

typedef struct xtarvo_options {
    xtarvo_option *options;
    uint64_t count;
} xtarvo_options;

XTARVO_EXPORT int xtarvo_init(const char *host, const char *port, xtarvo_completion_fn callback);
XTARVO_EXPORT int xtarvo_deinit(void);
XTARVO_EXPORT int xtarvo_get_options(xtarvo_options *serverOptions, xtarvo_options *userOptions);
XTARVO_EXPORT int xtarvo_set_modal(int modal, void *parentWindow);
XTARVO_EXPORT int xtarvo_wait_completion(xtarvo_session *session);
XTARVO_EXPORT int xtarvo_abort(xtarvo_session *session);
XTARVO_EXPORT int xtarvo_free(xtarvo_session *session);
XTARVO_EXPORT void xtarvo_set_log_function(xtarvo_log_fn function);

#ifdef __cplusplus
}
#endif

#endif
