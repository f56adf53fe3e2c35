// The module-wide lock: either the host's four mutex functions or the
// module's own, with the mutex they made.
#ifndef CRYPTOKI_SRC_LOCKSET_H
#define CRYPTOKI_SRC_LOCKSET_H

#include "Pkcs11.h"

namespace cryptoki {

struct LockSet {
    CK_CREATEMUTEX create = nullptr;
    CK_DESTROYMUTEX destroy = nullptr;
    CK_LOCKMUTEX lock = nullptr;
    CK_UNLOCKMUTEX unlock = nullptr;
    void *handle = nullptr;
};

// The module's own mutex functions (a plain, non-recursive mutex). NULL
// handles are ignored; every result is CKR_OK except CKR_HOST_MEMORY when
// no mutex can be made.
CK_RV CKW_createLock(void **out);
CK_RV CKW_destroyLock(void *mutex);
CK_RV CKW_lock(void *mutex);
CK_RV CKW_unlock(void *mutex);

// The module's own lock set, without a mutex yet.
LockSet osLockSet();

}  // namespace cryptoki

#endif
