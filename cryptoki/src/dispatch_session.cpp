// Session and login entry points.
#include "Log.h"
#include "Module.h"
#include "Pkcs11.h"
#include "Session.h"
#include "SessionCall.h"
#include "Slot.h"
#include "SlotList.h"

using namespace cryptoki;

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession)
{
    CK_TRACE();
    if (!phSession)
        return CKR_ARGUMENTS_BAD;
    return module::lockedCall([&](LockSet &held) -> CK_RV {
        // A host may open its session right after C_Initialize, before the
        // finder has attached the key that was there all along.
        Slot *slot = nullptr;
        if (CK_RV rv = SlotList::readyById(held, slotID, &slot); rv != CKR_OK)
            return rv;
        // Certificates and public keys are listed from the public copy
        // before any login; a session opens also when it cannot be read.
        if (!slot->loggedIn)
            slot->getPublicInfo();
        return Session::addNewSession(slot, flags, phSession);
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    CK_TRACE();
    return module::lockedCall([&](LockSet &) { return Session::deleteSessionByNumber(hSession); });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    CK_TRACE();
    return module::lockedCall([&](LockSet &) -> CK_RV {
        Slot *slot = SlotList::byId(slotID);
        if (!slot)
            return CKR_SLOT_ID_INVALID;
        Session::deleteAllSlotSessions(slot);
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    CK_TRACE();
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    return withSession(hSession, [&](Session &session) { return session.getInfo(pInfo); });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    CK_TRACE();
    // The token has one user and no security officer.
    if (userType != CKU_USER)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (!pPin && ulPinLen != 0)
        return CKR_ARGUMENTS_BAD;
    return withSession(hSession, [&](Session &session) {
        return session.slot()->connectAndAuthorize(reinterpret_cast<const char *>(pPin), ulPinLen);
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) { return session.slot()->logout(); });
}

// Operations run on the key and their state cannot be carried elsewhere.
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"
