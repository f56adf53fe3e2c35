// The session's operations: names and handlers, the connection to the front
// end, the factors, the confirmation, the user-commands session, cancel and
// the clean-up. The conversation itself is in VadiDIConversation.cpp.
#include "VadiDISession.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include <crypto++/sha.h>

#include "AsnEncoderWrapper.h"
#include "TokenDevice.h"
#include "UserConfig.h"
#include "asn1_codec.h"
#include "log.h"
#include "vexlorns.h"
#include "wire/frontend.h"

extern "C" {
#include "JavaCardMessage.h"
}

namespace vxtoken {

namespace fe = halvane::wire::frontend;

namespace {

struct HandlerName {
    const char *name;
    long handler;
};

// Lookup table for getHandlerName and getHandlerNumber, searched linearly in both directions, so a
// repeated name or number would resolve to its first entry; names are compared with strcmp, so
// matching is exact and case-sensitive.
const HandlerName handlersByName[] = {
    {"auth", fe::handler::kAuth},
    {"uploadcode", fe::handler::kUploadCode},
    {"createtoken", fe::handler::kCreateToken},
    {"newuser", fe::handler::kNewUser},
    {"newmaster", fe::handler::kNewMaster},
    {"copytoken", fe::handler::kCopyToken},
    {"normaltoken", fe::handler::kNormalToken},
    {"mastertoken", fe::handler::kMasterToken},
    {"deletecode", fe::handler::kDeleteCode},
    {"deletetoken", fe::handler::kDeleteToken},
    {"setpassword", fe::handler::kSetPassword},
    {"resetpassword", fe::handler::kResetPassword},
    {"changepassword", fe::handler::kChangePassword},
    {"upgradecode", fe::handler::kUpgradeCode},
    {"createmastertoken", fe::handler::kCreateMasterToken},
    {"newkeyset", fe::handler::kNewKeySet},
    {"setuprecovery", fe::handler::kSetupRecovery},
    {"employrecovery", fe::handler::kEmployRecovery},
    {"addkeyset", fe::handler::kAddKeySet},
};

// Returned by getHandlerName for any number not in the table; it is a static array, so the caller
// gets a pointer it must not free.
const char unknownHandler[] = "unknown";
// The one result text for every cancel path: failedWhileCancelled, a factory that returns no
// factor without a GUI timeout, a factor that reports the cancelled code, and a declined
// confirmation.
const char cancelledText[] = "User has cancelled the operation";

// Shared by the whole process, not kept per session: setConnectionTimeout on any session changes
// what every later connect applies, and 0 means connect leaves the transport's timeout as it is.
std::atomic<int> connectionTimeoutMs{0};

// The next envelope identifier: a random step on from the last one, kept
// positive and never 0 (0 would make the message a control message).
long nextIdentifier(long current)
{
    // The sum is formed in unsigned arithmetic so that it wraps instead of overflowing a signed
    // long, and masking with LONG_MAX clears the sign bit; with a 64-bit long, LONG_MAX plus a
    // rand() of 5 gives 0x8000000000000004, which masks to 4.
    unsigned long next = static_cast<unsigned long>(current) + static_cast<unsigned long>(rand());
    next &= static_cast<unsigned long>(LONG_MAX);
    return next == 0 ? 1 : static_cast<long>(next);
}

// A ticket is a credential: the log gets its length and a short digest that
// tells two tickets apart, never the text.
std::string describeTicket(const char *ticket)
{
    // A null ticket is logged as the word none; an empty ticket still goes through the digest and
    // shows a length of 0.
    if (!ticket)
        return "none";
    size_t length = strlen(ticket);
    // Only the first six digest bytes are printed: the brackets, up to 20 length digits, the fixed
    // words and 12 hex digits come to at most 53 chars, which fits the 64-byte buffer.
    unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte *>(ticket), length);
    char text[64];
    snprintf(text, sizeof text, "<%zu bytes, sha256 %02x%02x%02x%02x%02x%02x...>", length, digest[0], digest[1],
             digest[2], digest[3], digest[4], digest[5]);
    return text;
}

}  // namespace

