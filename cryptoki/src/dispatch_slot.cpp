// Slot and token entry points.
#include "Log.h"
#include "Module.h"
#include "Pkcs11.h"
#include "Slot.h"
#include "SlotList.h"

using namespace cryptoki;

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    CK_TRACE();
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    return module::lockedCall([&](LockSet &held) -> CK_RV {
        // Waits for the finder's first pass; a module finalised meanwhile
        // leaves no slot to report.
        if (SlotList::updateSlotList(held) != CKR_OK || !module::initialized())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        CK_SLOT_ID found[Slot::kSlotCount];
        CK_ULONG count = 0;
        for (CK_ULONG index = 0; index < Slot::kSlotCount; ++index) {
            Slot *slot = SlotList::byIndex(index);
            if (!slot)
                continue;
            if (tokenPresent) {
                CK_TOKEN_INFO token;
                if (slot->getTokenInfo(&token) != CKR_OK || !(token.flags & CKF_RNG))
                    continue;
            }
            found[count++] = slot->id();
        }
        CK_ULONG capacity = *pulCount;
        *pulCount = count;
        if (!pSlotList)
            return CKR_OK;
        if (capacity < count)
            return CKR_BUFFER_TOO_SMALL;
        for (CK_ULONG i = 0; i < count; ++i)
            pSlotList[i] = found[i];
        return CKR_OK;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    CK_TRACE();
    return module::lockedCall([&](LockSet &held) -> CK_RV {
        // A key present at start is reported once the finder has seen it.
        Slot *slot = nullptr;
        CK_RV rv = SlotList::readyById(held, slotID, &slot);
        return rv == CKR_OK ? slot->getInfo(pInfo) : rv;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    CK_TRACE();
    return module::lockedCall([&](LockSet &held) -> CK_RV {
        Slot *slot = nullptr;
        CK_RV rv = SlotList::readyById(held, slotID, &slot);
        return rv == CKR_OK ? slot->getTokenInfo(pInfo) : rv;
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    CK_TRACE();
    return SlotList::waitForSlotEvent(flags, pSlot);
}

// The key is personalised and its access code chosen through the key
// service, never through a PKCS#11 host.
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"
