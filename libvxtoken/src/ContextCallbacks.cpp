/*
 * Routes requests from the session and the access-code factor to the host, and hands out
 * authentication factors. Every event goes through callContextCallback, which holds the context
 * alive, records the event in currentEvent while the host's callback runs, and turns a -1 answer
 * into the session's GUI time-out. authFactorsFactory creates the access-code factor once and
 * keeps it in the context. For a key it tries, in order: asking the host during a replacement, the
 * current valid key, the saved default key, and finally the select-token event. askHostForToken
 * sets keyChosenByEvent, which sessionConfirmationCb later reads to skip one confirmation.
 */
#include "ContextCallbacks.h"

#include <stdlib.h>

#include <memory>
#include <new>

#include "ContextData.h"
#include "TokenDevice.h"
#include "UserConfig.h"
#include "VadiDISession.h"
#include "vxtoken/tokeninfo.h"

namespace vxtoken {

namespace {

// The saved default key when it answers and its key application is there;
// NULL otherwise (the caller then asks the host).
TokenDevice *openSavedDefaultToken()
{
    char *text = UserConfig::getInstance()->getVar("defaultToken", nullptr);
    if (!text)
        return nullptr;
    TokenInfo *info = TokenDevice::tokenInfoFromString(text);
    free(text);
    std::unique_ptr<TokenDevice> key(info ? TokenDevice::createToken(info) : nullptr);
    // The parsed info is freed once the key has been made from it, so the key cannot rely on it
    // afterwards.
    vxtoken_freeTokenInfo(info);
    // The unique_ptr deletes a key that does not answer or whose key application cannot be
    // selected, so the caller falls back to asking the host.
    if (!key || !key->isValid() || key->selectAID() == -1)
        return nullptr;
    return key.release();
}

// Event 1: the host sets the context's current key. While the session
// replaces a key, the context lets go of the new key: the session works with
// it (and owns it when the context did).
TokenDevice *askHostForToken(VXTokenContext ctx, VXTokenContextData *d, bool replacing)
{
    // A zero answer (no callback, declined, or GUI time-out) means no key; otherwise the key is
    // read from d->token.
    if (callContextCallback(ctx, VXTOKEN_EVENT_SELECT_TOKEN) == 0)
        return nullptr;
    TokenDevice *key = d->token.load();
    if (!key)
        return nullptr;
    // Lets the next confirmation be skipped when autoConfirm is on.
    if (key->isValid())
        d->keyChosenByEvent.store(1);
    // Only the reference is dropped here; a key the context owned passes to the session, so it is
    // deleted once, by the session.
    if (replacing) {
        bool owned = false;
        d->detachToken(&owned);
        if (owned)
            d->session->adoptToken(key);
    }
    return key;
}

}  // namespace

int callContextCallback(VXTokenContext ctx, VXTokenEvent_t event)
{
    ContextHold hold(ctx);
    if (!hold)
        return 0;
    VXTokenContextData *d = hold.data();
    // Set while the callback runs, so that a stored password set during the callback reaches the
    // factor at once; reset to 0 afterwards.
    d->currentEvent.store(event);
    VXTokenContextCallback callback = d->callback.load();
    int answer = callback ? callback(ctx, event) : 0;
    d->currentEvent.store(0);
    if (answer == -1) {
        if (d->session)
            d->session->setGuiTimeout(true);
        answer = 0;
    }
    return answer;
}

int sessionConfirmationCb(VXTokenContext ctx)
{
    ContextHold hold(ctx);
    if (!hold)
        return 0;
    VXTokenContextData *d = hold.data();
    // exchange clears the flag, so only the first confirmation after a host-chosen key is skipped.
    if (d->keyChosenByEvent.exchange(0) != 0 && d->autoConfirm.load() != 0)
        return 1;
    return callContextCallback(ctx, VXTOKEN_EVENT_CONFIRM_SESSION);
}

void sessionConfirmationNotifyCb(VXTokenContext ctx, bool shown)
{
    ContextHold hold(ctx);
    if (!hold || hold.data()->notifyConfirmation.load() == 0)
        return;
    callContextCallback(ctx, shown ? VXTOKEN_EVENT_CONFIRMATION_SHOWN : VXTOKEN_EVENT_CONFIRMATION_HIDDEN);
}

int srpPasswordCallback(SRPPasswordType type, VXTokenContext ctx)
{
    ContextHold hold(ctx);
    if (!hold)
        return 0;
    VXTokenContextData *d = hold.data();
    // A stored code answers every request type without an event; the result is 1 only when the
    // factor exists and accepts the code.
    if (d->storedPassword.has())
        return d->passwordFactor && d->passwordFactor->setPassword(d->storedPassword.get()) == 0 ? 1 : 0;
    switch (type) {
    case SRP_PASSWORD_ENTER:
        return callContextCallback(ctx, VXTOKEN_EVENT_ENTER_PASSWORD);
    case SRP_PASSWORD_NEW:
        return callContextCallback(ctx, VXTOKEN_EVENT_NEW_PASSWORD);
    case SRP_PASSWORD_ENTER_RECOVERY:
        return callContextCallback(ctx, VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD);
    case SRP_PASSWORD_NEW_RECOVERY:
        return callContextCallback(ctx, VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD);
    default:
        return 0;
    }
}

AuthFactor *authFactorsFactory(long, long type, VXTokenContext ctx)
{
    try {
        ContextHold hold(ctx);
        if (!hold)
            return nullptr;
        VXTokenContextData *d = hold.data();
        if (type == AUTH_FACTOR_PASSWORD) {
            if (!d->passwordFactor)
                d->passwordFactor = std::make_unique<SRPPassword>(srpPasswordCallback, ctx);
            return d->passwordFactor.get();
        }
        if (type != AUTH_FACTOR_TOKEN || !d->session)
            return nullptr;
        // During a replacement the host is always asked, even when the current key still answers.
        if (d->session->isTokenReplace())
            return askHostForToken(ctx, d, true);

        TokenDevice *current = d->token.load();
        if (current && current->isValid())
            return current;
        // A borrowed key that stopped answering stays referenced; its owner
        // decides about it.
        if (current && d->ownsToken.load())
            d->setCurrentToken(nullptr, false);

        // askKeyOnce starts at 1, so the first lookup in a context skips the saved default, clears
        // the flag and asks the host; later lookups try the saved default first unless
        // noDefaultToken is nonzero.
        if (d->noDefaultToken.load() == 0 && d->askKeyOnce.load() == 0) {
            if (TokenDevice *saved = openSavedDefaultToken()) {
                // The saved key belongs to the session, not the context.
                d->session->adoptToken(saved);
                return saved;
            }
        } else {
            d->askKeyOnce.store(0);
        }
        return askHostForToken(ctx, d, false);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace vxtoken
