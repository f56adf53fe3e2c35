/*
 * Runs the single process-wide core: one lazily made instance, the storage library started and
 * ended only through the serial communication queue, and the object table, the tree and the
 * settings copies reset together by cleanup. inittarvo first calls cleanup, then the caller's
 * hook, then queues the library start. Table lookups read an absent key or key 0 as the root's
 * key. The access code is read and written only under its mutex.
 */
#include "TarvoCore.h"

#include "TarvoConfig.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoLib.h"
#include "TarvoLog.h"
#include "TarvoStoragePath.h"
#include "tarvo.h"

#include <algorithm>

namespace dispatch = halvane::dispatch;

TarvoDate TarvoDateFromSeconds(int64_t secondsSince1970) { return TarvoDate(std::chrono::seconds(secondsSince1970)); }

// For example 2.9 s gives 2, and -2.9 s gives -2.
int64_t TarvoSecondsFromDate(TarvoDate date)
{
    // Fractions are cut toward zero.
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// True when other's indexes are a prefix of this path's. An equal path counts, so [0,2] descends
// from [0,2] and from [0]. An empty other matches every path.
bool TarvoIndexPath::isDescendantOfIndexPath(const TarvoIndexPath &other) const
{
    const auto own = indexes(), prefix = other.indexes();
    if (prefix.size() > own.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), own.begin());
}

// Path [0,2,1] gives "0.2.1" here and "[0,2,1]" from text(). An empty path gives "" and "[]".
std::string TarvoIndexPath::indexPathString() const
{
    std::string out;
    const auto own = indexes();
    for (size_t i = 0; i < own.size(); ++i) {
        if (i)
            out += ".";
        out += std::to_string(own[i]);
    }
    return out;
}

std::string TarvoIndexPath::text() const
{
    std::string out = "[";
    const auto own = indexes();
    for (size_t i = 0; i < own.size(); ++i) {
        if (i)
            out += ",";
        out += std::to_string(own[i]);
    }
    return out + "]";
}

// The name index, when built, maps the name to the newest child, so a second child with the same
// name replaces the first there. A child without a core object is never indexed.
void TarvoTreeNode::addChild(const std::shared_ptr<TarvoTreeNode> &child)
{
    child->parent_ = weak_from_this();
    // Waits behind the sorted children until the next renumbering.
    children_.push_back(child);
    if (byName_)
        if (const auto object = child->coreObject())
            byName_->nodes.insert_or_assign(object->name(), child);
}

// Unlinking parents makes a removed child's indexPath() stop climbing into this node. The name
// index and the sorted cache go with the children.
void TarvoTreeNode::removeAllChildren()
{
    for (auto &c : children_)
        c->parent_.reset();
    children_.clear();
    byName_.reset();
    sorted_.reset();
}

// Climbs to the root, finding each node's slot in its parent's children by pointer, then reverses.
// For root→A (slot 1)→B (slot 0), B collects [0,1] and returns [1,0]. The root gives an empty
// path.
TarvoIndexPath TarvoTreeNode::indexPath() const
{
    std::vector<uint32_t> indexes;
    const TarvoTreeNode *node = this;
    for (auto parent = node->parent_.lock(); parent; parent = parent->parent_.lock()) {
        const auto &siblings = parent->children_;
        for (size_t i = 0; i < siblings.size(); ++i) {
            if (siblings[i].get() == node) {
                indexes.push_back(static_cast<uint32_t>(i));
                break;
            }
        }
        node = parent.get();
    }
    std::reverse(indexes.begin(), indexes.end());
    return TarvoIndexPath(std::move(indexes));
}

// For example 64 KiB gives 65536 bytes, 8 KiB gives 8192 and is raised to 16384, and 4096 KiB
// gives 4194304 and is cut to 1048576.
uint32_t TarvoClampIOBuffer(int32_t kilobytes)
{
    // Computed as an unsigned 32-bit value, so a negative setting ends at the top.
    const uint32_t bytes = static_cast<uint32_t>(kilobytes) * 1024u;
    return std::clamp<uint32_t>(bytes, 16384u, 1048576u);
}

