// The block behind a VXTokenContext and the internal context functions.
#ifndef VXTOKEN_SRC_CONTEXTDATA_H
#define VXTOKEN_SRC_CONTEXTDATA_H

#include <stdint.h>

#include <atomic>
#include <memory>

#include "RecursiveMutex.h"
#include "platform/secret_text.h"
#include "vxtoken/context.h"
#include "vxtoken/tokeninfo.h"

namespace vxtoken {
class SRPPassword;
class TokenDevice;
class VadiDISession;
}  // namespace vxtoken

// Fields read by vxtoken_getParam without the mutex (a host's dialog thread
// reads them while the operation's thread waits in the callback) are atomic.
struct VXTokenContextData {
    VXTokenContextData();
    ~VXTokenContextData();

    VXTokenContextData(const VXTokenContextData &) = delete;
    VXTokenContextData &operator=(const VXTokenContextData &) = delete;

    std::atomic<int32_t> noDefaultToken{0};
    std::atomic<int32_t> askKeyOnce{1};
    std::atomic<int32_t> autoConfirm{1};
    std::atomic<int32_t> keyChosenByEvent{0};
    // One owner per key object: when ownsToken is set the context deletes
    // `token`; otherwise a handle or a host owns it.
    std::atomic<int32_t> ownsToken{0};
    std::atomic<vxtoken::TokenDevice *> token{nullptr};
    std::unique_ptr<vxtoken::VadiDISession> session;
    std::unique_ptr<vxtoken::SRPPassword> passwordFactor;
    halvane::SecretText storedPassword;
    std::atomic<int32_t> currentEvent{0};
    std::atomic<int32_t> firstKeyType{0};
    std::atomic<int32_t> secondKeyType{0};
    std::atomic<const char *> insertDialogText{nullptr};
    std::atomic<const char *> replaceDialogText{nullptr};
    std::atomic<const char *> replaceDialogText2{nullptr};
    std::atomic<VXTokenContextCallback> callback{nullptr};
    std::atomic<void *> userData{nullptr};
    vxtoken::RecursiveMutex lock;
    std::atomic<int32_t> notifyConfirmation{1};
    std::atomic<int32_t> showErrors{0};
    std::atomic<int32_t> htmlDiagnostics{0};
    std::atomic<const void *> failedResult{nullptr};

    // Makes key the current key (owned or borrowed); the previous key is
    // disposed of when the context owned it and it is another object.
    void setCurrentToken(vxtoken::TokenDevice *key, bool owned);
    // Stops referencing the current key; the caller takes over whatever the
    // context owned (*owned tells). Returns the key.
    vxtoken::TokenDevice *detachToken(bool *owned);
    // Deletes a key the context owned, unless the session still works with
    // it: then the session takes it over and deletes it after its operation.
    void disposeToken(vxtoken::TokenDevice *key);

    // The text of parameter 9 for the event being raised (malloc'd), or NULL.
    char *getOperationDescription() const;
};

namespace vxtoken {

// Validates a context and holds a temporary reference while in scope, so the
// block cannot be destroyed under a running call.
class ContextHold {
public:
    explicit ContextHold(const VXTokenContext &ctx);
    ~ContextHold();

    ContextHold(const ContextHold &) = delete;
    ContextHold &operator=(const ContextHold &) = delete;

    explicit operator bool() const { return held_; }
    VXTokenContextData *data() const { return held_ ? ctx_.data : nullptr; }

private:
    VXTokenContext ctx_;
    bool held_;
};

// Takes one more reference when the context is live; false otherwise.
bool acquireContextReference(const VXTokenContext &ctx);
// Drops one reference (the marker is not checked); the last one destroys the block.
void releaseContextReference(const VXTokenContext &ctx);

// Makes a handle's key the current key, borrowed; NULL clears the current
// key. -1 only without context data.
int setTokenHandle(VXTokenContextData *data, const _TokenHandle *handle);
// Drops the current key, then makes the key for the info the current, owned
// key. 0, or -1 for NULL info or a key that cannot be made.
int setTokenInfo(VXTokenContextData *data, const TokenInfo *info);

// Key type numbers by name ("tessivo" 1 ... "blank2ndservice" 6); 0 for NULL
// or an unknown name.
int keyTypeNumber(const char *name);

}  // namespace vxtoken

#endif
