#include "LockSet.h"

#include <mutex>
#include <new>

namespace cryptoki {

CK_RV CKW_createLock(void **out)
{
    if (!out)
        return CKR_ARGUMENTS_BAD;
    // The handle is an opaque pointer that the host-facing mutex functions
    // pass around, so the mutex lives on the heap until CKW_destroyLock.
    *out = new (std::nothrow) std::mutex;
    return *out ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV CKW_destroyLock(void *mutex)
{
    delete static_cast<std::mutex *>(mutex);
    return CKR_OK;
}

CK_RV CKW_lock(void *mutex)
{
    if (mutex)
        static_cast<std::mutex *>(mutex)->lock();
    return CKR_OK;
}

CK_RV CKW_unlock(void *mutex)
{
    if (mutex)
        static_cast<std::mutex *>(mutex)->unlock();
    return CKR_OK;
}

LockSet osLockSet()
{
    LockSet set;
    set.create = CKW_createLock;
    set.destroy = CKW_destroyLock;
    set.lock = CKW_lock;
    set.unlock = CKW_unlock;
    return set;
}

}  // namespace cryptoki