// The first call runs cleanup once. With no library yet, this only resets the state and reads the
// settings.
TarvoCore &TarvoCore::sharedInstance()
{
    static dispatch::OnceFlag once;
    static TarvoCore *core = nullptr;
    dispatch::once(once, [] {
        core = new TarvoCore;  // lives until the process ends
        core->cleanup();
    });
    return *core;
}

// The semaphore's count of 1 lets one holder at a time through. The selected keys start as an
// empty list, not as absent. A missing or empty trash setting leaves the trash name absent.
TarvoCore::TarvoCore()
{
    TarvoConfig &config = TarvoConfig::sharedInstance();
    semaphore_ = std::make_shared<dispatch::Semaphore>(1);
    selectedKeys_ = std::vector<TarvoObjectKey>{};
    lastSendRate_.clear();
    lastSendRate_.calc();
    lastRecvRate_.clear();
    lastRecvRate_.calc();
    tarvoCommunicationQueue_ = dispatch::createSerialQueue("com.vexlor.tarvo.global", dispatch::Priority::High);
    sizeIOBuffer_ = TarvoClampIOBuffer(config.intForKey("libtarvo IO buffer Kbytes"));
    const std::string trash = config.stringForKey("trashFolderName").value_or("");
    if (!trash.empty())
        trashFolderName_ = trash;
    showUploadDownloadIcons_ = config.intForKey("showUploadDownloadIcons") != 0;
    timeActionLog_ = config.intForKey("logTimeAction") != 0;
}

TarvoCore::~TarvoCore() = default;

// Running in place matters when the caller is already on the serial queue: a sync onto itself
// would wait for itself.
void TarvoCore::onCommunicationQueue(const std::function<void()> &block)
{
    if (tarvoCommunicationQueue_->isCurrent())
        block();
    else
        tarvoCommunicationQueue_->sync(block);
}

void TarvoCore::setBeforeLibraryStartOrEnd(std::function<void()> hook) { beforeLibraryStartOrEnd_ = std::move(hook); }

// The cleanup first ends any running library, so a second call restarts the session rather than
// stacking a second library.
void TarvoCore::inittarvo()
{
    cleanup();
    if (beforeLibraryStartOrEnd_)
        beforeLibraryStartOrEnd_();
    // The start runs after every storage call already queued, and none overlaps it.
    onCommunicationQueue([this] {
        tarvoLib_ = std::make_unique<TarvoLib>();
        tarvoLib_->libtarvo_inittarvo();
    });
}

// The library is ended only if one exists. The resets and the settings reread below run on every
// call, while the IO buffer, trash name and icon settings are read only by the constructor.
void TarvoCore::cleanup()
{
    if (tarvoLib_) {
        if (beforeLibraryStartOrEnd_)
            beforeLibraryStartOrEnd_();
        onCommunicationQueue([this] {
            tarvoLib_->libtarvo_cleanup();
            tarvoLib_.reset();
        });
    }
    connected_ = false;
    clearPassword();
    authStatus_ = kTarvoAuthNotTried;
    TarvoConfig &config = TarvoConfig::sharedInstance();
    logPassword_ = config.intForKey("logPassword") != 0;
    trimFilename_ = config.intForKey("trimFileName") != 0;
    confirmDelete_ = config.intForKey("confirmDelete") != 0;
    illegalFilenameCharacters_ = config.stringForKey("illegalFilenameCharacters");
    clearTimeStampsArray();
    lastSendRate_.clear();
    lastRecvRate_.clear();
    removeAllObjects();
    TLogNotice("TarvoCore cleanup");
}

bool TarvoCore::tokenStatus() { return tarvoLib_ ? tarvoLib_->libtarvo_gettokenstatus() : false; }

// TARVO_ENOTOKEN answers false without asking the library.
bool TarvoCore::tokenStatus(int32_t code)
{
    if (code == TARVO_ENOTOKEN)
        return false;
    return tokenStatus();
}

// connected_ reads false for as long as the attempt runs. Without a library the answer is false.
bool TarvoCore::connect()
{
    connected_ = false;
    bool answer = false;
    tarvoCommunicationQueue_->sync([&] { answer = tarvoLib_ ? tarvoLib_->libtarvo_connect() : false; });
    connected_ = answer;
    return answer;
}