// Marks the calling thread as running an operation of this session.
class VadiDISession::OperationScope {
public:
    // The initializers run in declaration order, so guard_ locks operationLock_ before the flag is
    // exchanged and the old value read belongs to the thread that holds the lock; the mutex is
    // recursive, so the same thread re-entering from an event callback gets wasRunning_ true
    // instead of a deadlock.
    explicit OperationScope(VadiDISession &session)
        : session_(session), guard_(session.operationLock_), wasRunning_(session.operationRunning_.exchange(true))
    {}
    // Restores the earlier value instead of clearing it, so when a nested scope ends the outer
    // operation is still marked running; this store runs before guard_ is destroyed, so it happens
    // while the lock is still held.
    ~OperationScope() { session_.operationRunning_.store(wasRunning_); }
    // An operation started from inside another one's event, on its thread.
    bool nested() const { return wasRunning_; }
    // Copies are disabled, because a copy would restore the flag a second time and hold a second
    // lock_guard on the mutex.
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    VadiDISession &session_;
    std::lock_guard<std::recursive_mutex> guard_;
    // The running flag as it was before this scope set it; it is true only when this thread
    // already holds an operation.
    bool wasRunning_;
};

// srand is process-wide, so every construction reseeds the generator for all sessions, and two
// sessions built in the same second start from the same sequence; nextIdentifier(0) yields a
// random nonnegative value, or 1 if rand returned 0.
VadiDISession::VadiDISession(FactorFactory factory, ConfirmCallback confirm, NotifyCallback notify, VXTokenContext ctx)
    : factorFactory_(factory), confirmCallback_(confirm), notifyCallback_(notify), context_(ctx)
{
    srand(static_cast<unsigned>(time(nullptr)));
    sessionId_ = nextIdentifier(0);
    transparentId_ = nextIdentifier(0);
}

// The connection is closed first, then the tokens taken through adoptToken are released; the
// session key is wiped with explicit_bzero, a write the compiler may not drop as dead before the
// storage is freed.
VadiDISession::~VadiDISession()
{
    closeConnection();
    releaseAdoptedTokens();
    if (!sessionKey_.empty())
        explicit_bzero(sessionKey_.data(), sessionKey_.size());
}

// --- Names and settings ------------------------------------------------------

const char *VadiDISession::getHandlerName(long handler)
{
    for (const HandlerName &entry : handlersByName) {
        if (entry.handler == handler)
            return entry.name;
    }
    // Any number not in the table, negative numbers included, ends here.
    return unknownHandler;
}

// Returns -1 for a null or unlisted name; exec(const char *) treats any negative value as unknown.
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

// Both the getter and the setter go to the UserConfig singleton, so the setting is shared by all
// sessions and takes effect at the next connect.
bool VadiDISession::useSsl() { return UserConfig::getInstance()->getUseSsl(); }

void VadiDISession::setSsl(bool on) { UserConfig::getInstance()->setUseSsl(on); }

// The environment variable is read again on every call, and it overrides the built-in host only
// when it is set and non-empty; an empty value falls back to kDefaultFrontEndHost.
const char *VadiDISession::frontEndHost()
{
    const char *host = getenv("VEXLOR_VADIDI");
    return host && *host ? host : kDefaultFrontEndHost;
}

// Zero and negative values both store 0, which connect takes as no timeout to apply.
void VadiDISession::setConnectionTimeout(int milliseconds)
{
    connectionTimeoutMs.store(milliseconds > 0 ? milliseconds : 0);
}

// --- State read by the context and the factors -------------------------------

bool VadiDISession::isMultiPasswordScenario() const
{
    // handler_ is atomic, so a factor may read it from its own thread while an operation runs; the
    // result is true only for the change-password and setup-recovery handlers.
    long handler = handler_.load();
    return handler == fe::handler::kChangePassword || handler == fe::handler::kSetupRecovery;
}

