// The module's own exports for the dashboard's certificate store: a PKCS #12
// identity goes in as one entry, an entry leaves by its CKA_ID.
#include "Pkcs11.h"

#include <vexlor-cryptoki.h>

#include "Log.h"
#include "Module.h"
#include "Slot.h"
#include "SlotList.h"

using namespace cryptoki;

extern "C" {

CK_RV C_ImportCertAndKey(CK_ULONG slotIndex, vexlor_octet_string label, vexlor_octet_string certificateDer,
                         vexlor_private_key_crt key)
{
    CK_TRACE();
    if (slotIndex >= Slot::kSlotCount)
        return CKR_SLOT_ID_INVALID;
    return module::lockedCall([&](LockSet &) -> CK_RV {
        Slot *slot = SlotList::byIndex(slotIndex);
        return slot ? slot->importCertAndKey(label, certificateDer, key) : CKR_SLOT_ID_INVALID;
    });
}

CK_RV C_RemoveContainerByID(CK_ULONG slotIndex, unsigned char *pkcsID, CK_ULONG length)
{
    CK_TRACE();
    if (slotIndex >= Slot::kSlotCount)
        return CKR_SLOT_ID_INVALID;
    return module::lockedCall([&](LockSet &) -> CK_RV {
        Slot *slot = SlotList::byIndex(slotIndex);
        return slot ? slot->removeContainerByID(pkcsID, length) : CKR_SLOT_ID_INVALID;
    });
}

}  // extern "C"
