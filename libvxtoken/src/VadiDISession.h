// The front-end session of a context: runs one operation at a time with the
// VadiDI front end. It connects, obtains the key (and, when the front end
// asks for it, the access-code factor) through the context's factory, asks
// for the confirmation of an "auth", and runs the conversation: each message
// of the front end goes to the factor it belongs to or is handled here
// (session key, key replacement, recovery key, user data), and the final
// message gives the status and text of the operation. A user-commands session
// keeps its connection open between calls for the user-data records.
//
// Everything but cancel() and endSession() runs on the operation's thread
// under the context mutex. cancel() comes from another thread: it shuts the
// connection's socket down so that a receive in progress returns, and leaves
// closing the connection to the operation's thread.
#ifndef VXTOKEN_SRC_VADIDISESSION_H
#define VXTOKEN_SRC_VADIDISESSION_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AuthFactor.h"
#include "EObject.h"
#include "Ticket.h"
#include "vxtoken/context.h"

struct vexlorns_session;
struct JavaCardMessage;
struct RecoveryData;

namespace vxtoken {

class TokenDevice;

using AuthFactorsMapKey = std::pair<long, long>;  // (ssid, type)

// The front end's host when VEXLOR_VADIDI does not name another: the maker's
// front-end service.
inline constexpr char kDefaultFrontEndHost[] = "vadidi.vexlor.com";

class VadiDISession : public EObject {
public:
    using FactorFactory = AuthFactor *(*)(long ssid, long type, VXTokenContext ctx);
    using ConfirmCallback = int (*)(VXTokenContext ctx);
    using NotifyCallback = void (*)(VXTokenContext ctx, bool shown);

    // The context is a plain copy: the context owns the session.
    VadiDISession(FactorFactory factory, ConfirmCallback confirm, NotifyCallback notify, VXTokenContext ctx);
    ~VadiDISession() override;

    // --- Operations ---------------------------------------------------------

    // The named operation; 501 "Unknown operation" and -1 for NULL or a name
    // not listed (nothing else happens then).
    int exec(const char *name, const char *ticket, const void *param, size_t paramLength);
    // The operation of the handler: 0, or -1 on failure. The outcome is in
    // getResultStatus() and getResultMessage().
    int exec(long handler, const char *ticket, const void *param, size_t paramLength);
    // A user-data record on the open user-commands session. getUserData
    // delivers into the caller's buffer: *data NULL gets a new malloc'd
    // buffer, else *dataLength is its capacity. 0, or -1 on failure.
    int getUserData(const char *key, size_t keyLength, void **data, size_t *dataLength);
    int setUserData(const char *key, size_t keyLength, const void *data, size_t dataLength);
    // From another thread: the running operation ends with 590 soon.
    void cancel();
    // Closes the open user-commands session (sends the closing report when
    // the connection is still up).
    void endSession();

    long getResultStatus() const { return resultStatus_; }
    // NULL when the operation has no text.
    const char *getResultMessage() const { return hasResultMessage_ ? resultMessage_.c_str() : nullptr; }
    bool isUserCommandsOpen() const { return userCommandsOpen_.load(); }
    // The session key of the last operation (NULL when none).
    const unsigned char *getSessionKey() const { return sessionKey_.empty() ? nullptr : sessionKey_.data(); }
    size_t getSessionKeySize() const { return sessionKey_.size(); }

    // The "useSsl" setting: TLS to port 443 unless it says exactly "no".
    static bool useSsl();
    static void setSsl(bool on);
    // VEXLOR_VADIDI when set and not empty, else the built-in host.
    static const char *frontEndHost();
    // Milliseconds an open connection waits for each send and receive; 0
    // keeps the network layer's default. For tests that need a short wait.
    static void setConnectionTimeout(int milliseconds);

    // --- State the context, its parameters and the factors read -------------

    // Operation names and their handler numbers.
    static const char *getHandlerName(long handler);  // "unknown" for one without a name
    static long getHandlerNumber(const char *name);   // -1 for NULL or an unlisted name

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
    class OperationScope;

    // Size of the buffers for a factor's first message and its replies.
    static constexpr unsigned long kReplyCapacity = 1024;

    int execOperation(long handler, const char *ticket, const void *param, size_t paramLength);
    int userDataCommand(const void *message, size_t length);
    void setResult(long status, const char *text);
    void setResultText(const unsigned char *bytes, size_t length);
    bool connect();
    void closeConnection();
    AuthFactor *requestAuthFactor(long ssid, long type, bool remember);
    int confirmOperation();
    int vadidiConversation();
    int receiveSessionMessage(const void *message);
    int dispatchMessage(long ssid, long handlerType, const unsigned char *payload, size_t length);
    int handleSessionKey(long ssid, const unsigned char *payload, size_t length);
    int handleFactorMessage(long ssid, long handlerType, const unsigned char *payload, size_t length);
    int replaceToken();
    int handleRecovery(long handlerType, const RecoveryData &request);
    void deliverUserData(const unsigned char *bytes, size_t length);
    // Sends one SessionMessage; a status makes it a closing report. The
    // network layer's code (0 on success); setResult on failure when asked.
    int sendMessage(long ssid, long type, const void *data, size_t length, const long *status, bool reportFailure);
    int send(long ssid, long type, const void *data, size_t length);
    void doCleanups();
    void cleanupFactor(AuthFactor *factor);
    bool failedWhileCancelled();

    FactorFactory factorFactory_;
    ConfirmCallback confirmCallback_;
    NotifyCallback notifyCallback_;
    // Guards factors_ against the cancelling thread.
    mutable std::mutex factorsLock_;
    std::map<AuthFactorsMapKey, AuthFactor *> factors_;
    // Factors started for one request without a place in factors_ (the
    // access-code factor of a recovery request); cleaned up with the others.
    std::vector<AuthFactor *> transientFactors_;
    std::vector<std::unique_ptr<TokenDevice>> adoptedTokens_;
    std::atomic<long> handler_{0};
    VXTokenContext context_;
    Ticket ticket_;
    std::vector<unsigned char> sessionKey_;
    std::string resultMessage_;
    bool hasResultMessage_ = false;
    long resultStatus_ = 0;
    std::atomic<bool> userCommandsOpen_{false};
    void **userDataOut_ = nullptr;
    size_t *userDataLengthOut_ = nullptr;
    bool userDataDelivered_ = false;
    bool userDataAllocated_ = false;
    const void *param_ = nullptr;
    size_t paramLength_ = 0;
    // Guards connection_ and cancelFd_ against the cancelling thread.
    std::mutex connectionLock_;
    vexlorns_session *connection_ = nullptr;
    // A second descriptor of the connection's socket: the cancelling thread
    // shuts the socket down through it, which wakes a receive in progress
    // without touching the TLS state the operation's thread is using.
    int cancelFd_ = -1;
    long sessionId_;
    long transparentId_;
    std::atomic<bool> conversationRunning_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<int> replaceCount_{0};
    std::atomic<bool> guiTimeout_{false};
    // Held by the thread that runs an operation; endSession uses it to tell
    // whether it may touch the connection.
    std::recursive_mutex operationLock_;
    std::atomic<bool> operationRunning_{false};
};

}  // namespace vxtoken

#endif
