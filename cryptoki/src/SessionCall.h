// What an entry point on an open session does first: take the module lock
// (refused when the module is not initialised) and find the session.
#ifndef CRYPTOKI_SRC_SESSIONCALL_H
#define CRYPTOKI_SRC_SESSIONCALL_H

#include "Module.h"
#include "Pkcs11.h"
#include "Session.h"

namespace cryptoki {

// Runs work(session) under the module lock for an open session; the
// session lookup's code when the handle names none.
template <class Work> CK_RV withSession(CK_SESSION_HANDLE hSession, Work &&work)
{
    return module::lockedCall([&](LockSet &) -> CK_RV {
        CK_RV rv = CKR_OK;
        Session *session = Session::byHandle(hSession, &rv);
        return session ? work(*session) : rv;
    });
}

// Runs work(session) inside one key transaction of the session.
template <class Work> CK_RV inTransaction(CK_SESSION_HANDLE hSession, Work &&work)
{
    return withSession(hSession, [&](Session &session) -> CK_RV {
        session.startTransaction();
        CK_RV rv = work(session);
        session.endTransaction();
        return rv;
    });
}

}  // namespace cryptoki

#endif
