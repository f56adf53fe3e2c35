#include "Module.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gnutls/gnutls.h>

#include "Log.h"
#include "Slot.h"
#include "SlotList.h"
#include "Text.h"

namespace cryptoki::module {

namespace {

// Hosts set this bit (outside the standard's flags) to forbid dialogs.
constexpr CK_FLAGS kNoDialogsFlag = 0x40000000;

// C_Initialize and C_Finalize run one at a time, so a new initialisation
// never meets the tear-down of the previous one half done.
std::mutex lifecycle;

// The gate of the locked entry points: the installed lock set (NULL while
// not initialised) and the number of calls that passed the gate, which the
// last C_Finalize waits for before it frees what they may still touch.
std::mutex gateLock;
std::condition_variable gateDrained;
LockSet *installed = nullptr;
long activeCalls = 0;

std::atomic<long long> initCount{0};
std::atomic<bool> initializedFlag{false};
std::atomic<bool> guiFlag{false};
bool gnutlsInitialized = false;

// An environment switch is on when set to anything but "0".
bool switchedOn(const char *name)
{
    const char *value = getenv(name);
    return value && strcmp(value, "0") != 0;
}

}  // namespace

bool initialized() { return initializedFlag.load(); }

bool guiAllowed() { return guiFlag.load(); }

LockSet *enterLocked()
{
    LockSet *set;
    {
        std::lock_guard<std::mutex> guard(gateLock);
        set = installed;
        if (!set || !set->handle)
            return nullptr;
        ++activeCalls;
    }
    set->lock(set->handle);
    if (!initializedFlag.load()) {
        // The last C_Finalize ran while this call waited for the lock.
        leaveLocked(set);
        return nullptr;
    }
    return set;
}

void leaveLocked(LockSet *set)
{
    set->unlock(set->handle);
    std::lock_guard<std::mutex> guard(gateLock);
    if (--activeCalls == 0)
        gateDrained.notify_all();
}

CK_RV initialize(CK_VOID_PTR initArgs)
{
    LockSet chosen = osLockSet();
    bool gui = true;
    if (initArgs) {
        auto *args = static_cast<CK_C_INITIALIZE_ARGS *>(initArgs);
        // The slot's key-finder and key-removal threads are the module's
        // way of seeing keys come and go: a host that forbids them is
        // refused, and nothing changes.
        if (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS)
            return CKR_NEED_TO_CREATE_THREADS;
        // The host's mutex functions only when it gives all four and does
        // not let the module use the system's locking.
        if (!(args->flags & CKF_OS_LOCKING_OK) && args->CreateMutex && args->DestroyMutex && args->LockMutex &&
            args->UnlockMutex) {
            chosen.create = args->CreateMutex;
            chosen.destroy = args->DestroyMutex;
            chosen.lock = args->LockMutex;
            chosen.unlock = args->UnlockMutex;
        }
        gui = !(args->flags & kNoDialogsFlag);
    }

    std::lock_guard<std::mutex> life(lifecycle);
    {
        std::lock_guard<std::mutex> guard(gateLock);
        if (installed) {
            // Already initialised: only counted; the arguments have no effect.
            ++initCount;
            return CKR_OK;
        }
    }

    auto set = std::make_unique<LockSet>(chosen);
    set->create(&set->handle);
    if (!set->handle) {
        // Without a mutex no entry point could ever run.
        CK_LOG(VXLOGGER_ERROR, "Creating the module mutex failed");
        return CKR_CANT_LOCK;
    }
    ++initCount;
    if (switchedOn("VEXLOR_CRYPTOKI_NO_GUI"))
        gui = false;
    bool noCards = switchedOn("VEXLOR_CRYPTOKI_NO_CARDS");
    guiFlag = gui;
    if (!gnutlsInitialized) {
        gnutls_global_init();
        gnutlsInitialized = true;
    }
    initializedFlag = true;
    // The threads take the new mutex to attach keys; callers can reach the
    // module only once the gate below is open.
    SlotList::initSlotList(set.get(), noCards);
    {
        std::lock_guard<std::mutex> guard(gateLock);
        installed = set.release();
    }
    CK_LOG(VXLOGGER_NOTICE, "Cryptoki library initialized");
    return CKR_OK;
}

CK_RV finalize()
{
    std::lock_guard<std::mutex> life(lifecycle);
    LockSet *set;
    {
        std::lock_guard<std::mutex> guard(gateLock);
        set = installed;
    }
    if (!set)
        return CKR_CRYPTOKI_NOT_INITIALIZED;

    set->lock(set->handle);
    if (--initCount > 0) {
        set->unlock(set->handle);
        return CKR_OK;
    }
    // Last user. No new call passes the gate; calls waiting for the lock see
    // the module finalised; waits on slot signals end.
    initializedFlag = false;
    {
        std::lock_guard<std::mutex> guard(gateLock);
        installed = nullptr;
    }
    SlotList::beginShutdown();
    // The slot threads take the module lock to attach and detach keys, so it
    // is released before they are joined.
    set->unlock(set->handle);
    SlotList::stopThreads();
    {
        std::unique_lock<std::mutex> guard(gateLock);
        gateDrained.wait(guard, [] { return activeCalls == 0; });
    }
    SlotList::waitForWaiters();
    SlotList::destroy();
    if (gnutlsInitialized) {
        gnutlsInitialized = false;
        gnutls_global_deinit();
    }
    std::unique_ptr<LockSet> removed(set);
    removed->destroy(removed->handle);
    CK_LOG(VXLOGGER_NOTICE, "Cryptoki library uninitialized");
    return CKR_OK;
}

CK_RV getInfo(CK_INFO_PTR info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = CK_INFO{};
    // The same version as the function list.
    info->cryptokiVersion = {2, 20};
    text::pad(info->manufacturerID, "VEXLOR");
    info->flags = 0;
    text::pad(info->libraryDescription, "VEXLOR PKCS#11 library");
    info->libraryVersion = {0, 1};
    return CKR_OK;
}

}  // namespace cryptoki::module
