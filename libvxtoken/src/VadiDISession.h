// The front-end session of a context: the state of the current operation that
// the context, its parameters and the factors read (operation, ticket, key
// replacements, the host's time-out answer), the factors in use, and the
// factory and callbacks through which the session reaches its context.
#ifndef VXTOKEN_SRC_VADIDISESSION_H
#define VXTOKEN_SRC_VADIDISESSION_H

#include <stddef.h>

#include <atomic>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "AuthFactor.h"
#include "EObject.h"
#include "Ticket.h"
#include "vxtoken/context.h"

namespace vxtoken {

class TokenDevice;

using AuthFactorsMapKey = std::pair<long, long>; // (ssid, type)

class VadiDISession : public EObject {
public:
    using FactorFactory = AuthFactor *(*)(long ssid, long type, VXTokenContext ctx);
    using ConfirmCallback = int (*)(VXTokenContext ctx);
    using NotifyCallback = void (*)(VXTokenContext ctx, bool shown);

    // The context is a plain copy: the context owns the session.
    VadiDISession(FactorFactory factory, ConfirmCallback confirm, NotifyCallback notify, VXTokenContext ctx);
    ~VadiDISession() override;

    // Operation names and their handler numbers.
    static const char *getHandlerName(long handler); // "unknown" for one without a name
    static long getHandlerNumber(const char *name);  // -1 for NULL or an unlisted name

    long getHandler() const { return handler_.load(); }
    void setHandler(long handler) { handler_.store(handler); }
    const Ticket &getTicket() const { return ticket_; }
    void setTicket(const char *text) { ticket_ = text; }
    // The operation's parameter blob (borrowed from the caller for the
    // operation's duration); NULL and 0 for operations without one.
    const void *getParam() const { return param_; }
    size_t getParamLength() const { return paramLength_; }
    void setParam(const void *param, size_t length)
    {
        param_ = param;
        paramLength_ = param ? length : 0;
    }

    bool isTokenReplace() const { return replaceCount_.load() > 0; }
    int getTokenReplaceCount() const { return replaceCount_.load(); }
    void addTokenReplace() { replaceCount_.fetch_add(1); }
    void clearTokenReplaceCount() { replaceCount_.store(0); }

    // The host answered the last event with -1. Reading clears the flag.
    bool guiTimedOut() { return guiTimeout_.exchange(false); }
    void setGuiTimeout(bool timedOut) { guiTimeout_.store(timedOut); }
    // The access code serves twice in one operation (change code, set up recovery).
    bool isMultiPasswordScenario() const;
    // A PC/SC key is reset after operations that may change the key's state.
    bool tokenStateMayChange() const;
    bool isConversationRunning() const { return conversationRunning_.load(); }
    void setConversationRunning(bool running) { conversationRunning_.store(running); }

    // Raises the confirmation notice when the session's key has a display.
    void sendConfirmationNotification(bool shown);

    // Factors in use in this operation (not owned).
    AuthFactor *findFactor(long ssid, long type) const;
    void rememberFactor(long ssid, long type, AuthFactor *factor);
    void forgetFactor(long ssid, long type);
    bool usesFactor(const AuthFactor *factor) const;

    // Key objects that serve the session while nobody else owns them (the
    // saved default key, a replacement key, a key the context dropped while
    // the session still used it). The session deletes them when its factors
    // are cleaned up, and at its end.
    void adoptToken(TokenDevice *token);
    bool ownsToken(const TokenDevice *token) const;
    void releaseAdoptedTokens();

    AuthFactor *requestFactorFromFactory(long ssid, long type);
    int confirm();
    VXTokenContext getContext() const { return context_; }

private:
    FactorFactory factorFactory_;
    ConfirmCallback confirmCallback_;
    NotifyCallback notifyCallback_;
    std::map<AuthFactorsMapKey, AuthFactor *> factors_;
    std::vector<std::unique_ptr<TokenDevice>> adoptedTokens_;
    std::atomic<long> handler_{0};
    VXTokenContext context_;
    Ticket ticket_;
    const void *param_ = nullptr;
    size_t paramLength_ = 0;
    std::atomic<bool> conversationRunning_{false};
    std::atomic<int> replaceCount_{0};
    std::atomic<bool> guiTimeout_{false};
};

} // namespace vxtoken

#endif
