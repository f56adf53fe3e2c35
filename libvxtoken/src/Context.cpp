// Context lifecycle: creation, references, release, the context mutex, and
// the context's hold on its current key.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "ContextCallbacks.h"
#include "ContextData.h"
#include "RefCountPool.h"
#include "SRPPassword.h"
#include "TokenDevice.h"
#include "TokenHandle.h"
#include "VadiDISession.h"
#include "wire/frontend.h"

// Constant-initialised, so it is valid before any constructor of the process runs.
extern "C" VXTOKEN_EXPORT const VXTokenContext deadContext = {nullptr, &vxtoken::deadContextCounter,
                                                              VXTOKEN_CONTEXT_MAGIC};

VXTokenContextData::VXTokenContextData() = default;

VXTokenContextData::~VXTokenContextData()
{
    // The session first: it deletes the key objects it took over.
    session.reset();
    passwordFactor.reset();
    vxtoken::TokenDevice *key = token.exchange(nullptr);
    // Exchanging the flag to 0 means the key is deleted only when the context owned it. A key lent
    // through setTokenHandle stays with its handle.
    if (ownsToken.exchange(0))
        delete key;
    storedPassword.clear();
}

void VXTokenContextData::setCurrentToken(vxtoken::TokenDevice *key, bool owned)
{
    vxtoken::TokenDevice *previous = token.exchange(key);
    bool ownedPrevious = ownsToken.exchange(owned ? 1 : 0) != 0;
    // The old key is disposed of only when the context owned it and it differs from the new one,
    // so setting the same key again does not destroy it.
    if (previous && previous != key && ownedPrevious)
        disposeToken(previous);
}

vxtoken::TokenDevice *VXTokenContextData::detachToken(bool *owned)
{
    vxtoken::TokenDevice *key = token.exchange(nullptr);
    bool wasOwned = ownsToken.exchange(0) != 0;
    // Ownership is reported only when there actually was a key.
    if (owned)
        *owned = wasOwned && key;
    return key;
}

void VXTokenContextData::disposeToken(vxtoken::TokenDevice *key)
{
    if (!key)
        return;
    // A key the session still uses as a factor is handed to the session instead of being deleted
    // under it.
    if (session && session->usesFactor(key))
        session->adoptToken(key);
    else
        delete key;
}

char *VXTokenContextData::getOperationDescription() const
{
    std::string text;
    // The text comes from the current event and is returned as a strdup'd copy, so the caller
    // frees it with free (vxtoken_freeBuffer does that). Events without a text, or a session
    // confirmation without a session, return NULL.
    switch (currentEvent.load()) {
    case VXTOKEN_EVENT_SELECT_TOKEN:
        text = "Select Key to use";
        break;
    case VXTOKEN_EVENT_CONFIRM_SESSION:
        if (!session)
            return nullptr;
        if (session->getHandler() == halvane::wire::frontend::handler::kAuth) {
            const char *name = session->getTicket().getSpName();
            text = std::string("Authentication with ") + (name ? name : "");
        } else {
            text = vxtoken::VadiDISession::getHandlerName(session->getHandler());
        }
        break;
    case VXTOKEN_EVENT_ENTER_PASSWORD:
    case VXTOKEN_EVENT_NEW_PASSWORD:
        text = "Enter password";
        break;
    case VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD:
    case VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD:
        text = "Enter recovery password";
        break;
    default:
        return nullptr;
    }
    return strdup(text.c_str());
}

