// The exported front-end operations: the context mutex around the session's
// operation, the result handed to the host, event 9, the user-commands calls,
// cancel, and the small calls on the context's key.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "ContextCallbacks.h"
#include "ContextData.h"
#include "TokenDevice.h"
#include "VadiDISession.h"
#include "log.h"
#include "vxtoken/operations.h"
#include "wire/frontend.h"

namespace vxtoken {

namespace fe = halvane::wire::frontend;

namespace {

// Message for a context handle that doesn't validate. It is copied into each result, so
// vxtoken_freeResult can free every message the same way.
const char invalidContextText[] = "Invalid VXToken context";

// Returns a heap copy that the host releases through vxtoken_freeResult. A null text stays null,
// so every text field of a result is either owned or null.
char *copyText(const char *text) { return text ? strdup(text) : nullptr; }

// Built without touching the context or its mutex, since the handle did not validate. Only status
// and message are set; ticket and session key stay null.
VXTokenResult invalidContextResult()
{
    VXTokenResult result{};
    result.status = -1;
    result.message = copyText(invalidContextText);
    return result;
}

// Step 6 of every operation: the result is built from the session's state.
void fillResult(VXTokenResult &result, const VadiDISession &session)
{
    // The session reports a long and the result holds it narrowed to int.
    long status = session.getResultStatus();
    result.status = static_cast<int>(status);
    result.message = copyText(session.getResultMessage());
    result.ticket = copyText(session.getTicket().getEncodedTicket());
    // The key is copied into a separate allocation so the result owns it. The length is set only
    // after a successful copy, so a failed malloc leaves a result with no key and a zero length
    // rather than a length with nothing behind it.
    if (const unsigned char *key = session.getSessionKey()) {
        size_t length = session.getSessionKeySize();
        result.sessionKey = malloc(length);
        if (result.sessionKey) {
            memcpy(result.sessionKey, key, length);
            result.sessionKeyLength = length;
        }
    }
}

// Whatever escapes the session ends as a failure with the session cleaned up.
VXTokenResult failedResult()
{
    VXTokenResult result{};
    result.status = fe::status::kInternalError;
    result.message = copyText("Unknown error");
    return result;
}

// Frees each owned field and wipes the session key before freeing it. Zeroing the struct
// afterwards means a second release of the same struct only passes null pointers to free.
void releaseResult(VXTokenResult &result)
{
    free(result.message);
    free(result.ticket);
    if (result.sessionKey && result.sessionKeyLength)
        explicit_bzero(result.sessionKey, result.sessionKeyLength);
    free(result.sessionKey);
    result = VXTokenResult{};
}

// The common body of the operation calls. handler -1: by name.
VXTokenResult execVadidiOperation(VXTokenContext ctx, const char *ticket, const void *param, size_t paramLength,
                                  long handler, const char *name, void *userData)
{
    // Holds a reference to the context for the whole call. The guard below lives until return, so
    // the failed-operation event also runs with the mutex held.
    ContextHold hold(ctx);
    if (!hold)
        return invalidContextResult();
    VXTokenContextData *d = hold.data();
    VXTokenResult result{};
    std::lock_guard<RecursiveMutex> guard(d->lock);
    try {
        // These are set before exec so the session sees this call's user data and a cleared key
        // choice. askKeyOnce is cleared only when the handler is auth or user commands.
        d->userData.store(userData);
        d->keyChosenByEvent.store(0);
        if (d->askKeyOnce.load() && (handler == fe::handler::kAuth || handler == fe::handler::kUserCommands))
            d->askKeyOnce.store(0);

        VadiDISession &session = *d->session;
        if (handler == -1)
            session.exec(name, ticket, param, paramLength);
        else
            session.exec(handler, ticket, param, paramLength);
        fillResult(result, session);
    } catch (...) {
        releaseResult(result);
        result = failedResult();
    }

    // The event fires only for statuses other than ok and cancelled, and only when showErrors is
    // set. failedResult points at this local result only while the callback runs, and is cleared
    // before the result is returned by copy.
    if (result.status != fe::status::kOk && result.status != fe::status::kCancelled && d->showErrors.load()) {
        d->failedResult.store(&result);
        callContextCallback(ctx, VXTOKEN_EVENT_OPERATION_FAILED);
        d->failedResult.store(nullptr);
    }
    return result;
}

// Follows the pattern of execVadidiOperation, but it raises no event and leaves userData and the
// key flags alone. read selects getUserData with the out pointers; otherwise setUserData stores
// record.
VXTokenResult userDataCall(VXTokenContext ctx, bool read, const char *key, size_t keyLength, void **data,
                           size_t *dataLength, const void *record, size_t recordLength)
{
    ContextHold hold(ctx);
    if (!hold)
        return invalidContextResult();
    VXTokenContextData *d = hold.data();
    VXTokenResult result{};
    std::lock_guard<RecursiveMutex> guard(d->lock);
    try {
        VadiDISession &session = *d->session;
        if (read)
            session.getUserData(key, keyLength, data, dataLength);
        else
            session.setUserData(key, keyLength, record, recordLength);
        fillResult(result, session);
    } catch (...) {
        releaseResult(result);
        result = failedResult();
    }
    return result;
}

}  // namespace

}  // namespace vxtoken

