/* Token contexts: the caller's handle on a key, the front-end session, the
 * access-code factor, the event callback and the settings of the next
 * operation. A context is passed by value; it stays usable while the caller
 * holds one of its references. */
#ifndef VXTOKEN_CONTEXT_H
#define VXTOKEN_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#include "vxtoken/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VXTokenContextData VXTokenContextData;

/* Passed and returned by value; the layout is shared by every deliverable. */
typedef struct VXTokenContext {
    VXTokenContextData *data; /* NULL in a dead context */
    uint32_t *refCount;       /* shared reference count of the block */
    uint64_t magic;           /* always VXTOKEN_CONTEXT_MAGIC */
} VXTokenContext;

#define VXTOKEN_CONTEXT_MAGIC 0xA0DFC11EULL

/* Stands for "no context": every call on it fails as on an invalid context. */
VXTOKEN_EXPORT extern const VXTokenContext deadContext;

typedef enum VXTokenParam {
    VXTOKEN_PARAM_CALLBACK = 0,
    VXTOKEN_PARAM_USER_DATA = 1,
    VXTOKEN_PARAM_DEFAULT_TOKEN = 2,
    VXTOKEN_PARAM_TOKEN_INFO = 3,
    VXTOKEN_PARAM_TOKEN_HANDLE = 4,
    VXTOKEN_PARAM_TOKEN = 5,
    VXTOKEN_PARAM_PASSWORD = 6,
    VXTOKEN_PARAM_STORED_PASSWORD = 7,
    VXTOKEN_PARAM_OPERATION_NAME = 8,
    VXTOKEN_PARAM_OPERATION_DESCRIPTION = 9,
    VXTOKEN_PARAM_TICKET = 10,
    VXTOKEN_PARAM_SERVICE_NAME = 11,
    VXTOKEN_PARAM_NO_DEFAULT_TOKEN = 12,
    VXTOKEN_PARAM_TOKEN_REPLACE = 13,
    VXTOKEN_PARAM_TOKEN_REPLACE_COUNT = 14,
    VXTOKEN_PARAM_AUTO_CONFIRM = 15,
    VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME = 16,
    VXTOKEN_PARAM_SECOND_KEY_TYPE_NAME = 17,
    VXTOKEN_PARAM_FIRST_KEY_TYPE = 18,
    VXTOKEN_PARAM_SECOND_KEY_TYPE = 19,
    VXTOKEN_PARAM_INSERT_DIALOG_TEXT = 20,
    VXTOKEN_PARAM_REPLACE_DIALOG_TEXT = 21,
    VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2 = 22,
    VXTOKEN_PARAM_PCSC_CARD_HANDLE = 23,
    /* 24 is unused */
    VXTOKEN_PARAM_SHOW_ERRORS = 25,
    VXTOKEN_PARAM_FAILED_RESULT = 26,
    VXTOKEN_PARAM_HTML_DIAGNOSTICS = 27
} VXTokenParam;

typedef enum VXTokenEvent_t {
    VXTOKEN_EVENT_SELECT_TOKEN = 1,
    VXTOKEN_EVENT_CONFIRM_SESSION = 2,
    VXTOKEN_EVENT_ENTER_PASSWORD = 3,
    VXTOKEN_EVENT_NEW_PASSWORD = 4,
    VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD = 5,
    VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD = 6,
    VXTOKEN_EVENT_CONFIRMATION_SHOWN = 7,
    VXTOKEN_EVENT_CONFIRMATION_HIDDEN = 8,
    VXTOKEN_EVENT_OPERATION_FAILED = 9
} VXTokenEvent_t;

/* Answer: nonzero (not -1) = answered, 0 = declined, -1 = no answer in time. */
typedef int (*VXTokenContextCallback)(VXTokenContext ctx, VXTokenEvent_t event);

/* A new live context holding one reference (a dead one when memory runs out). */
VXTOKEN_EXPORT VXTokenContext vxtoken_getContext(void);
/* 0 after taking one more reference; -1 for an invalid or dead context. */
VXTOKEN_EXPORT int vxtoken_addRef(VXTokenContext ctx);
/* Drops one reference; the last one destroys the context. */
VXTOKEN_EXPORT void vxtoken_releaseContext(VXTokenContext ctx);
/* Takes the context mutex and keeps it, together with a reference to the
 * context, until vxtoken_unlockContext; 0, or -1 for an invalid context. */
VXTOKEN_EXPORT int vxtoken_lockContext(VXTokenContext ctx);
/* Releases the mutex once when the calling thread holds it; always 0. */
VXTOKEN_EXPORT int vxtoken_unlockContext(VXTokenContext ctx);
VXTOKEN_EXPORT void vxtoken_setContextCallback(VXTokenContext ctx, VXTokenContextCallback callback);
/* The parameter's value; 0 for an invalid context or an unknown id. */
VXTOKEN_EXPORT intptr_t vxtoken_getParam(VXTokenContext ctx, int id);
/* 0 or -1; 0 for an invalid context. */
VXTOKEN_EXPORT int vxtoken_setParam(VXTokenContext ctx, int id, const void *value);
/* Frees a buffer the library allocated for the caller (NULL is ignored). */
VXTOKEN_EXPORT void vxtoken_freeBuffer(void *buffer);

#ifdef __cplusplus
}
#endif

#endif
