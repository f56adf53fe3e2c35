// The numbered parameters through which hosts configure and query a context.
#include <stdlib.h>

#include <mutex>

#include "ContextData.h"
#include "SRPPassword.h"
#include "TokenDevice.h"
#include "UserConfig.h"
#include "VadiDISession.h"
#include "vxtoken/tokeninfo.h"

namespace vxtoken {

namespace {

// The int a parameter value points at; false for NULL.
bool readInt(const void *value, int32_t *out)
{
    // On NULL the setters return -1 and leave the field unchanged.
    if (!value)
        return false;
    *out = *static_cast<const int *>(value);
    return true;
}

int setIntParam(std::atomic<int32_t> &field, const void *value)
{
    int32_t v;
    if (!readInt(value, &v))
        return -1;
    field.store(v);
    return 0;
}

int handToFactor(VXTokenContextData *d, const char *code)
{
    // -1 until the factory has created the access-code factor.
    return d->passwordFactor ? d->passwordFactor->setPassword(code) : -1;
}

int setParam(VXTokenContextData *d, int id, const void *value)
{
    switch (id) {
    case VXTOKEN_PARAM_CALLBACK:
        // The function pointer is passed as the value itself, not through a pointer to it.
        d->callback.store(reinterpret_cast<VXTokenContextCallback>(const_cast<void *>(value)));
        return 0;
    case VXTOKEN_PARAM_USER_DATA:
        d->userData.store(const_cast<void *>(value));
        return 0;
    // A non-NULL info is saved as text under "defaultToken" for later contexts, then made the
    // current key like VXTOKEN_PARAM_TOKEN_INFO; NULL saves nothing and reaches setTokenInfo,
    // which gives -1.
    case VXTOKEN_PARAM_DEFAULT_TOKEN:
        if (value) {
            char *text = TokenDevice::tokenInfoToString(static_cast<const TokenInfo *>(value));
            if (text) {
                UserConfig::getInstance()->setVar("defaultToken", text);
                free(text);
            }
        }
        return setTokenInfo(d, static_cast<const TokenInfo *>(value));
    case VXTOKEN_PARAM_TOKEN_INFO:
        return setTokenInfo(d, static_cast<const TokenInfo *>(value));
    case VXTOKEN_PARAM_TOKEN_HANDLE:
        return setTokenHandle(d, static_cast<const _TokenHandle *>(value));
    case VXTOKEN_PARAM_TOKEN: {
        auto *key = static_cast<TokenDevice *>(const_cast<void *>(value));
        // A non-NULL key becomes owned by the context; NULL clears the current key.
        d->setCurrentToken(key, key != nullptr);
        return 0;
    }
    case VXTOKEN_PARAM_PASSWORD:
        return handToFactor(d, static_cast<const char *>(value));
    case VXTOKEN_PARAM_STORED_PASSWORD:
        // Cleared first, so a NULL value or a failed copy leaves no earlier code behind.
        d->storedPassword.clear();
        if (!value)
            return 0;
        if (!d->storedPassword.assign(static_cast<const char *>(value)))
            return -1;
        // While an event is being raised, such as a password-entry callback, the code goes
        // straight to the factor; otherwise it is kept for srpPasswordCallback.
        if (d->currentEvent.load() != 0)
            return handToFactor(d, d->storedPassword.get());
        return 0;
    case VXTOKEN_PARAM_NO_DEFAULT_TOKEN:
        return setIntParam(d->noDefaultToken, value);
    case VXTOKEN_PARAM_AUTO_CONFIRM:
        return setIntParam(d->autoConfirm, value);
    case VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME:
        // Unknown names and NULL store 0.
        d->firstKeyType.store(keyTypeNumber(static_cast<const char *>(value)));
        return 0;
    case VXTOKEN_PARAM_SECOND_KEY_TYPE_NAME:
        d->secondKeyType.store(keyTypeNumber(static_cast<const char *>(value)));
        return 0;
    case VXTOKEN_PARAM_INSERT_DIALOG_TEXT:
        // Only the pointer is stored, so the host's string must stay valid for as long as it may
        // be read back.
        d->insertDialogText.store(static_cast<const char *>(value));
        return 0;
    case VXTOKEN_PARAM_REPLACE_DIALOG_TEXT:
        d->replaceDialogText.store(static_cast<const char *>(value));
        return 0;
    case VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2:
        d->replaceDialogText2.store(static_cast<const char *>(value));
        return 0;
    case VXTOKEN_PARAM_PCSC_CARD_HANDLE: {
        if (!value)
            return -1;
        TokenDevice *key = d->token.load();
        // Without a current key, a new PC/SC key is made and owned by the context; an existing key
        // receives the card handle whatever its kind.
        if (!key) {
            key = TokenDevice::newTokenOfKind(VXTOKEN_KIND_PCSC);
            if (!key)
                return -1;
            d->setCurrentToken(key, true);
        }
        return key->setHCard(value);
    }
    case VXTOKEN_PARAM_SHOW_ERRORS:
        return setIntParam(d->showErrors, value);
    case VXTOKEN_PARAM_HTML_DIAGNOSTICS:
        return setIntParam(d->htmlDiagnostics, value);
    default:
        // Read-only parameters, 24, and unknown ids.
        return -1;
    }
}

intptr_t getParam(VXTokenContextData *d, int id)
{
    // Without a session, each session-based parameter answers 0 or NULL.
    VadiDISession *session = d->session.get();
    switch (id) {
    case VXTOKEN_PARAM_CALLBACK:
        return reinterpret_cast<intptr_t>(d->callback.load());
    case VXTOKEN_PARAM_USER_DATA:
        return reinterpret_cast<intptr_t>(d->userData.load());
    case VXTOKEN_PARAM_TOKEN: {
        // Ownership passes to the caller; the context keeps using the key.
        TokenDevice *key = d->token.load();
        d->ownsToken.store(0);
        return reinterpret_cast<intptr_t>(key);
    }
    case VXTOKEN_PARAM_OPERATION_NAME:
        return reinterpret_cast<intptr_t>(VadiDISession::getHandlerName(session ? session->getHandler() : 0));
    case VXTOKEN_PARAM_OPERATION_DESCRIPTION:
        // The caller frees the returned text.
        return reinterpret_cast<intptr_t>(d->getOperationDescription());
    case VXTOKEN_PARAM_TICKET:
        return reinterpret_cast<intptr_t>(session ? session->getTicket().getEncodedTicket() : nullptr);
    case VXTOKEN_PARAM_SERVICE_NAME:
        return reinterpret_cast<intptr_t>(session ? session->getTicket().getSpName() : nullptr);
    case VXTOKEN_PARAM_NO_DEFAULT_TOKEN:
        return d->noDefaultToken.load();
    case VXTOKEN_PARAM_TOKEN_REPLACE:
        // 0 when there is no session.
        return session && session->isTokenReplace() ? 1 : 0;
    case VXTOKEN_PARAM_TOKEN_REPLACE_COUNT:
        return session ? session->getTokenReplaceCount() : 0;
    case VXTOKEN_PARAM_FIRST_KEY_TYPE:
        return d->firstKeyType.load();
    case VXTOKEN_PARAM_SECOND_KEY_TYPE:
        return d->secondKeyType.load();
    case VXTOKEN_PARAM_INSERT_DIALOG_TEXT:
        return reinterpret_cast<intptr_t>(d->insertDialogText.load());
    case VXTOKEN_PARAM_REPLACE_DIALOG_TEXT:
        return reinterpret_cast<intptr_t>(d->replaceDialogText.load());
    case VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2:
        return reinterpret_cast<intptr_t>(d->replaceDialogText2.load());
    case VXTOKEN_PARAM_SHOW_ERRORS:
        return d->showErrors.load();
    case VXTOKEN_PARAM_FAILED_RESULT:
        return reinterpret_cast<intptr_t>(d->failedResult.load());
    case VXTOKEN_PARAM_HTML_DIAGNOSTICS:
        return d->htmlDiagnostics.load();
    default:
        // Write-only parameters, 24, and unknown ids.
        return 0;
    }
}

}  // namespace

}  // namespace vxtoken

extern "C" {

VXTOKEN_EXPORT intptr_t vxtoken_getParam(VXTokenContext ctx, int id)
{
    try {
        // No lock: a host's dialog thread reads while the operation's thread
        // holds the mutex and waits in the callback.
        vxtoken::ContextHold hold(ctx);
        // An invalid context gives 0, the same as a parameter whose value is 0.
        return hold ? vxtoken::getParam(hold.data(), id) : 0;
    } catch (...) {
        return 0;
    }
}

VXTOKEN_EXPORT int vxtoken_setParam(VXTokenContext ctx, int id, const void *value)
{
    try {
        vxtoken::ContextHold hold(ctx);
        // An invalid context returns 0 here, not -1.
        if (!hold)
            return 0;
        // Setters run under the context's mutex, so they do not interleave with each other or with
        // other code that holds the same lock.
        std::lock_guard<vxtoken::RecursiveMutex> guard(hold.data()->lock);
        return vxtoken::setParam(hold.data(), id, value);
    } catch (...) {
        // Exceptions, such as a failed allocation while copying the stored code, turn into -1.
        return -1;
    }
}

}  // extern "C"
