// The single core of the storage application: the bridge to the storage
// library, the object table and tree, the serial communication queue on
// which every storage call runs, the operation semaphore, copies of the
// settings the operations consult, and the authentication state.
#ifndef TARVO_CORE_H
#define TARVO_CORE_H

#include "TarvoCoreObject.h"
#include "TarvoCoreOperationStatus.h"

#include "platform/dispatch.h"
#include "platform/secret_text.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

class TarvoLib;

// One request or reply of the library with its times.
struct TarvoCoreTimeStamp {
    std::string logstring;
    double timeStamp1 = 0;
    double timeStamp2 = 0;
};

// A pending name's data: "source", "target", "operation", "id".
using TarvoOperationDictionary = std::map<std::string, std::string>;

// authStatus before any authentication and after a clean-up; otherwise it
// holds the storage library's result of the last attempt.
inline constexpr int32_t kTarvoAuthNotTried = -1;

class TarvoCore {
public:
    static TarvoCore &sharedInstance();

    // ---- library session ----
    void inittarvo();
    void cleanup();
    bool tokenStatus();
    bool tokenStatus(int32_t code);
    bool connect();
    bool isConnected();
    void clearTimeStampsArray();
    // Runs before the library is started or ended, on the calling thread:
    // the process runner rejects its running processes there, so that the
    // start or end that follows on the communication queue overlaps no
    // storage call.
    void setBeforeLibraryStartOrEnd(std::function<void()> hook);

    // ---- keys and table ----
    TarvoObjectKey nextObjectID();
    uint32_t historyID() const;
    void nextHistoryID();
    std::optional<TarvoObjectKey> rootKey() const;
    std::optional<std::vector<TarvoObjectKey>> allSubKeysForKey(std::optional<TarvoObjectKey> key) const;
    void removeObjectWithKey(std::optional<TarvoObjectKey> key);
    void removeAllObjects();
    // The table entry of a key (absent or 0: the root's); none without a table.
    TarvoHashObject *objectForKey(std::optional<TarvoObjectKey> key);
    // Makes the empty table (immediately before the root node is made).
    void createObjectTable();
    bool hasObjectTable() const { return tarvoObjects_.has_value(); }
    // Records an entry for an object made while the table exists.
    void recordObject(const std::shared_ptr<TarvoCoreObject> &object, std::optional<TarvoIndexPath> indexPath = {});
    // Room for more entries, so a large listing grows the table once.
    void reserveObjects(size_t more);
    size_t objectCount() const { return tarvoObjects_ ? tarvoObjects_->size() : 0; }

    // ---- tree ----
    TarvoTreeNodePtr tarvoRoot() const { return tarvoRoot_; }
    void setTarvoRoot(TarvoTreeNodePtr root) { tarvoRoot_ = std::move(root); }
    TarvoTreeNodePtr rightRoot() const { return rightRoot_; }
    void setRightRoot(TarvoTreeNodePtr node) { rightRoot_ = std::move(node); }
    std::optional<TarvoObjectKey> lastNonTrashRootKey() const { return lastNonTrashRootKey_; }
    void setLastNonTrashRootKey(std::optional<TarvoObjectKey> key) { lastNonTrashRootKey_ = key; }
    // "/" for the root, else "/" + the names from the vault down.
    std::string storagePathOfNode(const TarvoTreeNodePtr &node);
    // The node at a storage path, as TarvoTreeNode::objectForPath finds it.
    TarvoTreeNodePtr objectForPath(const std::string &path);

    // ---- current vault ----
    std::optional<std::string> currentVaultName();
    TarvoTreeNodePtr currentVaultNode();
    TarvoTreeNodePtr currentVaultTrashNode();

    // Writes the whole table to the log.
    void dump();

    // ---- pending names ----
    static std::optional<std::string> mimicOperation(const std::optional<TarvoOperationDictionary> &dictionary);
    static std::optional<TarvoOperationDictionary> unmimicOperation(const std::optional<std::string> &path);
    static std::string mimicInternalSourcePath(const std::string &folder);
    static std::string mimicExternalSourcePath(const std::string &folder);
    static void addSourceComponents_toDictionary_targetName_operationID(std::vector<std::string> components,
                                                                        TarvoOperationDictionary &dictionary,
                                                                        const std::string &targetName);

    // ---- result texts ----
    static std::optional<std::string> tarvoErrorText(int32_t code);

    // ---- fields ----
    TarvoLib *tarvoLib() const { return tarvoLib_.get(); }
    const halvane::dispatch::QueuePtr &tarvoCommunicationQueue() const { return tarvoCommunicationQueue_; }
    const halvane::dispatch::SemaphorePtr &semaphore() const { return semaphore_; }

    // The access code typed by the user, kept in a wiped buffer only as long
    // as the session may need it again.
    void setPassword(const char *code);
    void clearPassword();
    bool hasPassword() const;
    // Calls use with the code (nullptr when there is none) under the lock.
    void withPassword(const std::function<void(const char *code)> &use) const;

