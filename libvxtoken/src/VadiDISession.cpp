#include "VadiDISession.h"

#include <string.h>

#include <algorithm>

#include "TokenDevice.h"
#include "log.h"

namespace vxtoken {

namespace {

struct HandlerName {
    const char *name;
    long handler;
};

const HandlerName handlersByName[] = {
    {"auth", 1},
    {"uploadcode", 2},
    {"createtoken", 3},
    {"newuser", 4},
    {"newmaster", 5},
    {"copytoken", 6},
    {"normaltoken", 8},
    {"mastertoken", 7},
    {"deletecode", 9},
    {"deletetoken", 13},
    {"setpassword", 14},
    {"resetpassword", 16},
    {"changepassword", 15},
    {"upgradecode", 18},
    {"createmastertoken", 19},
    {"newkeyset", 21},
    {"setuprecovery", 22},
    {"employrecovery", 23},
    {"addkeyset", 24},
};

const char unknownHandler[] = "unknown";

} // namespace

VadiDISession::VadiDISession(FactorFactory factory, ConfirmCallback confirm, NotifyCallback notify,
                             VXTokenContext ctx)
    : factorFactory_(factory), confirmCallback_(confirm), notifyCallback_(notify), context_(ctx)
{
}

VadiDISession::~VadiDISession() = default;

const char *VadiDISession::getHandlerName(long handler)
{
    for (const HandlerName &entry : handlersByName) {
        if (entry.handler == handler)
            return entry.name;
    }
    return unknownHandler;
}

long VadiDISession::getHandlerNumber(const char *name)
{
    if (!name)
        return -1;
    for (const HandlerName &entry : handlersByName) {
        if (strcmp(entry.name, name) == 0)
            return entry.handler;
    }
    return -1;
}

bool VadiDISession::isMultiPasswordScenario() const
{
    long handler = handler_.load();
    return handler == 15 || handler == 22;
}

bool VadiDISession::tokenStateMayChange() const
{
    bool mayChange = false;
    if (!conversationRunning_.load()) {
        switch (handler_.load()) {
        case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9:
        case 13: case 18: case 19: case 21: case 23: case 24:
            mayChange = true;
            break;
        default:
            break;
        }
    }
    debug("%s: returning %s", "tokenStateMayChange", mayChange ? "true" : "false");
    return mayChange;
}

void VadiDISession::sendConfirmationNotification(bool shown)
{
    debug("%s: invoked", "sendConfirmationNotification");
    auto *key = dynamic_cast<TokenDevice *>(findFactor(1, AUTH_FACTOR_TOKEN));
    if (key && key->hasDisplay() && notifyCallback_)
        notifyCallback_(context_, shown);
}

AuthFactor *VadiDISession::findFactor(long ssid, long type) const
{
    auto found = factors_.find(AuthFactorsMapKey(ssid, type));
    return found == factors_.end() ? nullptr : found->second;
}

void VadiDISession::rememberFactor(long ssid, long type, AuthFactor *factor)
{
    factors_[AuthFactorsMapKey(ssid, type)] = factor;
}

void VadiDISession::forgetFactor(long ssid, long type)
{
    factors_.erase(AuthFactorsMapKey(ssid, type));
}

bool VadiDISession::usesFactor(const AuthFactor *factor) const
{
    return factor && std::any_of(factors_.begin(), factors_.end(),
                                 [factor](const auto &entry) { return entry.second == factor; });
}

void VadiDISession::adoptToken(TokenDevice *token)
{
    if (!token || ownsToken(token))
        return;
    adoptedTokens_.emplace_back(token);
}

bool VadiDISession::ownsToken(const TokenDevice *token) const
{
    return std::any_of(adoptedTokens_.begin(), adoptedTokens_.end(),
                       [token](const auto &owned) { return owned.get() == token; });
}

void VadiDISession::releaseAdoptedTokens()
{
    adoptedTokens_.clear();
}

AuthFactor *VadiDISession::requestFactorFromFactory(long ssid, long type)
{
    if (!factorFactory_)
        return nullptr;
    return factorFactory_(ssid, type == AUTH_FACTOR_PASSWORD ? AUTH_FACTOR_PASSWORD : AUTH_FACTOR_TOKEN, context_);
}

int VadiDISession::confirm()
{
    return confirmCallback_ ? confirmCallback_(context_) : 0;
}

} // namespace vxtoken
