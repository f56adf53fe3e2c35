/* Operations with the VadiDI front end on a context: authenticating a
 * service ticket, the named key-management operations, the user-commands
 * session with its user-data records, cancelling, and the small calls around
 * them (transactions on the context's key, one raw APDU, freeing results).
 *
 * Every operation returns a VXTokenResult by value. Its status is the
 * library's answer, whether a failure came from the library, the key, the
 * network or the front end; the texts are fixed (see the status list in the
 * documentation). Questions to the user are events of the context callback
 * (vxtoken/context.h). An operation holds the context mutex from start to
 * end; vxtoken_cancelContext and vxtoken_getParam work from other threads
 * while it runs. */
#ifndef VXTOKEN_OPERATIONS_H
#define VXTOKEN_OPERATIONS_H

#include <stddef.h>

#include "vxtoken/context.h"
#include "vxtoken/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every pointer is a new heap buffer owned by the caller; release the whole
 * result with vxtoken_freeResult. */
typedef struct VXTokenResult {
    int status;              /* 200 on success; see the status list */
    char *message;           /* the result text, or NULL */
    char *ticket;            /* after "auth": the new ticket the key holds (the
                                given one for a ticket holding '@', and after a
                                failure); NULL for operations without a ticket */
    void *sessionKey;        /* the session key the front end sent, or NULL */
    size_t sessionKeyLength; /* its length in bytes (0 when NULL) */
} VXTokenResult;

/* Operation "auth" for the ticket. userData becomes parameter 1. */
VXTOKEN_EXPORT VXTokenResult vxtoken_transferTicket(VXTokenContext ctx, const char *ticket, void *userData);
/* Opens a user-commands session; 200 "User command: ok" leaves it open for
 * vxtoken_getUserData and vxtoken_setUserData until
 * vxtoken_endContextSession, vxtoken_cancelContext or the next operation. */
VXTOKEN_EXPORT VXTokenResult vxtoken_userCommands(VXTokenContext ctx, void *userData);
/* The named operation ("auth", "uploadcode", "createtoken", "newuser",
 * "newmaster", "copytoken", "mastertoken", "normaltoken", "deletecode",
 * "deletetoken", "setpassword", "changepassword", "resetpassword",
 * "upgradecode", "createmastertoken", "newkeyset", "setuprecovery",
 * "employrecovery", "addkeyset"; exact case). 501 for any other name. */
VXTOKEN_EXPORT VXTokenResult vxtoken_vadidiOperation(VXTokenContext ctx, const char *operation, void *userData);
/* The same with a parameter blob for the front end (sent with the key's
 * first message). */
VXTOKEN_EXPORT VXTokenResult vxtoken_vadidiOperationWithParam(VXTokenContext ctx, const char *operation,
                                                              const void *param, size_t paramLength, void *userData);

/* Reads the record named key (keyLength bytes) in the open user-commands
 * session. With *data NULL a buffer of the record's size is allocated (free
 * it with vxtoken_freeBuffer); otherwise *data is the caller's buffer of
 * *dataLength bytes. On 200 *dataLength is the record's length. A record that
 * does not fit the caller's buffer is not copied: *dataLength becomes 0 and
 * the status is a failure. 502 without an open user-commands session. */
VXTOKEN_EXPORT VXTokenResult vxtoken_getUserData(VXTokenContext ctx, const char *key, size_t keyLength, void **data,
                                                 size_t *dataLength);
/* Stores the record in the open user-commands session. */
VXTOKEN_EXPORT VXTokenResult vxtoken_setUserData(VXTokenContext ctx, const char *key, size_t keyLength,
                                                 const void *data, size_t dataLength);
/* Closes the open user-commands session (no context mutex taken). */
VXTOKEN_EXPORT void vxtoken_endContextSession(VXTokenContext ctx);
/* Cancels the operation running on the context from another thread: it ends
 * with 590 soon. A callback that is waiting is not interrupted. */
VXTOKEN_EXPORT void vxtoken_cancelContext(VXTokenContext ctx);

/* Card transactions on the context's key: the key's result, -1 without a key
 * or for an invalid context. vxtoken_endTransaction does not reset the card. */
VXTOKEN_EXPORT int vxtoken_startTransaction(VXTokenContext ctx);
VXTOKEN_EXPORT int vxtoken_endTransaction(VXTokenContext ctx);
/* One APDU to the context's key in a transaction of its own. *replyLength is
 * the reply buffer's capacity on entry, the reply's length on return. The
 * key's send result; -1 without a key, a buffer, or for an invalid context. */
VXTOKEN_EXPORT int vxtoken_sendContextTokenAPDU(VXTokenContext ctx, const void *apdu, size_t apduLength, void *reply,
                                                size_t *replyLength);

/* Frees message, ticket and session key (the session key is wiped first). */
VXTOKEN_EXPORT void vxtoken_freeResult(VXTokenResult result);

#ifdef __cplusplus
}
#endif

#endif
