// The module's own exports for the dashboard.
#include <string.h>

#include <mutex>

#include "Pkcs11.h"

#include <vexlor-cryptoki.h>

#include "Log.h"
#include "Module.h"
#include "Slot.h"
#include "SlotList.h"

using namespace cryptoki;

namespace {

// The component name of C_LogMessage; hosts may rename it from any thread.
std::mutex logNameLock;
// Always zero-terminated: C_SetLogName zeroes all 32 bytes before copying at most 31, and readers
// copy the whole array under logNameLock.
char logName[32];

}  // namespace

extern "C" {

CK_ULONG C_GetAvailableTokensCount(void)
{
    CK_TRACE();
    CK_ULONG count = 0;
    // Counts slots in index order and stops at the first slot that is absent or whose token info
    // does not read, so any token after such a gap is not counted. A failed slot-list update is
    // reported as not initialized.
    CK_RV rv = module::lockedCall([&](LockSet &held) -> CK_RV {
        if (SlotList::updateSlotList(held) != CKR_OK)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        CK_TOKEN_INFO token;
        for (CK_ULONG index = 0; index < Slot::kSlotCount; ++index) {
            Slot *slot = SlotList::byIndex(index);
            if (!slot || slot->getTokenInfo(&token) != CKR_OK)
                break;
            ++count;
        }
        return CKR_OK;
    });
    // The count and an error code share one return value: on failure the caller gets the CK_RV
    // number in place of a count.
    return rv == CKR_OK ? count : rv;
}

CK_RV C_GetVXTokenInfo(CK_ULONG slotIndex, TokenInfo **info)
{
    CK_TRACE();
    if (slotIndex >= Slot::kSlotCount)
        return CKR_SLOT_ID_INVALID;
    // *info is cleared only after the pointer check, so every later error leaves it null.
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = nullptr;
    return module::lockedCall([&](LockSet &held) -> CK_RV {
        Slot *slot = nullptr;
        // readyByIndex does the lookup under the held locks and fails with its own code; a ready
        // slot whose tokenInfo is null is reported as no token present.
        if (CK_RV rv = SlotList::readyByIndex(held, slotIndex, &slot); rv != CKR_OK)
            return rv;
        *info = slot->tokenInfo();
        return *info ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
    });
}

CK_RV C_GetPublicTokenData(CK_ULONG slotIndex, struct UserContainer **container)
{
    CK_TRACE();
    if (slotIndex >= Slot::kSlotCount)
        return CKR_SLOT_ID_INVALID;
    if (!container)
        return CKR_ARGUMENTS_BAD;
    *container = nullptr;
    return module::lockedCall([&](LockSet &held) -> CK_RV {
        Slot *slot = nullptr;
        if (CK_RV rv = SlotList::readyByIndex(held, slotIndex, &slot); rv != CKR_OK)
            return rv;
        CK_RV rv = slot->getPublicInfo();
        // Handed out also when the read failed: then it is empty.
        *container = slot->publicContainer();
        return rv;
    });
}

CK_RV C_ResetPubInfo(void)
{
    CK_TRACE();
    return module::lockedCall([&](LockSet &) -> CK_RV {
        // Only the slot at index 0 is reset; with no such slot the call succeeds without doing
        // anything.
        Slot *slot = SlotList::byIndex(0);
        return slot ? slot->removePubinfo() : CKR_OK;
    });
}

CK_RV C_SetTokenPassword(CK_ULONG slotIndex, const char *password, CK_ULONG length)
{
    CK_TRACE();
    if (slotIndex >= Slot::kSlotCount)
        return CKR_SLOT_ID_INVALID;
    return module::lockedCall([&](LockSet &) -> CK_RV {
        Slot *slot = SlotList::byIndex(slotIndex);
        return slot ? slot->setPassword(password, length) : CKR_SLOT_ID_INVALID;
    });
}

CK_RV C_IsTokenChanged(void)
{
    CK_TRACE();
    return module::lockedCall([&](LockSet &held) -> CK_RV {
        CK_RV rv = SlotList::updateSlotList(held);
        if (rv != CKR_OK)
            return rv;
        // takeChanges is consulted only after a successful update; a true result becomes the
        // module's own token-changed code, not an error.
        return SlotList::takeChanges() ? VEXLOR_CKR_TOKEN_CHANGED : CKR_OK;
    });
}

int C_LogMessagev(int level, const char *format, va_list args)
{
    // The name is copied out under the lock and logging runs on the copy, so a concurrent
    // C_SetLogName cannot change it mid-message and the lock is not held during output.
    char name[sizeof logName];
    {
        std::lock_guard<std::mutex> guard(logNameLock);
        memcpy(name, logName, sizeof name);
    }
    return vxlogger_vlog(level, name, format, args);
}

int C_LogMessage(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = C_LogMessagev(level, format, args);
    va_end(args);
    return result;
}

void C_SetLogName(const char *name)
{
    std::lock_guard<std::mutex> guard(logNameLock);
    memset(logName, 0, sizeof logName);
    // A null name leaves the name empty; a longer name is cut to 31 bytes, and the zeroed last
    // byte stays the terminator.
    if (name)
        strncpy(logName, name, sizeof logName - 1);
}

}  // extern "C"
