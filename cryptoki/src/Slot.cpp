#include "Slot.h"

#include <string.h>

#include <gnutls/gnutls.h>
#include <sys/utsname.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "Log.h"
#include "Module.h"
#include "Session.h"
#include "Templates.h"
#include "Text.h"

namespace cryptoki {

namespace {

// Readers whose key application allows the module (capability bit 3).
constexpr unsigned kSearchFlags = VXTOKEN_SEARCH_PCSC | VXTOKEN_SEARCH_CAPABILITY_CHECK;
constexpr long kFirstPassWaitMs = 50;
constexpr long kSearchWaitMs = 1000;
constexpr long kRemovalWaitMs = 1000;
constexpr size_t kQueueLimit = 1024;

// Mixed with the host name into the data the serial number is derived
// from. It must never change: the serial number, and every reference a host
// stored to the token, depends on it.
constexpr unsigned char kDefaultMachineGuid[40] = {
    '{', '7', 'c', '3', 'a', '9', 'e', '5', '2', '-', '1', 'f', '4', 'b', '-', '4', 'd', '8', 'e', '-',
    'a', '0', '6', 'b', '-', '5', 'e', '2', '9', 'c', '1', 'd', '4', 'f', '8', '3', '7', '}', 0,   0,
};

// Slot-wide signals. Every wait checks a predicate under `lock`, so a
// change made while nobody waits is never lost.
struct Signals {
    std::mutex lock;
    std::condition_variable changed;
    bool listReady = false;    // the finder's first pass is over
    bool eventPending = false; // a key attached or detached since the last C_WaitForSlotEvent
    uint64_t epoch = 0;        // advanced by every last C_Finalize
    uint64_t attachGeneration = 0;
    int waiters = 0;           // threads inside C_WaitForSlotEvent
};

Signals signals;
std::unique_ptr<Slot> slotInstance;
std::thread finderThread;
std::thread removalThread;
std::atomic<bool> noCardsMode{false};
std::atomic<bool> threadsAllowed{true};
std::atomic<bool> haveChanges{false};

// A host that exits without the last C_Finalize leaves the slot threads
// running; a thread object destroyed while its thread runs ends the whole
// process. Stopped here first (declared after the thread objects, so
// destroyed before them).
struct StopThreadsAtExit {
    ~StopThreadsAtExit() { Slot::stopThreads(); }
} stopThreadsAtExit;

void markListReady()
{
    {
        std::lock_guard<std::mutex> guard(signals.lock);
        signals.listReady = true;
    }
    signals.changed.notify_all();
}

} // namespace

Slot::Slot(LockSet *lockSet) : lockSet_(lockSet), context_(vxtoken_getContext())
{
    refreshSlotInfo(0);
}

Slot::~Slot()
{
    freeContainers();
    // Key material made by the host is wiped before the memory goes back.
    for (TemporaryKey &key : temporaryKeys_)
        gnutls_memset(key.value, 0, sizeof key.value);
    temporaryKeyTemplates_.clear();
    vxtoken_releaseContext(context_);
}

// ---- lifecycle ------------------------------------------------------------

void Slot::initSlotList(LockSet *lockSet, bool noCards, bool withThreads)
{
    if (!slotInstance) {
        slotInstance = std::make_unique<Slot>(lockSet);
        noCardsMode = noCards;
        threadsAllowed = withThreads;
        std::lock_guard<std::mutex> guard(signals.lock);
        signals.listReady = false;
        signals.eventPending = false;
        signals.attachGeneration = 0;
        signals.waiters = 0;
    }
    Slot *slot = slotInstance.get();
    if (!threadsAllowed)
        return;
    if (!finderThread.joinable()) {
        CK_LOG(3, "Creating finder thread");
        try {
            finderThread = std::thread([slot] { slot->finderLoop(noCardsMode); });
        } catch (const std::system_error &) {
            CK_LOG(1, "Creating finder thread failed!");
            // Nothing will finish a first pass: callers waiting for it must
            // not wait for ever. The next slot-list update tries again.
            markListReady();
        }
    }
    if (!removalThread.joinable()) {
        CK_LOG(3, "Creating removal thread %d", 0);
        try {
            removalThread = std::thread([slot] { slot->removalLoop(); });
        } catch (const std::system_error &) {
            CK_LOG(1, "Creating removal thread failed!");
        }
    }
}

void Slot::beginShutdown()
{
    if (slotInstance)
        slotInstance->stopping_ = true;
    {
        std::lock_guard<std::mutex> guard(signals.lock);
        ++signals.epoch;
    }
    signals.changed.notify_all();
}

void Slot::stopThreads()
{
    Slot *slot = slotInstance.get();
    if (!slot)
        return;
    slot->stopping_ = true;
    {
        // Taken so that a thread between its predicate check and its wait
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(signals.lock);
    }
    signals.changed.notify_all();
    {
        std::lock_guard<std::mutex> guard(slot->searchLock_);
        vxtoken_cancelSearch(slot->search_);
    }
    // Ends a removal wait on the key in progress.
    vxtoken_closeContextToken(slot->context_);
    if (finderThread.joinable()) {
        finderThread.join();
        CK_LOG(4, "Joined finderThread");
    }
    if (removalThread.joinable()) {
        removalThread.join();
        CK_LOG(4, "Joined waiterThread %d", 0);
    }
}

void Slot::waitForWaiters()
{
    std::unique_lock<std::mutex> guard(signals.lock);
    signals.changed.wait(guard, [] { return signals.waiters == 0; });
}

void Slot::destroy()
{
    if (!slotInstance)
        return;
    Session::deleteAllSlotSessions(slotInstance.get());
    slotInstance->freeContainers();
    slotInstance->tokenInfo_ = nullptr;
    {
        std::lock_guard<std::mutex> guard(slotInstance->searchLock_);
        vxtoken_destroySearch(slotInstance->search_);
        slotInstance->search_ = nullptr;
    }
    slotInstance.reset();
}

// ---- entry-point helpers ---------------------------------------------------

Slot *Slot::byId(CK_SLOT_ID id)
{
    return id == kSlotId ? slotInstance.get() : nullptr;
}

Slot *Slot::byIndex(CK_ULONG index)
{
    return index < kSlotCount ? slotInstance.get() : nullptr;
}

CK_RV Slot::updateSlotList(LockSet &held)
{
    return bringUpToDate(held, true);
}

CK_RV Slot::readyById(LockSet &held, CK_SLOT_ID id, Slot **slot)
{
    if (!byId(id))
        return CKR_SLOT_ID_INVALID;
    CK_RV rv = bringUpToDate(held, false);
    if (rv != CKR_OK)
        return rv;
    // The lock was let go meanwhile: the slot is looked up afresh.
    *slot = byId(id);
    return *slot ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV Slot::readyByIndex(LockSet &held, CK_ULONG index, Slot **slot)
{
    if (!byIndex(index))
        return CKR_SLOT_ID_INVALID;
    CK_RV rv = bringUpToDate(held, false);
    if (rv != CKR_OK)
        return rv;
    *slot = byIndex(index);
    return *slot ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV Slot::bringUpToDate(LockSet &held, bool pollAgain)
{
    if (!slotInstance)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    initSlotList(&held, noCardsMode, threadsAllowed);
    std::unique_lock<std::mutex> guard(signals.lock);
    if (!threadsAllowed) {
        bool firstPassOver = signals.listReady;
        guard.unlock();
        if (pollAgain || !firstPassOver)
            slotInstance->pollOnce();
        return CKR_OK;
    }
    if (signals.listReady)
        return CKR_OK;
    uint64_t epoch = signals.epoch;
    guard.unlock();
    // The finder needs the module lock to attach the keys of its first pass.
    held.unlock(held.handle);
    guard.lock();
    signals.changed.wait(guard, [epoch] { return signals.listReady || signals.epoch != epoch; });
    bool finalised = signals.epoch != epoch;
    guard.unlock();
    held.lock(held.handle);
    if (finalised || !module::initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return CKR_OK;
}

CK_RV Slot::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot)
{
    uint64_t epoch = 0;
    CK_RV rv = module::lockedCall([&](LockSet &held) {
        CK_RV updated = updateSlotList(held);
        std::lock_guard<std::mutex> guard(signals.lock);
        epoch = signals.epoch;
        return updated;
    });
    if (rv != CKR_OK)
        return rv;

    std::unique_lock<std::mutex> guard(signals.lock);
    if (signals.epoch != epoch)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (flags & CKF_DONT_BLOCK) {
        if (!signals.eventPending)
            return CKR_NO_EVENT;
    } else if (!threadsAllowed) {
        // Nothing watches the key meanwhile: look again every second.
        while (!signals.eventPending && signals.epoch == epoch) {
            ++signals.waiters;
            signals.changed.wait_for(guard, std::chrono::milliseconds(kSearchWaitMs));
            if (--signals.waiters == 0)
                signals.changed.notify_all();
            if (signals.epoch != epoch || signals.eventPending)
                break;
            guard.unlock();
            CK_RV polled = module::lockedCall([](LockSet &held) { return updateSlotList(held); });
            guard.lock();
            if (polled != CKR_OK)
                return polled;
        }
        if (signals.epoch != epoch)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
    } else {
        ++signals.waiters;
        signals.changed.wait(guard, [epoch] { return signals.eventPending || signals.epoch != epoch; });
        if (--signals.waiters == 0)
            signals.changed.notify_all();
        if (signals.epoch != epoch)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    signals.eventPending = false;
    guard.unlock();
    if (slot)
        *slot = kSlotId;
    return CKR_OK;
}

bool Slot::takeChanges()
{
    return haveChanges.exchange(false);
}

// ---- key state -------------------------------------------------------------

int Slot::keyValidity()
{
    // The token library asks the key without the context mutex, and a
    // reader key records its error text on the key object. The key is also
    // used by commands of other threads (and may be replaced or closed),
    // so the module asks under the context mutex like every key command.
    if (vxtoken_lockContext(context_) != 0)
        return 0;
    int validity = vxtoken_isContextTokenValid(context_);
    vxtoken_unlockContext(context_);
    return validity;
}

CK_RV Slot::isValid()
{
    if (!tokenInfo())
        return CKR_TOKEN_NOT_PRESENT;
    return keyValidity() != 0 ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

void Slot::refreshSlotInfo(int validity)
{
    text::pad(slotInfo_.slotDescription, "Generic VEXLOR Slot");
    text::pad(slotInfo_.manufacturerID, tokenInfo() ? "Vexlor" : "");
    slotInfo_.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (validity != 0 ? CKF_TOKEN_PRESENT : 0);
    slotInfo_.hardwareVersion = {2, 2};
    slotInfo_.firmwareVersion = {0, 0};
}

CK_RV Slot::getInfo(CK_SLOT_INFO_PTR info)
{
    refreshSlotInfo(tokenInfo() ? keyValidity() : 0);
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = slotInfo_;
    return CKR_OK;
}

CK_RV Slot::getCardID(uint32_t *id)
{
    unsigned char data[sizeof kDefaultMachineGuid];
    memcpy(data, kDefaultMachineGuid, sizeof data);
    // The host name (with its terminating zero when it is shorter) over the
    // start of the block, so the same key shows another number elsewhere.
    struct utsname names {};
    if (uname(&names) == 0) {
        size_t length = std::min(strlen(names.nodename) + 1, sizeof data);
        memcpy(data, names.nodename, length);
    }
    unsigned char derived[16];
    uint32_t result = vxtoken_deriveKey(context_, data, static_cast<unsigned char>(sizeof data), derived,
                                        static_cast<unsigned short>(sizeof derived));
    if (result != 0) {
        CK_LOG(2, "Deriving the card identifier failed: 0x%x", result);
        return CKR_DEVICE_ERROR;
    }
    *id = static_cast<uint32_t>(derived[0]) | static_cast<uint32_t>(derived[1]) << 8 |
          static_cast<uint32_t>(derived[2]) << 16 | static_cast<uint32_t>(derived[3]) << 24;
    return CKR_OK;
}

CK_RV Slot::getTokenInfo(CK_TOKEN_INFO_PTR info)
{
    TokenInfo *key = tokenInfo();
    if (!key)
        return CKR_TOKEN_NOT_PRESENT;
    int validity = keyValidity();
    refreshSlotInfo(validity);
    if (validity == 0)
        return CKR_TOKEN_NOT_PRESENT;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    if (cardId_ == 0) {
        uint32_t id = 0;
        cardId_ = getCardID(&id) == CKR_OK ? id : 0xFFFF;
    }

    *info = CK_TOKEN_INFO{};
    text::pad(info->label, "Vexlor Tessivo");
    text::pad(info->manufacturerID, "Vexlor");
    text::pad(info->model, key->kind == VXTOKEN_KIND_PCSC ? "USB-key" : "IP-key");
    char serial[9];
    snprintf(serial, sizeof serial, "%08x", cardId_);
    text::pad(info->serialNumber, serial);
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    info->ulMaxSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxPinLen = 0;
    info->ulMinPinLen = 0;
    info->ulTotalPublicMemory = 65536;
    info->ulFreePublicMemory = 65536;
    info->ulTotalPrivateMemory = 65536;
    info->ulFreePrivateMemory = 65536;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    text::pad(info->utcTime, "");
    return CKR_OK;
}

void Slot::onCardRemoval()
{
    Session::deleteAllSlotSessions(this);
    freeContainers();
    cardId_ = 0;
    loggedIn = false;
    publicLoaded = false;
    dirty = false;
    // A code handed in for the key that went away is not kept for the next one.
    storedPin_.clear();
}

// ---- issued handles --------------------------------------------------------

void Slot::issueHandle(CK_OBJECT_HANDLE handle)
{
    issuedHandles_.insert(handle);
}

bool Slot::isIssued(CK_OBJECT_HANDLE handle) const
{
    return issuedHandles_.count(handle) != 0;
}

void Slot::invalidateAllHandles(unsigned long kind)
{
    CK_OBJECT_HANDLE first, last;
    switch (kind) {
    case kCertificates:
    case kPublicKeys:
    case kPrivateKeys:
        // Certificates, private keys and public keys of the container share
        // one numbering: removing any entry renumbers all three.
        first = 256;
        last = 10495;
        break;
    case kDataObjects:
        first = 0x9000;
        last = 0x9FFF;
        break;
    case kTemporaryKeys:
        first = 0x8000;
        last = 0x8FFF;
        break;
    default:
        return;
    }
    issuedHandles_.erase(issuedHandles_.lower_bound(first), issuedHandles_.upper_bound(last));
}

// ---- threads ---------------------------------------------------------------

void *Slot::search()
{
    std::lock_guard<std::mutex> guard(searchLock_);
    return search_;
}

void Slot::finderLoop(bool noCards)
{
    if (noCards) {
        CK_LOG(3, "Operating in NO CARDS mode");
        markListReady();
        return;
    }
    void *created = vxtoken_initSearchWithFlags(kSearchFlags);
    if (!created) {
        CK_LOG(1, "Failed to initialize search");
        markListReady();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(searchLock_);
        search_ = created;
    }

    // Keys found while the slot holds another valid key wait here, oldest first.
    std::deque<TokenInfo *> queue;
    bool firstPassOver = false;
    while (!stopping_) {
        TokenInfo *found = vxtoken_findNextToken(created, firstPassOver ? kSearchWaitMs : kFirstPassWaitMs);
        if (stopping_)
            break;
        if (found) {
            CK_LOG(5, "vxtoken_findNextToken has found a token %p", static_cast<void *>(found));
        } else if (!firstPassOver) {
            CK_LOG(4, "Slot list populated");
            firstPassOver = true;
            markListReady();
        }
        while (found || !queue.empty()) {
            bool busy = tokenInfo() && keyValidity() != 0;
            if (busy) {
                if (found) {
                    if (queue.size() >= kQueueLimit) {
                        // Let the search report the dropped keys again.
                        for (size_t i = 0; i < kQueueLimit / 2; ++i) {
                            vxtoken_forgetFoundToken(created, queue.front());
                            queue.pop_front();
                        }
                    }
                    queue.push_back(found);
                }
                break;
            }
            TokenInfo *next;
            if (!queue.empty()) {
                next = queue.front();
                queue.pop_front();
            } else {
                next = found;
                found = nullptr;
            }
            attach(next);
            if (stopping_)
                break;
        }
    }
    CK_LOG(4, "Finder thread exiting");
}

void Slot::attach(TokenInfo *info)
{
    lockSet_->lock(lockSet_->handle);
    bool attached = attachLocked(info);
    lockSet_->unlock(lockSet_->handle);
    if (attached)
        signals.changed.notify_all();
}

bool Slot::attachLocked(TokenInfo *info)
{
    if (stopping_ || !module::initialized())
        return false;
    TokenInfo *previous = tokenInfo_.exchange(info);
    vxtoken_setParam(context_, VXTOKEN_PARAM_TOKEN_INFO, info);
    if (previous && previous != info) {
        // The key it replaces is no longer valid: nothing of it stays, and
        // the search may report it again when it comes back.
        onCardRemoval();
        vxtoken_forgetFoundToken(search(), previous);
    }
    cardId_ = 0;
    loggedIn = false;
    publicLoaded = false;
    notRegistered = false;
    {
        std::lock_guard<std::mutex> guard(signals.lock);
        signals.eventPending = true;
        ++signals.attachGeneration;
    }
    haveChanges = true;
    return true;
}

void Slot::detach(uint64_t attachGeneration)
{
    lockSet_->lock(lockSet_->handle);
    bool detached = detachLocked(attachGeneration);
    lockSet_->unlock(lockSet_->handle);
    if (detached)
        signals.changed.notify_all();
}

bool Slot::detachLocked(uint64_t attachGeneration)
{
    if (stopping_ || !module::initialized())
        return false;
    {
        // A key the finder has replaced meanwhile was already dropped.
        std::lock_guard<std::mutex> guard(signals.lock);
        if (signals.attachGeneration != attachGeneration)
            return false;
    }
    TokenInfo *info = tokenInfo_.exchange(nullptr);
    if (!info)
        return false;
    onCardRemoval();
    vxtoken_forgetFoundToken(search(), info);
    {
        std::lock_guard<std::mutex> guard(signals.lock);
        signals.eventPending = true;
    }
    haveChanges = true;
    return true;
}

void Slot::pollOnce()
{
    bool changed = false;
    if (!noCardsMode) {
        std::unique_lock<std::mutex> guard(searchLock_);
        if (!search_) {
            search_ = vxtoken_initSearchWithFlags(kSearchFlags);
            if (!search_)
                CK_LOG(1, "Failed to initialize search");
        }
        void *current = search_;
        guard.unlock();
        if (tokenInfo() && keyValidity() == 0) {
            CK_LOG(4, "Token removal detected");
            uint64_t generation;
            {
                std::lock_guard<std::mutex> signalGuard(signals.lock);
                generation = signals.attachGeneration;
            }
            changed = detachLocked(generation) || changed;
        }
        // One pass: every key the search reports now; the first one takes a
        // free slot, the others are forgotten afterwards so that a later
        // pass reports them again.
        std::vector<TokenInfo *> waiting;
        while (current) {
            TokenInfo *found = vxtoken_findNextToken(current, kFirstPassWaitMs);
            if (!found)
                break;
            CK_LOG(5, "vxtoken_findNextToken has found a token %p", static_cast<void *>(found));
            if (tokenInfo() && keyValidity() != 0)
                waiting.push_back(found);
            else
                changed = attachLocked(found) || changed;
        }
        for (TokenInfo *info : waiting)
            vxtoken_forgetFoundToken(current, info);
    }
    {
        std::lock_guard<std::mutex> guard(signals.lock);
        signals.listReady = true;
    }
    if (changed)
        signals.changed.notify_all();
}

void Slot::removalLoop()
{
    uint64_t watched = 0;
    while (!stopping_) {
        {
            std::unique_lock<std::mutex> guard(signals.lock);
            signals.changed.wait(guard, [&] { return stopping_ || signals.attachGeneration != watched; });
            watched = signals.attachGeneration;
        }
        if (stopping_)
            break;
        int result;
        do {
            result = vxtoken_waitContextTokenRemoval(context_, kRemovalWaitMs);
        } while (result == 0 && !stopping_);
        if (stopping_)
            break;
        if (result != 1) {
            CK_LOG(1, "An error occured in vxtoken_waitContextTokenRemoval");
            continue;
        }
        CK_LOG(4, "Token removal detected");
        detach(watched);
    }
    CK_LOG(4, "Removal thread exiting");
}

// ---- containers and templates ------------------------------------------------------

OwnedTemplate::~OwnedTemplate()
{
    if (attributes_)
        freeCertTemplate(attributes_, count_);
}

OwnedTemplate::OwnedTemplate(OwnedTemplate &&other) noexcept
    : attributes_(other.attributes_), count_(other.count_)
{
    other.attributes_ = nullptr;
    other.count_ = 0;
}

OwnedTemplate &OwnedTemplate::operator=(OwnedTemplate &&other) noexcept
{
    if (this != &other) {
        if (attributes_)
            freeCertTemplate(attributes_, count_);
        attributes_ = other.attributes_;
        count_ = other.count_;
        other.attributes_ = nullptr;
        other.count_ = 0;
    }
    return *this;
}

void Slot::freeContainers()
{
    entryTemplates_.clear();
    dataTemplates_.clear();
    freeContainerContents(&privateContainer_);
    freeContainerContents(&publicContainer_);
}

CK_RV Slot::adoptPublicContainer(UserContainer_t *container)
{
    entryTemplates_.clear();
    freeContainerContents(&publicContainer_);
    publicContainer_ = *container;
    *container = UserContainer_t{};
    CK_RV rv = recreateTemplates();
    if (rv != CKR_OK)
        return rv;
    if (publicContainer_.version)
        version_ = *publicContainer_.version;
    publicLoaded = true;
    return CKR_OK;
}

CK_RV Slot::recreateTemplates()
{
    entryTemplates_.clear();
    UserContainer_t *container = containerInUse();
    unsigned long count = static_cast<unsigned long>(std::max(container->data.list.count, 0));
    if (count > kMaxEntries) {
        CK_LOG(2, "Only the first %lu of %lu container entries are shown", kMaxEntries, count);
        count = kMaxEntries;
    }
    std::vector<EntryTemplates> built(count);
    for (unsigned long n = 0; n < count; ++n) {
        StorageContainer_t *entry = container->data.list.array[n];
        if (!entry)
            continue;
        if (ensureEntryLabel(entry) == CKR_HOST_MEMORY)
            return CKR_HOST_MEMORY;
        CK_ATTRIBUTE *attributes = nullptr;
        unsigned long made = 0;
        // A make function that fails on the certificate still hands out
        // what it built; the object then lacks those attributes.
        auto keep = [&](OwnedTemplate &into, CK_RV rv) {
            if (rv == CKR_HOST_MEMORY && !attributes)
                return false;
            into = OwnedTemplate(attributes, made);
            attributes = nullptr;
            made = 0;
            return true;
        };
        bool isRsaPair = entry->data.present == StorageItem_PR_rsaPair;
        bool ok = true;
        if (isRsaPair) {
            const RSAPair_t &pair = entry->data.choice.rsaPair;
            if (pair.m.size > 0)
                ok = ok && keep(built[n].publicKey, makePubKeyTemplate(entry, &attributes, &made));
            if (pair.privateKey.size > 0)
                ok = ok && keep(built[n].privateKey, makeKeyTemplate(entry, &attributes, &made));
        } else if (entry->data.present == StorageItem_PR_x509pair) {
            const X509Pair_t &pair = entry->data.choice.x509pair;
            if (pair.certDer.size > 0) {
                ok = ok && keep(built[n].certificate, makeCertTemplate(entry, &attributes, &made));
                ok = ok && keep(built[n].publicKey, makePubKeyTemplate(entry, &attributes, &made));
            }
            if (pair.privateKey.size > 0)
                ok = ok && keep(built[n].privateKey, makeKeyTemplate(entry, &attributes, &made));
        }
        if (!ok)
            return CKR_HOST_MEMORY;
    }
    entryTemplates_ = std::move(built);
    return CKR_OK;
}

CK_RV Slot::recreateDataTemplates()
{
    dataTemplates_.clear();
    // Data objects exist only in the private container.
    if (!loggedIn || !privateContainer_.dataObjects)
        return CKR_OK;
    auto &list = privateContainer_.dataObjects->list;
    std::vector<OwnedTemplate> built;
    for (int i = 0; i < list.count && static_cast<unsigned long>(i) < kMaxDataObjects; ++i) {
        CK_ATTRIBUTE *attributes = nullptr;
        unsigned long count = 0;
        if (makeDataTemplate(list.array[i], &attributes, &count) == CKR_HOST_MEMORY)
            return CKR_HOST_MEMORY;
        built.emplace_back(attributes, count);
    }
    dataTemplates_ = std::move(built);
    return CKR_OK;
}

CK_RV Slot::recreateTKTemplates()
{
    temporaryKeyTemplates_.clear();
    std::vector<OwnedTemplate> built;
    for (const TemporaryKey &key : temporaryKeys_) {
        CK_ATTRIBUTE *attributes = nullptr;
        unsigned long count = 0;
        CK_RV rv = makeTempKeyTemplate(key.value, key.length, key.keyType, &attributes, &count);
        if (rv != CKR_OK)
            return rv;
        built.emplace_back(attributes, count);
    }
    temporaryKeyTemplates_ = std::move(built);
    return CKR_OK;
}

const OwnedTemplate *Slot::getTemplateByNumber(unsigned long index, unsigned long kind) const
{
    switch (kind) {
    case kCertificates:
        return index < entryTemplates_.size() ? &entryTemplates_[index].certificate : nullptr;
    case kPublicKeys:
        return index < entryTemplates_.size() ? &entryTemplates_[index].publicKey : nullptr;
    case kPrivateKeys:
        return index < entryTemplates_.size() ? &entryTemplates_[index].privateKey : nullptr;
    case kTemporaryKeys:
        return index < temporaryKeyTemplates_.size() ? &temporaryKeyTemplates_[index] : nullptr;
    case kDataObjects:
        return index < dataTemplates_.size() ? &dataTemplates_[index] : nullptr;
    default:
        return nullptr;
    }
}

const OwnedTemplate *Slot::getTemplateByHandle(CK_OBJECT_HANDLE handle) const
{
    if (handle >= kDataObjectBase && handle < kDataObjectBase + kMaxDataObjects)
        return getTemplateByNumber(handle - kDataObjectBase, kDataObjects);
    if (handle >= kTemporaryKeyBase && handle < kTemporaryKeyBase + kMaxTemporaryKeys)
        return getTemplateByNumber(handle - kTemporaryKeyBase, kTemporaryKeys);
    if (handle >= kPublicKeyBase && handle < kPublicKeyBase + kMaxEntries)
        return getTemplateByNumber(handle - kPublicKeyBase, kPublicKeys);
    if (handle >= kPrivateKeyBase && handle < kPrivateKeyBase + kMaxEntries)
        return getTemplateByNumber(handle - kPrivateKeyBase, kPrivateKeys);
    if (handle >= kCertificateBase && handle < kCertificateBase + kMaxEntries)
        return getTemplateByNumber(handle - kCertificateBase, kCertificates);
    return nullptr;
}

CK_RV Slot::addNewCert(CK_SESSION_HANDLE creator, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR handle)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    if (count != 0 && !attributes)
        return CKR_ARGUMENTS_BAD;
    CK_OBJECT_CLASS objectClass = CKO_VENDOR_DEFINED;
    bool haveToken = false;
    CK_BBOOL token = CK_FALSE;
    CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
    const CK_ATTRIBUTE *value = nullptr;
    bool wrap = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = attributes[i];
        if (a.ulValueLen != 0 && !a.pValue)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        switch (a.type) {
        case CKA_CLASS:
            if (a.ulValueLen < 1 || a.ulValueLen > sizeof objectClass)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            objectClass = 0;
            memcpy(&objectClass, a.pValue, a.ulValueLen);
            break;
        case CKA_TOKEN:
            if (a.ulValueLen != 1)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            haveToken = true;
            token = *static_cast<const CK_BBOOL *>(a.pValue);
            break;
        case CKA_KEY_TYPE:
            if (a.ulValueLen != sizeof keyType)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            memcpy(&keyType, a.pValue, sizeof keyType);
            break;
        case CKA_VALUE:
            value = &a;
            break;
        case CKA_WRAP:
            wrap = a.ulValueLen != 0 && *static_cast<const CK_BBOOL *>(a.pValue) != CK_FALSE;
            break;
        default:
            break;
        }
    }

    if (objectClass == CKO_SECRET_KEY && (!haveToken || token == CK_FALSE)) {
        if (!value)
            return CKR_TEMPLATE_INCOMPLETE;
        if (value->ulValueLen > sizeof(TemporaryKey::value) || wrap)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (temporaryKeys_.size() >= kMaxTemporaryKeys)
            return CKR_DEVICE_MEMORY;
        TemporaryKey key;
        if (value->ulValueLen)
            memcpy(key.value, value->pValue, value->ulValueLen);
        key.length = value->ulValueLen;
        key.keyType = keyType;
        key.creator = creator;
        temporaryKeys_.push_back(key);
        gnutls_memset(key.value, 0, sizeof key.value);
        CK_RV rv = recreateTKTemplates();
        if (rv != CKR_OK) {
            gnutls_memset(temporaryKeys_.back().value, 0, sizeof key.value);
            temporaryKeys_.pop_back();
            recreateTKTemplates();
            return rv;
        }
        *handle = kTemporaryKeyBase + temporaryKeys_.size() - 1;
        issueHandle(*handle);
        return CKR_OK;
    }
    // Data objects, certificates and key pairs are stored in the user's
    // container on the key service: they need the user's login, and an
    // object is reported as made only once both records are written.
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    if (objectClass == CKO_DATA && haveToken && token != CK_FALSE)
        return addDataObject(attributes, count, handle);
    if (objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY)
        return addContainerObject(objectClass, attributes, count, handle);
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV Slot::removeTempKey(CK_OBJECT_HANDLE handle)
{
    unsigned long index = handle - kTemporaryKeyBase;
    if (handle < kTemporaryKeyBase || index >= temporaryKeys_.size())
        return CKR_OBJECT_HANDLE_INVALID;
    temporaryKeyTemplates_.clear();
    gnutls_memset(temporaryKeys_[index].value, 0, sizeof temporaryKeys_[index].value);
    temporaryKeys_.erase(temporaryKeys_.begin() + static_cast<long>(index));
    invalidateAllHandles(kTemporaryKeys);
    return recreateTKTemplates();
}

bool Slot::temporaryKeyMadeIn(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE session) const
{
    unsigned long index = handle - kTemporaryKeyBase;
    return handle >= kTemporaryKeyBase && index < temporaryKeys_.size() && temporaryKeys_[index].creator == session;
}

} // namespace cryptoki
