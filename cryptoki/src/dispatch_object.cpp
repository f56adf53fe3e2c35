// Object entry points: search, attributes, creation and removal.
#include "Log.h"
#include "Pkcs11.h"
#include "Session.h"
#include "SessionCall.h"
#include "Slot.h"

using namespace cryptoki;

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) {
        return session.slot()->addNewCert(session.handle(), pTemplate, ulCount, phObject);
    });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) -> CK_RV {
        Slot *slot = session.slot();
        bool certificate = HandleRegistry::isCertificate(hObject);
        bool privateKey = HandleRegistry::isPrivateKey(hObject);
        bool publicKey = HandleRegistry::isPublicKey(hObject);
        bool dataObject = HandleRegistry::isDataObject(hObject);
        // The key's own key slots hold the user's keys (among them the
        // storage and container keys): nobody but the user deletes them,
        // whatever handle was found before a logout.
        if (hObject >= 1 && hObject < HandleRegistry::kUserKeyHandle && !slot->loggedIn)
            return CKR_USER_NOT_LOGGED_IN;
        // Key-slot objects and temporary keys are the session's business.
        if (!certificate && !privateKey && !publicKey && !dataObject)
            return session.destroyKey(hObject);
        if (!slot->handles().isIssued(hObject))
            return CKR_OBJECT_HANDLE_INVALID;
        if (session.type() == Session::kReadOnlyPublic || session.type() == Session::kReadOnlyUser)
            return CKR_SESSION_READ_ONLY;
        // The container is only changed with the user's login.
        if (!slot->loggedIn)
            return CKR_OBJECT_HANDLE_INVALID;
        if (certificate)
            return slot->removeCert(hObject);
        if (privateKey)
            return slot->removeKey(hObject);
        if (publicKey)
            return slot->removePubKey(hObject);
        return slot->removeDataObject(hObject);
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    CK_TRACE();
    return withSession(hSession,
                       [&](Session &session) { return session.getKeyAttributes(hObject, pTemplate, ulCount); });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    CK_TRACE();
    return withSession(hSession,
                       [&](Session &session) { return session.setKeyAttributes(hObject, pTemplate, ulCount); });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    CK_TRACE();
    return inTransaction(hSession, [&](Session &session) { return session.findKeys(pTemplate, ulCount); });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount)
{
    CK_TRACE();
    return withSession(
        hSession, [&](Session &session) { return session.getNextKey(phObject, ulMaxObjectCount, pulObjectCount); });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) { return session.resetSearch(); });
}

// Objects live in the key's container and cannot be copied or measured.
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"
