// Module-wide state: the counted initialisation, the installed lock set and
// the gate every locked entry point passes.
#ifndef CRYPTOKI_SRC_MODULE_H
#define CRYPTOKI_SRC_MODULE_H

#include <exception>
#include <new>

#include "LockSet.h"
#include "Pkcs11.h"

namespace cryptoki::module {

CK_RV initialize(CK_VOID_PTR initArgs);
CK_RV finalize();
CK_RV getInfo(CK_INFO_PTR info);

// Set from the first C_Initialize until the last C_Finalize.
bool initialized();
// Whether the host allows dialogs (recorded at the first C_Initialize).
bool guiAllowed();

// Registers a locked call and takes the module lock. NULL (and nothing
// held) when the module is not initialised, or was finalised while the
// caller waited for the lock.
LockSet *enterLocked();
// Releases the lock taken by enterLocked and lets a waiting C_Finalize go on.
void leaveLocked(LockSet *set);

// Runs work(lockSet) under the module lock; CKR_CRYPTOKI_NOT_INITIALIZED
// when the module is not initialised. Work that waits may release and take
// the lock again through the set it is given.
template <class Work> CK_RV lockedCall(Work &&work)
{
    LockSet *set = enterLocked();
    if (!set)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv;
    try {
        rv = work(*set);
    } catch (const std::bad_alloc &) {
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    leaveLocked(set);
    return rv;
}

}  // namespace cryptoki::module

#endif