bool TarvoCore::isConnected()
{
    const bool answer = tarvoLib_ ? tarvoLib_->libtarvo_connected() : false;
    connected_ = answer;
    return answer;
}

// This leaves an empty list, while removeAllObjects leaves the timestamps absent.
void TarvoCore::clearTimeStampsArray()
{
    std::lock_guard lock(timeStampsMutex_);
    libtarvo_timeStamps_ = std::vector<TarvoCoreTimeStamp>{};
}

std::optional<std::vector<TarvoCoreTimeStamp>> TarvoCore::libtarvo_timeStamps() const
{
    std::lock_guard lock(timeStampsMutex_);
    return libtarvo_timeStamps_;
}

// fetch_add returns the old value, so the first key handed out is 0, the same value objectForKey
// reads as the root's key.
TarvoObjectKey TarvoCore::nextObjectID() { return tarvoCurrentObjectID_.fetch_add(1); }

uint32_t TarvoCore::historyID() const { return tarvoCurrentHistoryID_.load(); }

void TarvoCore::nextHistoryID() { tarvoCurrentHistoryID_.fetch_add(1); }

std::optional<TarvoObjectKey> TarvoCore::rootKey() const
{
    if (!tarvoRoot_)
        return std::nullopt;
    return tarvoRoot_->representedKey();
}

// Any table already present is replaced by an empty one.
void TarvoCore::createObjectTable() { tarvoObjects_.emplace(); }

// A second object with the same key overwrites the earlier entry.
void TarvoCore::recordObject(const std::shared_ptr<TarvoCoreObject> &object, std::optional<TarvoIndexPath> indexPath)
{
    if (!tarvoObjects_ || !object)
        return;  // no tree: the entry is not recorded
    (*tarvoObjects_)[object->key()] = TarvoHashObject{object, std::move(indexPath)};
}

void TarvoCore::reserveObjects(size_t more)
{
    if (tarvoObjects_)
        tarvoObjects_->reserve(tarvoObjects_->size() + more);
}

// The returned pointer stays valid while other keys are added, since an unordered_map keeps its
// elements in place on rehash. It dies when its key is erased or the table is reset.
TarvoHashObject *TarvoCore::objectForKey(std::optional<TarvoObjectKey> key)
{
    if (!tarvoObjects_)
        return nullptr;
    if (!key || *key == 0) {
        if (!tarvoRoot_)
            return nullptr;
        key = tarvoRoot_->representedKey();
    }
    const auto it = tarvoObjects_->find(*key);
    return it == tarvoObjects_->end() ? nullptr : &it->second;
}

