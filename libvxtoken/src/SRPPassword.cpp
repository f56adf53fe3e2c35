#include "SRPPassword.h"

#include "VadiDISession.h"
#include "log.h"

namespace vxtoken {

SRPPassword::SRPPassword(SRPPasswordCallback callback, VXTokenContext ctx)
    : AuthFactor(AUTH_FACTOR_PASSWORD), callback_(callback), context_(ctx)
{
}

SRPPassword::~SRPPassword() = default;

int SRPPassword::init(VadiDISession *session, void *, unsigned long *length)
{
    session_ = session;
    if (length)
        *length = 0;
    multiPassword_ = session && session->isMultiPasswordScenario();
    return 0;
}

void SRPPassword::cleanup(VadiDISession *)
{
    destroyPassword(true);
}

int SRPPassword::handleMessage(const void *, unsigned long, void *, unsigned long *replyLength)
{
    // The access-code proof runs over SRP messages, which this build does not
    // decode yet: refuse rather than answer wrongly.
    if (replyLength)
        *replyLength = 0;
    setError(-1, "Internal error, unexpected message received");
    return -1;
}

int SRPPassword::setPassword(const char *text)
{
    return password_.assign(text, maxPasswordLength) ? 0 : -1;
}

const char *SRPPassword::requestPassword(SRPPasswordType type)
{
    if (password_.has()) {
        debug("%s: using stored password", "requestPassword");
        return password_.get();
    }
    if (!callback_) {
        setError(500, "Internal error, no access code callback function is provided");
        return nullptr;
    }
    if (callback_(type, context_) == 0) {
        if (session_ && session_->guiTimedOut())
            setError(605, "Timeout occurred while entering access code");
        else
            setError(603, "User has cancelled the operation");
        password_.clear();
        return nullptr;
    }
    if (!password_.has() && !password_.assign(""))
        return nullptr;
    return password_.get();
}

void SRPPassword::destroyPassword(bool force)
{
    if (multiPassword_ && !force)
        return;
    debug("%s: freeing memory", "destroyPassword");
    password_.clear();
}

} // namespace vxtoken
