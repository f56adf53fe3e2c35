// The module's slot list: its one slot, and the finder and removal threads
// that keep the slot's key current. The finder attaches the keys the
// token library's search reports, the removal thread detaches a key that
// goes away; calls that depend on the slot's key wait for the finder's
// first pass, and C_WaitForSlotEvent waits for attachments and removals.
#ifndef CRYPTOKI_SRC_SLOTLIST_H
#define CRYPTOKI_SRC_SLOTLIST_H

#include <stdint.h>

#include <vxtoken.h>

#include "LockSet.h"
#include "Pkcs11.h"

namespace cryptoki {

class Slot;

class SlotList {
public:
    // ---- lifecycle, driven by C_Initialize and the last C_Finalize
    // Builds the slot when missing and starts whichever thread is not
    // running. The module lock is held, or the module is not yet open to
    // callers.
    static void initSlotList(LockSet *lockSet, bool noCards);
    // Wakes every wait on slot signals (with the module lock held, right
    // after `initialized` was cleared).
    static void beginShutdown();
    // Stops and joins both threads; without the module lock, which they take.
    static void stopThreads();
    // Returns once no thread waits in C_WaitForSlotEvent any more.
    static void waitForWaiters();
    // Deletes the slot; nothing may use it any more.
    static void destroy();

    // ---- entry-point helpers
    static Slot *byId(CK_SLOT_ID id);
    static Slot *byIndex(CK_ULONG index);
    // With the module lock held: restarts a thread that failed to start and
    // waits (releasing the lock meanwhile) until the finder's first pass is
    // over. CKR_CRYPTOKI_NOT_INITIALIZED when the module was finalised
    // while waiting.
    static CK_RV updateSlotList(LockSet &held);
    // For calls that depend on the slot's key: waits, as updateSlotList
    // does, for the finder's first pass, then finds the slot. 0 with
    // *slot set; CKR_SLOT_ID_INVALID for an unknown ID or index, or the
    // wait's CKR_CRYPTOKI_NOT_INITIALIZED.
    static CK_RV readyById(LockSet &held, CK_SLOT_ID id, Slot **slot);
    static CK_RV readyByIndex(LockSet &held, CK_ULONG index, Slot **slot);
    // C_WaitForSlotEvent (takes the module lock itself).
    static CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot);
    // Reads and clears the "key attached or detached" flag.
    static bool takeChanges();

private:
    static void finderLoop(Slot *slot, bool noCards);
    static void removalLoop(Slot *slot);
    // Attach and detach, taking the module lock; the *Locked forms expect
    // it held. Both return whether the slot changed.
    static void attach(Slot *slot, TokenInfo *info);
    static void detach(Slot *slot, uint64_t attachGeneration);
    static bool attachLocked(Slot *slot, TokenInfo *info);
    static bool detachLocked(Slot *slot, uint64_t attachGeneration);
};

}  // namespace cryptoki

#endif
