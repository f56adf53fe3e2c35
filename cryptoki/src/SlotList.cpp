#include "SlotList.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Log.h"
#include "Module.h"
#include "Session.h"
#include "Slot.h"

namespace cryptoki {

namespace {

// Readers whose key application allows the module (capability bit 3).
constexpr unsigned kSearchFlags = VXTOKEN_SEARCH_PCSC | VXTOKEN_SEARCH_CAPABILITY_CHECK;
constexpr long kFirstPassWaitMs = 50;
constexpr long kSearchWaitMs = 1000;
constexpr long kRemovalWaitMs = 1000;
constexpr size_t kQueueLimit = 1024;

// Slot-wide signals. Every wait checks a predicate under `lock`, so a
// change made while nobody waits is never lost.
struct Signals {
    std::mutex lock;
    std::condition_variable changed;
    bool listReady = false;     // the finder's first pass is over
    bool eventPending = false;  // a key attached or detached since the last C_WaitForSlotEvent
    uint64_t epoch = 0;         // advanced by every last C_Finalize
    uint64_t attachGeneration = 0;
    int waiters = 0;  // threads inside C_WaitForSlotEvent
};

Signals signals;
std::unique_ptr<Slot> slotInstance;
// The module lock the threads take to change the slot.
LockSet *slotLockSet = nullptr;
// The token library's search for keys, shared by the finder and whoever
// stops it.
std::mutex searchLock;
void *keySearch = nullptr;
std::atomic<bool> stopping{false};
std::thread finderThread;
std::thread removalThread;
std::atomic<bool> noCardsMode{false};
std::atomic<bool> haveChanges{false};

// A host that exits without the last C_Finalize leaves the slot threads
// running; a thread object destroyed while its thread runs ends the whole
// process. Stopped here first (declared after the thread objects, so
// destroyed before them).
struct StopThreadsAtExit {
    ~StopThreadsAtExit() { SlotList::stopThreads(); }
} stopThreadsAtExit;

void markListReady()
{
    {
        std::lock_guard<std::mutex> guard(signals.lock);
        signals.listReady = true;
    }
    signals.changed.notify_all();
}

void *currentSearch()
{
    std::lock_guard<std::mutex> guard(searchLock);
    return keySearch;
}

}  // namespace

// ---- lifecycle ------------------------------------------------------------

void SlotList::initSlotList(LockSet *lockSet, bool noCards)
{
    if (!slotInstance) {
        slotInstance = std::make_unique<Slot>();
        slotLockSet = lockSet;
        stopping = false;
        noCardsMode = noCards;
        std::lock_guard<std::mutex> guard(signals.lock);
        signals.listReady = false;
        signals.eventPending = false;
        signals.attachGeneration = 0;
        signals.waiters = 0;
    }
    Slot *slot = slotInstance.get();
    if (!finderThread.joinable()) {
        CK_LOG(VXLOGGER_NOTICE, "Creating finder thread");
        try {
            finderThread = std::thread([slot] { finderLoop(slot, noCardsMode); });
        } catch (const std::system_error &) {
            CK_LOG(VXLOGGER_ERROR, "Creating finder thread failed!");
            // Nothing will finish a first pass: callers waiting for it must
            // not wait for ever. The next slot-list update tries again.
            markListReady();
        }
    }
    if (!removalThread.joinable()) {
        CK_LOG(VXLOGGER_NOTICE, "Creating removal thread %d", 0);
        try {
            removalThread = std::thread([slot] { removalLoop(slot); });
        } catch (const std::system_error &) {
            CK_LOG(VXLOGGER_ERROR, "Creating removal thread failed!");
        }
    }
}

void SlotList::beginShutdown()
{
    if (slotInstance)
        stopping = true;
    {
        std::lock_guard<std::mutex> guard(signals.lock);
        ++signals.epoch;
    }
    signals.changed.notify_all();
}

void SlotList::stopThreads()
{
    Slot *slot = slotInstance.get();
    if (!slot)
        return;
    stopping = true;
    {
        // Taken so that a thread between its predicate check and its wait
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(signals.lock);
    }
    signals.changed.notify_all();
    {
        std::lock_guard<std::mutex> guard(searchLock);
        vxtoken_cancelSearch(keySearch);
    }
    // Ends a removal wait on the key in progress.
    vxtoken_closeContextToken(slot->context());
    if (finderThread.joinable()) {
        finderThread.join();
        CK_LOG(VXLOGGER_INFO, "Joined finderThread");
    }
    if (removalThread.joinable()) {
        removalThread.join();
        CK_LOG(VXLOGGER_INFO, "Joined waiterThread %d", 0);
    }
}

void SlotList::waitForWaiters()
{
    std::unique_lock<std::mutex> guard(signals.lock);
    signals.changed.wait(guard, [] { return signals.waiters == 0; });
}

void SlotList::destroy()
{
    if (!slotInstance)
        return;
    Session::deleteAllSlotSessions(slotInstance.get());
    slotInstance->forget();
    {
        std::lock_guard<std::mutex> guard(searchLock);
        vxtoken_destroySearch(keySearch);
        keySearch = nullptr;
    }
    slotInstance.reset();
    slotLockSet = nullptr;
}

// ---- entry-point helpers ---------------------------------------------------

Slot *SlotList::byId(CK_SLOT_ID id) { return id == Slot::kSlotId ? slotInstance.get() : nullptr; }

Slot *SlotList::byIndex(CK_ULONG index) { return index < Slot::kSlotCount ? slotInstance.get() : nullptr; }

CK_RV SlotList::readyById(LockSet &held, CK_SLOT_ID id, Slot **slot)
{
    if (!byId(id))
        return CKR_SLOT_ID_INVALID;
    CK_RV rv = updateSlotList(held);
    if (rv != CKR_OK)
        return rv;
    // The lock was let go meanwhile: the slot is looked up afresh.
    *slot = byId(id);
    return *slot ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV SlotList::readyByIndex(LockSet &held, CK_ULONG index, Slot **slot)
{
    if (!byIndex(index))
        return CKR_SLOT_ID_INVALID;
    CK_RV rv = updateSlotList(held);
    if (rv != CKR_OK)
        return rv;
    *slot = byIndex(index);
    return *slot ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV SlotList::updateSlotList(LockSet &held)
{
    if (!slotInstance)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    initSlotList(&held, noCardsMode);
    std::unique_lock<std::mutex> guard(signals.lock);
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

CK_RV SlotList::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot)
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
        *slot = Slot::kSlotId;
    return CKR_OK;
}

bool SlotList::takeChanges() { return haveChanges.exchange(false); }

// ---- the threads -------------------------------------------------------------

void SlotList::finderLoop(Slot *slot, bool noCards)
{
    if (noCards) {
        CK_LOG(VXLOGGER_NOTICE, "Operating in NO CARDS mode");
        markListReady();
        return;
    }
    void *created = vxtoken_initSearchWithFlags(kSearchFlags);
    if (!created) {
        CK_LOG(VXLOGGER_ERROR, "Failed to initialize search");
        markListReady();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(searchLock);
        keySearch = created;
    }

    // Keys found while the slot holds another valid key wait here, oldest first.
    std::deque<TokenInfo *> queue;
    bool firstPassOver = false;
    while (!stopping) {
        TokenInfo *found = vxtoken_findNextToken(created, firstPassOver ? kSearchWaitMs : kFirstPassWaitMs);
        if (stopping)
            break;
        if (found) {
            CK_LOG(VXLOGGER_DEBUG, "vxtoken_findNextToken has found a token %p", static_cast<void *>(found));
        } else if (!firstPassOver) {
            CK_LOG(VXLOGGER_INFO, "Slot list populated");
            firstPassOver = true;
            markListReady();
        }
        while (found || !queue.empty()) {
            bool busy = slot->tokenInfo() && slot->keyValidity() != 0;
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
            attach(slot, next);
            // The one slot is taken: whatever else the first pass still
            // reports can only wait in the queue, so the slot list callers
            // wait for is already final. They need not sit out the search's
            // shortest wait for "nothing more" (a fifth of a second).
            if (!firstPassOver && slot->tokenInfo())
                markListReady();
            if (stopping)
                break;
        }
    }
    CK_LOG(VXLOGGER_INFO, "Finder thread exiting");
}

void SlotList::attach(Slot *slot, TokenInfo *info)
{
    slotLockSet->lock(slotLockSet->handle);
    bool attached = attachLocked(slot, info);
    slotLockSet->unlock(slotLockSet->handle);
    if (attached)
        signals.changed.notify_all();
}

bool SlotList::attachLocked(Slot *slot, TokenInfo *info)
{
    if (stopping || !module::initialized())
        return false;
    TokenInfo *previous = slot->attachKey(info);
    // The key it replaced is no longer valid: the search may report it
    // again when it comes back.
    if (previous && previous != info)
        vxtoken_forgetFoundToken(currentSearch(), previous);
    {
        std::lock_guard<std::mutex> guard(signals.lock);
        signals.eventPending = true;
        ++signals.attachGeneration;
    }
    haveChanges = true;
    return true;
}

void SlotList::detach(Slot *slot, uint64_t attachGeneration)
{
    slotLockSet->lock(slotLockSet->handle);
    bool detached = detachLocked(slot, attachGeneration);
    slotLockSet->unlock(slotLockSet->handle);
    if (detached)
        signals.changed.notify_all();
}

bool SlotList::detachLocked(Slot *slot, uint64_t attachGeneration)
{
    if (stopping || !module::initialized())
        return false;
    {
        // A key the finder has replaced meanwhile was already dropped.
        std::lock_guard<std::mutex> guard(signals.lock);
        if (signals.attachGeneration != attachGeneration)
            return false;
    }
    TokenInfo *info = slot->detachKey();
    if (!info)
        return false;
    vxtoken_forgetFoundToken(currentSearch(), info);
    {
        std::lock_guard<std::mutex> guard(signals.lock);
        signals.eventPending = true;
    }
    haveChanges = true;
    return true;
}

void SlotList::removalLoop(Slot *slot)
{
    uint64_t watched = 0;
    while (!stopping) {
        {
            std::unique_lock<std::mutex> guard(signals.lock);
            signals.changed.wait(guard, [&] { return stopping || signals.attachGeneration != watched; });
            watched = signals.attachGeneration;
        }
        if (stopping)
            break;
        int result;
        do {
            result = vxtoken_waitContextTokenRemoval(slot->context(), kRemovalWaitMs);
        } while (result == 0 && !stopping);
        if (stopping)
            break;
        if (result != 1) {
            CK_LOG(VXLOGGER_ERROR, "An error occured in vxtoken_waitContextTokenRemoval");
            continue;
        }
        CK_LOG(VXLOGGER_INFO, "Token removal detected");
        detach(slot, watched);
    }
    CK_LOG(VXLOGGER_INFO, "Removal thread exiting");
}

}  // namespace cryptoki