using vxtoken::ContextHold;
using vxtoken::RecursiveMutex;
using vxtoken::TokenDevice;

extern "C" {

VXTOKEN_EXPORT VXTokenResult vxtoken_transferTicket(VXTokenContext ctx, const char *ticket, void *userData)
{
    return vxtoken::execVadidiOperation(ctx, ticket, nullptr, 0, 1, nullptr, userData);
}

VXTOKEN_EXPORT VXTokenResult vxtoken_userCommands(VXTokenContext ctx, void *userData)
{
    return vxtoken::execVadidiOperation(ctx, nullptr, nullptr, 0, 17, nullptr, userData);
}

VXTOKEN_EXPORT VXTokenResult vxtoken_vadidiOperation(VXTokenContext ctx, const char *operation, void *userData)
{
    // A handler of -1 makes the session dispatch by operation name, with no ticket and no
    // parameter.
    return vxtoken::execVadidiOperation(ctx, nullptr, nullptr, 0, -1, operation, userData);
}

VXTOKEN_EXPORT VXTokenResult vxtoken_vadidiOperationWithParam(VXTokenContext ctx, const char *operation,
                                                              const void *param, size_t paramLength, void *userData)
{
    return vxtoken::execVadidiOperation(ctx, nullptr, param, paramLength, -1, operation, userData);
}

VXTOKEN_EXPORT VXTokenResult vxtoken_getUserData(VXTokenContext ctx, const char *key, size_t keyLength, void **data,
                                                 size_t *dataLength)
{
    return vxtoken::userDataCall(ctx, true, key, keyLength, data, dataLength, nullptr, 0);
}

VXTOKEN_EXPORT VXTokenResult vxtoken_setUserData(VXTokenContext ctx, const char *key, size_t keyLength,
                                                 const void *data, size_t dataLength)
{
    return vxtoken::userDataCall(ctx, false, key, keyLength, nullptr, nullptr, data, dataLength);
}

// Takes no context mutex, so it does not wait for an operation that holds the mutex. Every
// exception is swallowed because nothing can be reported through void.
VXTOKEN_EXPORT void vxtoken_endContextSession(VXTokenContext ctx)
{
    try {
        ContextHold hold(ctx);
        if (hold && hold.data()->session)
            hold.data()->session->endSession();
    } catch (...) {}
}

VXTOKEN_EXPORT void vxtoken_cancelContext(VXTokenContext ctx)
{
    try {
        ContextHold hold(ctx);
        if (hold && hold.data()->session)
            hold.data()->session->cancel();
    } catch (...) {}
}

// Returns -1 for an invalid context, a missing key or any exception, and otherwise returns the
// key's own result.
VXTOKEN_EXPORT int vxtoken_startTransaction(VXTokenContext ctx)
{
    try {
        ContextHold hold(ctx);
        if (!hold)
            return -1;
        std::lock_guard<RecursiveMutex> guard(hold.data()->lock);
        TokenDevice *key = hold.data()->token.load();
        return key ? key->startTransaction() : -1;
    } catch (...) {
        return -1;
    }
}

VXTOKEN_EXPORT int vxtoken_endTransaction(VXTokenContext ctx)
{
    try {
        ContextHold hold(ctx);
        if (!hold)
            return -1;
        std::lock_guard<RecursiveMutex> guard(hold.data()->lock);
        TokenDevice *key = hold.data()->token.load();
        return key ? key->endTransaction(false) : -1;
    } catch (...) {
        return -1;
    }
}

VXTOKEN_EXPORT int vxtoken_sendContextTokenAPDU(VXTokenContext ctx, const void *apdu, size_t apduLength, void *reply,
                                                size_t *replyLength)
{
    try {
        ContextHold hold(ctx);
        if (!hold)
            return -1;
        std::lock_guard<RecursiveMutex> guard(hold.data()->lock);
        TokenDevice *key = hold.data()->token.load();
        // All three reply pointers are required; if any one is null, nothing is sent.
        if (!key || !apdu || !reply || !replyLength)
            return -1;
        // The host's own APDU, in a transaction of its own; the allow-list
        // is for APDUs that come from the front end.
        key->startTransaction();
        // The transaction is ended whatever send returned, and send's code is handed back
        // unchanged.
        int rc = key->send(apdu, apduLength, reply, replyLength);
        key->endTransaction(false);
        return rc;
    } catch (...) {
        return -1;
    }
}

// The result arrives by value, so zeroing it affects only this copy. The host's struct still holds
// the freed pointers and must not be passed here again.
VXTOKEN_EXPORT void vxtoken_freeResult(VXTokenResult result) { vxtoken::releaseResult(result); }

}  // extern "C"