namespace vxtoken {

bool acquireContextReference(const VXTokenContext &ctx)
{
    // A context is refused when its magic is wrong or it has no counter cell, as for copies of
    // deadContext.
    if (ctx.magic != VXTOKEN_CONTEXT_MAGIC || !ctx.refCount)
        return false;
    std::atomic_ref<uint32_t> count(*ctx.refCount);
    uint32_t seen = count.load();
    // When compare_exchange_weak fails it reloads seen, so the 0 and top-value checks run again on
    // the current count.
    do {
        // A count of 0 is never raised again; the top value would wrap to 0.
        if (seen == 0 || seen == UINT32_MAX)
            return false;
    } while (!count.compare_exchange_weak(seen, seen + 1));
    return true;
}

void releaseContextReference(const VXTokenContext &ctx)
{
    if (!ctx.refCount)
        return;
    std::atomic_ref<uint32_t> count(*ctx.refCount);
    uint32_t seen = count.load();
    do {
        // A count of 0 means the context is already dead, and there is nothing to release.
        if (seen == 0)
            return;
    } while (!count.compare_exchange_weak(seen, seen - 1));
    // seen holds the count before the decrement, so 1 means this call removed the last reference
    // and frees the context data.
    if (seen == 1)
        delete ctx.data;
}

ContextHold::ContextHold(const VXTokenContext &ctx) : ctx_(ctx), held_(false)
{
    // The hold is kept only when a reference was taken and the data pointer is set; otherwise that
    // reference is given back at once.
    if (!acquireContextReference(ctx))
        return;
    if (!ctx.data) {
        releaseContextReference(ctx);
        return;
    }
    held_ = true;
}

ContextHold::~ContextHold()
{
    if (held_)
        releaseContextReference(ctx_);
}

int setTokenHandle(VXTokenContextData *data, const _TokenHandle *handle)
{
    if (!data)
        return -1;
    // The handle's key is lent, not owned, so the context never deletes it.
    data->setCurrentToken(handle ? handle->token : nullptr, false);
    return 0;
}

int setTokenInfo(VXTokenContextData *data, const TokenInfo *info)
{
    if (!data)
        return -1;
    // The previous key is cleared first, so every failure below leaves the context with no key.
    data->setCurrentToken(nullptr, false);
    if (!info)
        return -1;
    TokenDevice *key = TokenDevice::createToken(info);
    if (!key)
        return -1;
    // The key was created here, so the context owns it and disposes of it when it is replaced.
    data->setCurrentToken(key, true);
    return 0;
}

int keyTypeNumber(const char *name)
{
    // Returns the 1-based position of the name in this list, for example "blank" gives 3; NULL or
    // an unknown name gives 0.
    static const char *const keyTypeNames[] = {
        "tessivo", "service", "blank", "blanktessivo", "blankservice", "blank2ndservice",
    };
    if (!name)
        return 0;
    for (size_t i = 0; i < sizeof keyTypeNames / sizeof keyTypeNames[0]; ++i) {
        if (strcmp(keyTypeNames[i], name) == 0)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

}  // namespace vxtoken

extern "C" {

VXTOKEN_EXPORT VXTokenContext vxtoken_getContext(void)
{
    // Each allocation failure returns deadContext, and the unique_ptr frees the data block on
    // those paths.
    std::unique_ptr<VXTokenContextData> data(new (std::nothrow) VXTokenContextData());
    if (!data)
        return deadContext;
    uint32_t *cell = vxtoken::allocateRefCountCell();
    if (!cell)
        return deadContext;
    // The context value is built before the session because the session keeps a copy of it for its
    // callbacks.
    VXTokenContext ctx = {data.get(), cell, VXTOKEN_CONTEXT_MAGIC};
    data->session.reset(new (std::nothrow) vxtoken::VadiDISession(
        vxtoken::authFactorsFactory, vxtoken::sessionConfirmationCb, vxtoken::sessionConfirmationNotifyCb, ctx));
    if (!data->session) {
        // The counter stays 0, so copies of this value are dead.
        std::atomic_ref<uint32_t>(*cell).store(0);
        return deadContext;
    }
    // The data block is released from the unique_ptr only after every step has succeeded; from
    // then on the last releaseContextReference deletes it.
    data.release();
    return ctx;
}

VXTOKEN_EXPORT int vxtoken_addRef(VXTokenContext ctx)
{
    vxtoken::ContextHold hold(ctx);
    if (!hold)
        return -1;
    // The hold only proves the context is alive; the second acquire is the reference the caller
    // keeps.
    return vxtoken::acquireContextReference(ctx) ? 0 : -1;
}

VXTOKEN_EXPORT void vxtoken_releaseContext(VXTokenContext ctx) { vxtoken::releaseContextReference(ctx); }

VXTOKEN_EXPORT int vxtoken_lockContext(VXTokenContext ctx)
{
    // The reference taken here is kept until the matching unlock, so the
    // block (and its mutex) cannot be destroyed while a thread holds it.
    if (!vxtoken::acquireContextReference(ctx))
        return -1;
    if (!ctx.data) {
        vxtoken::releaseContextReference(ctx);
        return -1;
    }
    ctx.data->lock.lock();
    return 0;
}

VXTOKEN_EXPORT int vxtoken_unlockContext(VXTokenContext ctx)
{
    vxtoken::ContextHold hold(ctx);
    // The reference taken by vxtoken_lockContext is dropped only when the mutex's unlock returns
    // true. This call returns 0 in every case.
    if (hold && hold.data()->lock.unlock())
        vxtoken::releaseContextReference(ctx);
    return 0;
}

VXTOKEN_EXPORT void vxtoken_setContextCallback(VXTokenContext ctx, VXTokenContextCallback callback)
{
    vxtoken::ContextHold hold(ctx);
    if (!hold)
        return;
    // The callback is replaced under the context mutex, so the swap waits for any thread holding
    // the lock through vxtoken_lockContext.
    std::lock_guard<vxtoken::RecursiveMutex> guard(hold.data()->lock);
    hold.data()->callback.store(callback);
}

VXTOKEN_EXPORT void vxtoken_freeBuffer(void *buffer) { free(buffer); }

}  // extern "C"