// The result is false while a conversation is still running; once doCleanups has cleared
// conversationRunning_, it is true only for the handler numbers listed, and every call is logged
// at debug level.
bool VadiDISession::tokenStateMayChange() const
{
    bool mayChange = false;
    if (!conversationRunning_.load()) {
        switch (handler_.load()) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 13:
        case 18:
        case 19:
        case 21:
        case 23:
        case 24:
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
    // The callback fires only when the remembered key factor is a TokenDevice with a display; with
    // no key, a factor of another type, or no callback set, nothing happens.
    auto *key = dynamic_cast<TokenDevice *>(findFactor(fe::ssid::kKey, AUTH_FACTOR_TOKEN));
    if (key && key->hasDisplay() && notifyCallback_)
        notifyCallback_(context_, shown);
}

AuthFactor *VadiDISession::findFactor(long ssid, long type) const
{
    // factorsLock_ covers only the lookup, and the pointer is handed back after the lock is
    // released.
    std::lock_guard<std::mutex> guard(factorsLock_);
    auto found = factors_.find(AuthFactorsMapKey(ssid, type));
    return found == factors_.end() ? nullptr : found->second;
}

void VadiDISession::rememberFactor(long ssid, long type, AuthFactor *factor)
{
    std::lock_guard<std::mutex> guard(factorsLock_);
    // Overwrites any factor already stored under the same ssid and type without cleaning that one
    // up.
    factors_[AuthFactorsMapKey(ssid, type)] = factor;
}

void VadiDISession::forgetFactor(long ssid, long type)
{
    std::lock_guard<std::mutex> guard(factorsLock_);
    // Erasing a key that is not present does nothing.
    factors_.erase(AuthFactorsMapKey(ssid, type));
}

bool VadiDISession::usesFactor(const AuthFactor *factor) const
{
    if (!factor)
        return false;
    std::lock_guard<std::mutex> guard(factorsLock_);
    // Both the remembered map and the transient list are searched, so a factor counts as in use
    // whichever of the two requestAuthFactor put it in.
    return std::any_of(factors_.begin(), factors_.end(),
                       [factor](const auto &entry) { return entry.second == factor; }) ||
        std::find(transientFactors_.begin(), transientFactors_.end(), factor) != transientFactors_.end();
}

void VadiDISession::adoptToken(TokenDevice *token)
{
    // Null and already adopted tokens are ignored, so adopting the same token twice does not give
    // it two owners.
    if (!token || ownsToken(token))
        return;
    adoptedTokens_.emplace_back(token);
}

bool VadiDISession::ownsToken(const TokenDevice *token) const
{
    return std::any_of(adoptedTokens_.begin(), adoptedTokens_.end(),
                       [token](const auto &owned) { return owned.get() == token; });
}

// Called at the end of doCleanups and from the destructor.
void VadiDISession::releaseAdoptedTokens() { adoptedTokens_.clear(); }

AuthFactor *VadiDISession::requestFactorFromFactory(long ssid, long type)
{
    if (!factorFactory_)
        return nullptr;
    // Any type other than password reaches the factory as a token request, so an unknown type is
    // asked for as a token; a null result is what requestAuthFactor reports as a cancel or a
    // timeout.
    return factorFactory_(ssid, type == AUTH_FACTOR_PASSWORD ? AUTH_FACTOR_PASSWORD : AUTH_FACTOR_TOKEN, context_);
}

// With no callback set the answer is 0, which confirmOperation takes as declined unless the key
// has a display of its own.
int VadiDISession::confirm() { return confirmCallback_ ? confirmCallback_(context_) : 0; }

// --- Results ----------------------------------------------------------------

void VadiDISession::setResult(long status, const char *text)
{
    // A null text is stored as an empty string with hasResultMessage_ false, so a missing message
    // can be told apart from an empty one.
    resultStatus_ = status;
    hasResultMessage_ = text != nullptr;
    resultMessage_.assign(text ? text : "");
}

void VadiDISession::setResultText(const unsigned char *bytes, size_t length)
{
    // A text for the user: it ends at a NUL byte if the front end sent one.
    const char *text = reinterpret_cast<const char *>(bytes);
    // strnlen stops at the first NUL or at length, whichever comes first, so at most length bytes
    // are read; for example "ok\0xx" with a length of 5 gives "ok".
    resultMessage_.assign(text ? text : "", text ? strnlen(text, length) : 0);
    hasResultMessage_ = true;
}

// Called after each operation and each user-data command: a cancel replaces whatever result was
// set, a success included, with the cancelled-by-host status.
bool VadiDISession::failedWhileCancelled()
{
    if (!cancelled_.load())
        return false;
    setResult(fe::status::kCancelledByHost, cancelledText);
    return true;
}

// --- Operations ---------------------------------------------------------------

int VadiDISession::exec(const char *name, const char *ticket, const void *param, size_t paramLength)
{
    // The name is looked up in the table above, and any negative number means it was not found.
    long handler = getHandlerNumber(name);
    if (handler < 0) {
        // Nothing of an earlier operation (its ticket, its session key) may
        // show up in this one's result.
        ticket_ = nullptr;
        if (!sessionKey_.empty())
            explicit_bzero(sessionKey_.data(), sessionKey_.size());
        sessionKey_.clear();
        setResult(fe::status::kUnknownOperation, "Unknown operation");
        return -1;
    }
    // Known names go on through the numeric overload, which applies the nesting check and catches
    // exceptions.
    return exec(handler, ticket, param, paramLength);
}

int VadiDISession::exec(long handler, const char *ticket, const void *param, size_t paramLength)
{
    // The operation lock is held for the whole call, including the clean-up after an exception and
    // the parameter reset, so an operation on another thread waits and endSession backs off.
    OperationScope scope(*this);
    if (scope.nested()) {
        // The running operation owns the connection and the factors.
        setResult(fe::status::kNotAcceptable, "Internal error");
        return -1;
    }
    int result;
    try {
        result = execOperation(handler, ticket, param, paramLength);
    } catch (...) {
        // Nothing thrown inside an operation may reach the library's caller:
        // it ends like any other failure.
        setResult(fe::status::kInternalError, "Unknown error");
        result = -1;
        // After an exception the conversation is in an unknown state, so every factor is cleaned
        // up and the connection is closed unless a user-commands session is still open.
        doCleanups();
    }
    // The parameter is reset after every operation, whether it returned or threw, so no later call
    // sees it.
    setParam(nullptr, 0);
    if (failedWhileCancelled())
        result = -1;
    return result;
}

int VadiDISession::execOperation(long handler, const char *ticketText, const void *param, size_t paramLength)
{
    // The ticket reaches the log only through describeTicket, never as text.
    info("Starting new operation ticket=%s, handlerType=%08lx", describeTicket(ticketText).c_str(), handler);
    // The flag is reset at the start, so a cancel issued between operations does not end the next
    // one; one issued after this point is still seen.
    cancelled_.store(false);
    clearTokenReplaceCount();
    setParam(param, paramLength);

    // A new operation ends any user-commands session left open before it; the exchange clears the
    // flag first, so doCleanups also closes that session's connection.
    if (userCommandsOpen_.exchange(false))
        doCleanups();

    setHandler(handler);
    // Every operation gets a fresh session identifier, and the transparent identifier comes from
    // the ticket when it carries one.
    sessionId_ = nextIdentifier(sessionId_);
    ticket_ = ticketText;
    if (ticket_.hasTransparentId()) {
        info("Using TID value from ticket");
        transparentId_ = static_cast<long>(ticket_.getTransparentId());
        // A TID of 0 in the ticket is replaced by a random one, because identifiers are kept
        // nonzero.
        if (transparentId_ == 0)
            transparentId_ = nextIdentifier(0);
    } else {
        transparentId_ = nextIdentifier(transparentId_);
    }
    // The previous key is wiped before clear(), which keeps the vector's storage, so its bytes do
    // not stay in that storage.
    if (!sessionKey_.empty())
        explicit_bzero(sessionKey_.data(), sessionKey_.size());
    sessionKey_.clear();

    // The default outcome: an early return below that sets nothing else reports an internal error.
    setResult(fe::status::kInternalError, "Unknown error");

    // On failure connect has already set the unavailable result, and no factor has been requested
    // yet in this operation.
    if (!connect())
        return -1;
    // A cancel that came during connect is checked before the key is requested, so the user is not
    // prompted.
    if (cancelled_.load()) {
        doCleanups();
        return -1;
    }

    // The key is remembered, so findFactor, confirmOperation and cancel can reach it later;
    // requestAuthFactor has already set the result when it returns null.
    if (!requestAuthFactor(fe::ssid::kKey, AUTH_FACTOR_TOKEN, true)) {
        doCleanups();
        error("No token device provided to session");
        return -1;
    }
    // Only the auth handler asks for a confirmation before the conversation.
    if (handler == fe::handler::kAuth && confirmOperation() != 0) {
        doCleanups();
        return -1;
    }
    // Checked again because confirmation can wait on the user, and a cancel can arrive in that
    // time.
    if (cancelled_.load()) {
        doCleanups();
        return -1;
    }

    // The conversation's return value becomes the operation's result; this path does no clean-up
    // of its own after it.
    int result = vadidiConversation();
    info("Operation completed: resultStatusCode=%ld, resultMessage=%s", resultStatus_,
         hasResultMessage_ ? resultMessage_.c_str() : "(none)");
    return result;
}

bool VadiDISession::connect()
{
    // A connection left open by an earlier user-commands session is done.
    closeConnection();

    // TLS always uses port 443 and plain HTTP always uses port 80.
    const bool tls = useSsl();
    const char *host = frontEndHost();
    vexlorns_session *session = vexlorns_init(tls ? 1 : 0);
    if (session && tls && vexlorns_testRootWarningDue())
        warning("%s", VEXLORNS_TEST_ROOT_WARNING);
    // rc starts as VEXLORNS_ENOMEM, so a failed vexlorns_init takes the failure path with no
    // connect attempt.
    int rc = VEXLORNS_ENOMEM;
    if (session) {
        rc = tls ? vexlorns_connect(session, host, "443", nullptr, nullptr)
                 : vexlorns_connect_http(session, host, "80", nullptr, nullptr);
    }
    if (rc != 0) {
        const char *why = session ? vexlorns_get_last_error(session) : nullptr;
        error("%s: %s:%s: %s", "connect", host, tls ? "443" : "80", why ? why : "no session");
        std::lock_guard<std::mutex> guard(connectionLock_);
        setResult(fe::status::kUnavailable, "Failed to connect to Vexlor network");
        vexlorns_cleanup(session);
        return false;
    }

    // A stored timeout of 0 skips the call and leaves the transport's own setting.
    if (int timeout = connectionTimeoutMs.load())
        vexlorns_set_timeout(session, timeout);
    // The duplicated descriptor refers to the same socket, so cancel can shut it down from another
    // thread without touching the vexlorns session; F_DUPFD_CLOEXEC keeps it from passing to child
    // processes across exec, and if the dup fails the value is -1 and cancel has no socket to shut
    // down.
    int watch = session->socket >= 0 ? fcntl(session->socket, F_DUPFD_CLOEXEC, 0) : -1;
    {
        // connection_ and cancelFd_ are set together under connectionLock_, the lock cancel also
        // takes, so cancel sees both of them or neither.
        std::lock_guard<std::mutex> guard(connectionLock_);
        connection_ = session;
        cancelFd_ = watch;
        // A cancel that came while connecting has had nothing to shut down.
        if (cancelled_.load() && cancelFd_ >= 0)
            shutdown(cancelFd_, SHUT_RDWR);
    }

    // Only for logging: a failure to format the session parameters does not fail the connection.
    char params[256];
    if (vexlorns_printSession(session, params, sizeof params) == 0)
        info("Connected to VadiDI TID=%08lX, sessionParams= %s", static_cast<unsigned long>(transparentId_), params);
    else
        warning("Failed to print transport session params");
    return true;
}

void VadiDISession::closeConnection()
{
    vexlorns_session *session;
    int watch;
    {
        // Both fields are detached and reset under the lock, so a cancel arriving afterwards finds
        // no connection and does not shut down a descriptor that is being closed.
        std::lock_guard<std::mutex> guard(connectionLock_);
        session = connection_;
        watch = cancelFd_;
        connection_ = nullptr;
        cancelFd_ = -1;
    }
    // Closed outside the lock: a TLS close may wait for the peer, and the
    // cancelling thread must not wait for that.
    if (session)
        vexlorns_cleanup(session);
    // The watch descriptor is a separate duplicate and must be closed on its own.
    if (watch >= 0)
        ::close(watch);
}

AuthFactor *VadiDISession::requestAuthFactor(long ssid, long type, bool remember)
{
    debug("%s: ssid=%lu, type=%lu", "requestAuthFactor", static_cast<unsigned long>(ssid),
          static_cast<unsigned long>(type));
    debug("%s: AF Map Contents", "requestAuthFactor");
    {
        // The map is dumped under the lock, so the walk cannot race with rememberFactor or
        // forgetFactor.
        std::lock_guard<std::mutex> guard(factorsLock_);
        for (const auto &entry : factors_)
            debug("%s: ssid=%lu, type=%lu, addr=%p", "requestAuthFactor", static_cast<unsigned long>(entry.first.first),
                  static_cast<unsigned long>(entry.first.second), static_cast<void *>(entry.second));
    }
    debug("%s: END", "requestAuthFactor");

    // A remembered factor is reused and initialised again; only a missing one goes to the factory.
    AuthFactor *factor = findFactor(ssid, type);
    if (!factor) {
        if (!factorFactory_) {
            setResult(fe::status::kNotAcceptable, "Internal error");
            return nullptr;
        }
        factor = requestFactorFromFactory(ssid, type);
        // Read right after the factory returns, so that a null factor can be reported as a GUI
        // timeout or as a user cancel.
        bool timedOut = guiTimedOut();
        if (!factor) {
            if (timedOut)
                setResult(fe::status::kUserTimeout, "Timeout occurred while waiting for user action");
            else
                setResult(fe::status::kCancelled, cancelledText);
            return nullptr;
        }
        // Remembered factors are found later by findFactor; transient ones are only listed so that
        // usesFactor and doCleanups see them, and they are never listed twice.
        if (remember) {
            rememberFactor(ssid, type, factor);
        } else {
            std::lock_guard<std::mutex> guard(factorsLock_);
            if (std::find(transientFactors_.begin(), transientFactors_.end(), factor) == transientFactors_.end())
                transientFactors_.push_back(factor);
        }
    }

    unsigned char buffer[kReplyCapacity];
    unsigned long length = sizeof buffer;
    int started;
    try {
        // init gets the session and the buffer, and on return length holds the size of the first
        // message to send, or 0 for none.
        started = factor->init(this, buffer, &length);
    } catch (...) {
        // An exception from init is turned into an ordinary start failure with an error text of
        // its own.
        factor->setError(-1, "Internal error, the authentication factor failed to start");
        started = -1;
    }
    if (started != 0) {
        // Its own words first: the clean-up may set an error of its own.
        int code = factor->getErrorCode();
        std::string text = factor->getError() ? factor->getError() : "";
        // Cleaned up here, once: the factor takes no further part.
        cleanupFactor(factor);
        {
            std::lock_guard<std::mutex> guard(factorsLock_);
            // Every map entry that points at the failed factor is erased, not only the one for
            // this ssid and type, so no alias of it remains.
            for (auto it = factors_.begin(); it != factors_.end();) {
                it = it->second == factor ? factors_.erase(it) : std::next(it);
            }
            transientFactors_.erase(std::remove(transientFactors_.begin(), transientFactors_.end(), factor),
                                    transientFactors_.end());
        }
        // A factor code of -1 or 0 becomes an internal error, and any other code is passed on as
        // the status together with the factor's text, or with "Unknown error" when that text is
        // empty.
        if (code == fe::status::kCancelled)
            setResult(fe::status::kCancelled, cancelledText);
        else
            setResult(code == -1 || code == 0 ? fe::status::kInternalError : code,
                      text.empty() ? "Unknown error" : text.c_str());
        return nullptr;
    }
    // A length above the buffer's size is taken as nothing to send, so the buffer is never read
    // past its end.
    if (length > sizeof buffer)
        length = 0;
    // When the send fails this returns null without setting a result here, and the factor stays
    // registered for doCleanups.
    if (length > 0 && send(ssid, type, buffer, length) != 0)
        return nullptr;
    return factor;
}

int VadiDISession::confirmOperation()
{
    AuthFactor *factor = findFactor(fe::ssid::kKey, AUTH_FACTOR_TOKEN);
    auto *key = dynamic_cast<TokenDevice *>(factor);
    // A key with a display of its own is confirmed on the key itself.
    if (factor && ((key && key->hasDisplay()) || confirm() != 0)) {
        // A confirmed operation clears guiTimeout_, so a timeout flag left from an earlier prompt
        // is not read later as this one's.
        guiTimeout_.store(false);
        return 0;
    }
    if (guiTimedOut())
        setResult(fe::status::kUserTimeout, "Timeout occurred while waiting for user confirmation");
    else
        setResult(fe::status::kCancelled, cancelledText);
    return -1;
}

void VadiDISession::cleanupFactor(AuthFactor *factor)
{
    if (!factor)
        return;
    try {
        // An exception from cleanup is logged and dropped, and the log names doCleanups even when
        // requestAuthFactor is the caller.
        factor->cleanup(this);
    } catch (...) {
        error("%s: a factor failed to clean up", "doCleanups");
    }
}

void VadiDISession::doCleanups()
{
    // The conversation is over, whatever ended it: a key that asks now may be
    // reset when the operation could have changed it.
    conversationRunning_.store(false);

    // The factors are gathered under the lock without duplicates, because one factor may sit under
    // several keys and in the transient list; each one is cleaned up once.
    std::vector<AuthFactor *> used;
    {
        std::lock_guard<std::mutex> guard(factorsLock_);
        for (const auto &entry : factors_) {
            if (entry.second && std::find(used.begin(), used.end(), entry.second) == used.end())
                used.push_back(entry.second);
        }
        for (AuthFactor *factor : transientFactors_) {
            if (factor && std::find(used.begin(), used.end(), factor) == used.end())
                used.push_back(factor);
        }
    }
    // Cleanup runs outside factorsLock_, so a factor that calls back into findFactor or
    // forgetFactor does not deadlock on the non-recursive mutex.
    for (AuthFactor *factor : used)
        cleanupFactor(factor);
    {
        // The map and the list are emptied only after every cleanup, so a factor that is cleaning
        // up can still find the others.
        std::lock_guard<std::mutex> guard(factorsLock_);
        factors_.clear();
        transientFactors_.clear();
    }

    // After these operations the key is not what it was: the context lets
    // go of it (and deletes it when it owned it).
    long handler = handler_.load();
    if (handler == fe::handler::kDeleteCode || handler == fe::handler::kDeleteToken)
        vxtoken_setParam(context_, VXTOKEN_PARAM_TOKEN, nullptr);

    // While a user-commands session is open the connection is kept for getUserData and
    // setUserData.
    if (!userCommandsOpen_.load())
        closeConnection();
    releaseAdoptedTokens();
}

// --- User data -----------------------------------------------------------------

int VadiDISession::userDataCommand(const void *message, size_t length)
{
    int result;
    try {
        // The encoded message is sent under the key's ssid with the user-commands handler, and the
        // conversation then reads the front end's answer on the same connection.
        if (send(fe::ssid::kKey, fe::handler::kUserCommands, message, length) != 0) {
            result = -1;
        } else {
            result = vadidiConversation();
        }
    } catch (...) {
        setResult(fe::status::kInternalError, "Unknown error");
        result = -1;
    }
    if (result != 0) {
        // The connection can no longer be trusted to be in step with the
        // front end: the user-commands session is over.
        userCommandsOpen_.store(false);
        doCleanups();
    }
    if (failedWhileCancelled())
        result = -1;
    return result;
}

int VadiDISession::getUserData(const char *key, size_t keyLength, void **data, size_t *dataLength)
{
    // The same nesting rule as exec: a call from inside a running operation's event is refused.
    OperationScope scope(*this);
    if (scope.nested()) {
        setResult(fe::status::kNotAcceptable, "Internal error");
        return -1;
    }
    // Allowed only while userCommandsOpen_ is set; a failed user-data command, cancel, endSession
    // and any new exec all clear it.
    if (!userCommandsOpen_.load()) {
        setResult(fe::status::kAuthenticationRequired, "Authentication required");
        return -1;
    }
    // A null key is accepted only with a length of 0.
    if (!data || !dataLength || (!key && keyLength)) {
        setResult(fe::status::kInternalError, "Internal error, no buffer for the user data record");
        return -1;
    }
    cancelled_.store(false);

    auto message = halvane::asn1::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    AsnEncoderWrapper encoder;
    if (!message) {
        setResult(fe::status::kInternalError, "Unknown error");
        return -1;
    }
    // A getUserData message carries only the key.
    message->present = JavaCardMessage_PR_getUserData;
    if (!halvane::asn1::setOctets(message->choice.getUserData, key, keyLength) ||
        encoder.encode(&asn_DEF_JavaCardMessage, message.get()) != 0) {
        setResult(fe::status::kInternalError, "Unknown error");
        return -1;
    }

    // The output pointers are parked in the session for deliverUserData to fill, and cleared right
    // after the command, so a delivery that comes later finds no target.
    userDataOut_ = data;
    userDataLengthOut_ = dataLength;
    userDataDelivered_ = false;
    userDataAllocated_ = false;
    // On entry *data is either null, which asks deliverUserData to allocate, or the caller's
    // buffer of *dataLength bytes.
    int result = userDataCommand(encoder.getEncodedData(), encoder.getEncodedSize());
    bool delivered = userDataDelivered_;
    bool allocated = userDataAllocated_;
    userDataOut_ = nullptr;
    userDataLengthOut_ = nullptr;
    userDataDelivered_ = false;
    userDataAllocated_ = false;

    if (!delivered) {
        // Whatever the outcome, the caller's buffer holds no record.
        *dataLength = 0;
        if (result == 0 && resultStatus_ == fe::status::kOk) {
            // An acknowledgement where a record was due.
            setResult(fe::status::kInternalError, "Internal error, unexpected message received");
            return -1;
        }
    }
    if (result != 0) {
        // A failed read hands nothing over (a cancel may come after the
        // record arrived).
        if (allocated) {
            // Only memory this call allocated is freed; a buffer the caller passed in is left to
            // the caller.
            free(*data);
            *data = nullptr;
        }
        *dataLength = 0;
    }
    return result;
}

int VadiDISession::setUserData(const char *key, size_t keyLength, const void *data, size_t dataLength)
{
    OperationScope scope(*this);
    if (scope.nested()) {
        setResult(fe::status::kNotAcceptable, "Internal error");
        return -1;
    }
    if (!userCommandsOpen_.load()) {
        setResult(fe::status::kAuthenticationRequired, "Authentication required");
        return -1;
    }
    // Null pointers are accepted only with a zero length, so a null key with a length of 0 sends
    // an empty key.
    if ((!key && keyLength) || (!data && dataLength)) {
        setResult(fe::status::kInternalError, "Internal error, no user data record to store");
        return -1;
    }
    cancelled_.store(false);

    auto message = halvane::asn1::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    AsnEncoderWrapper encoder;
    if (!message) {
        setResult(fe::status::kInternalError, "Unknown error");
        return -1;
    }
    message->present = JavaCardMessage_PR_setUserData;
    // The && chain stops at the first step that fails, so encode runs only after both fields have
    // been set.
    bool encoded = halvane::asn1::setOctets(message->choice.setUserData.key, key, keyLength) &&
        halvane::asn1::setOctets(message->choice.setUserData.data, data, dataLength) &&
        encoder.encode(&asn_DEF_JavaCardMessage, message.get()) == 0;
    // The record may be confidential: its copy is wiped before it is freed.
    OCTET_STRING_t &copy = message->choice.setUserData.data;
    if (copy.buf && copy.size > 0)
        explicit_bzero(copy.buf, static_cast<size_t>(copy.size));
    if (!encoded) {
        setResult(fe::status::kInternalError, "Unknown error");
        return -1;
    }
    // The outcome is whatever userDataCommand reports, cancel included.
    return userDataCommand(encoder.getEncodedData(), encoder.getEncodedSize());
}

void VadiDISession::deliverUserData(const unsigned char *bytes, size_t length)
{
    if (!userDataOut_ || !userDataLengthOut_)
        return;  // no getUserData is waiting for it
    // Marked as delivered even for an empty record or for a failure below, so getUserData does not
    // also report that a record was missing.
    userDataDelivered_ = true;
    // An empty record reports a length of 0 and leaves *data as it was.
    if (length == 0) {
        *userDataLengthOut_ = 0;
        return;
    }
    // A null *data asks for a new buffer, which belongs to the caller on success; getUserData
    // frees it again if the command fails.
    if (!*userDataOut_) {
        void *copy = malloc(length);
        if (!copy) {
            *userDataLengthOut_ = 0;
            setResult(fe::status::kInternalError, "Internal error, cannot allocate memory for the user data record");
            return;
        }
        memcpy(copy, bytes, length);
        *userDataOut_ = copy;
        userDataAllocated_ = true;
        *userDataLengthOut_ = length;
        return;
    }
    // The caller's buffer is used when it is big enough: a 16-byte buffer holding a 10-byte record
    // reports 10, while a 4-byte buffer takes the error path below.
    if (*userDataLengthOut_ >= length) {
        memcpy(*userDataOut_, bytes, length);
        *userDataLengthOut_ = length;
        return;
    }
    // Too small: reporting an empty record here would let a caller take it
    // for the stored content (and overwrite the real one later).
    *userDataLengthOut_ = 0;
    setResult(fe::status::kInternalError, "Internal error, the user data record does not fit in the buffer");
}

// --- End and cancel -------------------------------------------------------------

void VadiDISession::endSession()
{
    // try_to_lock means endSession never blocks behind a running operation.
    std::unique_lock<std::recursive_mutex> operation(operationLock_, std::try_to_lock);
    if (!operation.owns_lock() || operationRunning_.load()) {
        // An operation is using the connection right now (on another thread,
        // or this one from inside an event): it must not be written to or
        // closed under it. With the session marked closed, the operation's
        // clean-up closes the connection.
        userCommandsOpen_.store(false);
        return;
    }
    // Only the first call after a user-commands session opened goes on; the exchange makes any
    // second call return at once.
    if (!userCommandsOpen_.exchange(false))
        return;
    vexlorns_session *session;
    {
        std::lock_guard<std::mutex> guard(connectionLock_);
        session = connection_;
    }
    // The closing OK report goes out with the current handler and a session status, only over a
    // connection that is still live, and the result of the send is not checked.
    if (session && vexlorns_connected(session)) {
        long ok = fe::sessionStatus::kOk;
        sendMessage(fe::ssid::kKey, handler_.load(), "OK", 2, &ok, false);
    }
    // The front end reads nothing after the report; nothing else will use
    // this connection.
    closeConnection();
}

void VadiDISession::cancel()
{
    {
        // The key is cancelled while factorsLock_ is held, so it cannot be removed from the map
        // during the call, and any exception from it is dropped so that cancel itself does not
        // throw.
        std::lock_guard<std::mutex> guard(factorsLock_);
        auto found = factors_.find(AuthFactorsMapKey(fe::ssid::kKey, AUTH_FACTOR_TOKEN));
        if (found != factors_.end()) {
            if (auto *key = dynamic_cast<TokenDevice *>(found->second)) {
                try {
                    key->cancel();
                } catch (...) {}
            }
        }
    }
    // Set after the key has been told, and read by the operation at its checkpoints and by
    // failedWhileCancelled.
    cancelled_.store(true);
    std::lock_guard<std::mutex> guard(connectionLock_);
    // Any open user-commands session ends as well, under the same lock connect uses to publish the
    // connection.
    userCommandsOpen_.store(false);
    // Shutting the socket down wakes the operation's receive; the
    // operation's thread closes the connection and releases its TLS state.
    if (connection_ && cancelFd_ >= 0)
        shutdown(cancelFd_, SHUT_RDWR);
}

}  // namespace vxtoken