// Scans every entry, so the cost grows with the table. With paths key 5 at [1], 9 at [1,0], 7 at
// [1,0,3] and 8 at [2], key 5 gives [7,9], sorted. No descendants gives absent, not an empty list.
std::optional<std::vector<TarvoObjectKey>> TarvoCore::allSubKeysForKey(std::optional<TarvoObjectKey> key) const
{
    if (!key || !tarvoObjects_)
        return std::nullopt;
    TarvoObjectKey lookup = *key;
    if (lookup == 0) {
        if (!tarvoRoot_)
            return std::nullopt;
        lookup = tarvoRoot_->representedKey();
    }
    const auto it = tarvoObjects_->find(lookup);
    if (it == tarvoObjects_->end() || !it->second.indexPath)
        return std::nullopt;
    const TarvoIndexPath &parent = *it->second.indexPath;
    std::vector<TarvoObjectKey> keys;
    for (const auto &[k, entry] : *tarvoObjects_) {
        if (k == *key || !entry.indexPath)
            continue;
        if (entry.indexPath->isDescendantOfIndexPath(parent))
            keys.push_back(k);
    }
    if (keys.empty())
        return std::nullopt;
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Only the table entry goes. Any tree node for the key stays.
void TarvoCore::removeObjectWithKey(std::optional<TarvoObjectKey> key)
{
    if (!key || !tarvoObjects_)
        return;
    const auto it = tarvoObjects_->find(*key);
    if (it == tarvoObjects_->end())
        return;
    TLogTest("Remove key=%3ld: %s : %s", static_cast<long>(*key),
             it->second.object ? it->second.object->name().c_str() : "",
             it->second.indexPath ? it->second.indexPath->text().c_str() : "(null)");
    tarvoObjects_->erase(it);
}

// The root's children are unlinked before the root is dropped, so no child keeps a parent link
// into the released tree.
void TarvoCore::removeAllObjects()
{
    TarvoCoreTimeAction::removeAllActions();
    rightRoot_.reset();
    lastNonTrashRootKey_.reset();
    selectedKeys_.reset();
    if (tarvoRoot_) {
        tarvoRoot_->removeAllChildren();
        tarvoRoot_.reset();
    }
    tarvoObjects_.reset();
    std::lock_guard lock(timeStampsMutex_);
    libtarvo_timeStamps_.reset();
}

// The loop stops at the node without a parent, so the root's own name never enters the path.
// Root→"V"→"F" gives "/V/F". A node with no table entry adds an empty name.
std::string TarvoCore::storagePathOfNode(const TarvoTreeNodePtr &node)
{
    std::vector<std::string> names;
    for (auto n = node; n && n->parentNode(); n = n->parentNode()) {
        const TarvoHashObject *entry = objectForKey(n->representedKey());
        names.push_back(entry && entry->object ? entry->object->name() : "");
    }
    if (names.empty())
        return "/";
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += "/" + *it;
    return path;
}

// The core is one per process, so the tree's own lookup walks this core's
// tree: both answer alike, empty names refused.
TarvoTreeNodePtr TarvoCore::objectForPath(const std::string &path) { return TarvoTreeNode::objectForPath(path); }

// Absent when no pane root is set or the pane root is the tree root. Otherwise the vault part
// comes from the pane root's storage path.
std::optional<std::string> TarvoCore::currentVaultName()
{
    if (!rightRoot_ || !rightRoot_->parentNode())
        return std::nullopt;
    return tarvo_storage_path::vaultName(storagePathOfNode(rightRoot_));
}

TarvoTreeNodePtr TarvoCore::currentVaultNode()
{
    const auto vault = currentVaultName();
    if (!vault)
        return nullptr;
    return objectForPath("/" + *vault);
}

// For vault "V" and trash name "T" the path looked up is "/V/T". A missing or empty trash name
// gives null.
TarvoTreeNodePtr TarvoCore::currentVaultTrashNode()
{
    const auto vault = currentVaultName();
    if (!vault || !trashFolderName_ || trashFolderName_->empty())
        return nullptr;
    return objectForPath("/" + *vault + "/" + *trashFolderName_);
}

// Sorting the keys gives a stable order, since the hash map iterates in no fixed order.
void TarvoCore::dump()
{
    TLogInfo("===========TarvoCore:dump==================");
    if (tarvoObjects_) {
        std::vector<TarvoObjectKey> keys;
        keys.reserve(tarvoObjects_->size());
        for (const auto &[key, entry] : *tarvoObjects_)
            keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        for (const TarvoObjectKey key : keys) {
            const TarvoHashObject &entry = tarvoObjects_->at(key);
            TLogInfo("key=%3ld: history=%2u: %s : %s", static_cast<long>(key),
                     entry.object ? entry.object->historyID() : 0u, entry.object ? entry.object->name().c_str() : "",
                     entry.indexPath ? entry.indexPath->text().c_str() : "(null)");
        }
    }
    TLogInfo("=========================================");
}

void TarvoCore::setPassword(const char *code)
{
    std::lock_guard lock(passwordMutex_);
    password_.assign(code);
}

void TarvoCore::clearPassword()
{
    std::lock_guard lock(passwordMutex_);
    password_.clear();
}

bool TarvoCore::hasPassword() const
{
    std::lock_guard lock(passwordMutex_);
    return password_.has();
}

// use runs while the lock is held, so it must not call another password method of the core. The
// std::mutex is not recursive, and doing so would deadlock.
void TarvoCore::withPassword(const std::function<void(const char *)> &use) const
{
    std::lock_guard lock(passwordMutex_);
    use(password_.get());
}
