// Key handles for hosts (each owns its key object) and the context's hold on
// its current key.
#include <memory>
#include <mutex>
#include <new>

#include "ContextData.h"
#include "TokenDevice.h"
#include "TokenHandle.h"
#include "vxtoken/token.h"

extern "C" {

VXTOKEN_EXPORT _TokenHandle *vxtoken_openToken(const TokenInfo *info)
{
    try {
        std::unique_ptr<vxtoken::TokenDevice> key(vxtoken::TokenDevice::createToken(info));
        if (!key || key->selectAID() != 0)
            return nullptr;
        _TokenHandle *handle = new (std::nothrow) _TokenHandle{key.get()};
        if (handle)
            key.release();
        return handle;
    } catch (...) {
        return nullptr;
    }
}

VXTOKEN_EXPORT void vxtoken_closeToken(_TokenHandle *handle)
{
    if (!handle)
        return;
    delete handle->token;
    delete handle;
}

VXTOKEN_EXPORT int vxtoken_isTokenValid(_TokenHandle *handle)
{
    if (!handle || !handle->token)
        return -1;
    return handle->token->isValid();
}

VXTOKEN_EXPORT int vxtoken_isContextTokenValid(VXTokenContext ctx)
{
    // No lock: hosts poll this from their own threads while an operation
    // holds the context mutex.
    vxtoken::ContextHold hold(ctx);
    if (!hold)
        return 0;
    vxtoken::TokenDevice *key = hold.data()->token.load();
    return key ? key->isValid() : 0;
}

VXTOKEN_EXPORT void vxtoken_closeContextToken(VXTokenContext ctx)
{
    vxtoken::ContextHold hold(ctx);
    if (!hold)
        return;
    std::lock_guard<vxtoken::RecursiveMutex> guard(hold.data()->lock);
    // Deletes the key only when the context owns it (or hands it to the
    // session that still works with it); a borrowed key stays its owner's.
    hold.data()->setCurrentToken(nullptr, false);
}

}  // extern "C"