    std::optional<std::string> trashFolderName() const { return trashFolderName_; }
    bool logPassword() const { return logPassword_; }
    int32_t authStatus() const { return authStatus_; }
    void setAuthStatus(int32_t status) { authStatus_ = status; }
    bool connected() const { return connected_; }
    uint32_t libtarvo_blockSize() const { return libtarvo_blockSize_; }
    void setLibtarvo_blockSize(uint32_t size) { libtarvo_blockSize_ = size; }
    uint32_t sizeIOBuffer() const { return sizeIOBuffer_; }
    int32_t libtarvo_logLevel() const { return libtarvo_logLevel_; }
    void setLibtarvo_logLevel(int32_t level) { libtarvo_logLevel_ = level; }
    std::optional<std::vector<TarvoCoreTimeStamp>> libtarvo_timeStamps() const;
    TarvoCoreTimeRate &lastSendRate() { return lastSendRate_; }
    TarvoCoreTimeRate &lastRecvRate() { return lastRecvRate_; }
    std::optional<std::string> illegalFilenameCharacters() const { return illegalFilenameCharacters_; }
    bool trimFilename() const { return trimFilename_; }
    bool confirmDelete() const { return confirmDelete_; }
    void setConfirmDelete(bool confirm) { confirmDelete_ = confirm; }
    bool showUploadDownloadIcons() const { return showUploadDownloadIcons_; }
    bool timeActionLog() const { return timeActionLog_; }
    std::vector<TarvoObjectKey> &draggedNodes() { return draggedNodes_; }
    std::optional<std::vector<TarvoObjectKey>> selectedKeys() const { return selectedKeys_; }
    void setSelectedKeys(std::optional<std::vector<TarvoObjectKey>> keys) { selectedKeys_ = std::move(keys); }
    std::optional<TarvoObjectKey> eVaultHistoryKey() const { return eVaultHistoryKey_; }
    void setEVaultHistoryKey(std::optional<TarvoObjectKey> key) { eVaultHistoryKey_ = key; }

    ~TarvoCore();

private:
    TarvoCore();
    // Runs block on the communication queue and waits, or in place when the
    // calling thread already runs it.
    void onCommunicationQueue(const std::function<void()> &block);

    // Owners: the bridge is called only on the communication queue; the
    // counters below are taken by steps on any queue (atomic).
    std::unique_ptr<TarvoLib> tarvoLib_;
    std::atomic<uint32_t> tarvoCurrentObjectID_{0};
    std::atomic<uint32_t> tarvoCurrentHistoryID_{0};
    // The main thread owns the tree, the object table, the pane root, the
    // dragged and selected keys: a process step on the communication queue
    // reaches them only through a block it queues to the main queue.
    TarvoTreeNodePtr tarvoRoot_;
    TarvoTreeNodePtr rightRoot_;
    std::optional<TarvoObjectKey> lastNonTrashRootKey_;
    // Looked up for every node touched: hashed, not ordered. Entries stay put
    // while others are added, so a looked-up entry may be held meanwhile.
    std::optional<std::unordered_map<TarvoObjectKey, TarvoHashObject>> tarvoObjects_;
    std::vector<TarvoObjectKey> draggedNodes_;
    std::optional<std::vector<TarvoObjectKey>> selectedKeys_;
    halvane::dispatch::SemaphorePtr semaphore_;
    std::optional<TarvoObjectKey> eVaultHistoryKey_;
    halvane::dispatch::QueuePtr tarvoCommunicationQueue_;
    // Read and written from any queue: under their mutexes or atomic; the
    // trash name and the buffer size are set once, when the core is made.
    mutable std::mutex passwordMutex_;
    halvane::SecretText password_;
    std::optional<std::string> trashFolderName_;
    std::atomic<bool> logPassword_{false};
    std::atomic<int32_t> authStatus_{kTarvoAuthNotTried};
    std::atomic<bool> connected_{false};
    std::atomic<uint32_t> libtarvo_blockSize_{0};
    uint32_t sizeIOBuffer_ = 0;
    std::atomic<int32_t> libtarvo_logLevel_{0};
    mutable std::mutex timeStampsMutex_;
    std::optional<std::vector<TarvoCoreTimeStamp>> libtarvo_timeStamps_;
    // Counted by steps on any queue, read by the footer: each rate has its
    // own lock.
    TarvoCoreTimeRate lastSendRate_;
    TarvoCoreTimeRate lastRecvRate_;
    // The main thread (the settings).
    std::optional<std::string> illegalFilenameCharacters_;
    bool trimFilename_ = true;
    bool confirmDelete_ = false;
    bool showUploadDownloadIcons_ = false;
    bool timeActionLog_ = false;
    std::function<void()> beforeLibraryStartOrEnd_;
};

// The transfer block size from the setting in KiB: 16384 to 1048576 bytes.
uint32_t TarvoClampIOBuffer(int32_t kilobytes);

#endif
