// Mechanisms and cryptographic entry points.
#include "Log.h"
#include "Mechanisms.h"
#include "Module.h"
#include "Pkcs11.h"
#include "Session.h"
#include "SessionCall.h"
#include "Slot.h"
#include "SlotList.h"

using namespace cryptoki;

extern "C" {

// Only the slot's existence is checked: getMechanismList takes no slot, so every valid slot
// reports the same list.
CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    CK_TRACE();
    return module::lockedCall([&](LockSet &) -> CK_RV {
        if (!SlotList::byId(slotID))
            return CKR_SLOT_ID_INVALID;
        return getMechanismList(pMechanismList, pulCount);
    });
}

// Like C_GetMechanismList: the slot is only checked for existence and the info does not depend on
// it.
CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    CK_TRACE();
    return module::lockedCall([&](LockSet &) -> CK_RV {
        if (!SlotList::byId(slotID))
            return CKR_SLOT_ID_INVALID;
        return getMechanismInfo(type, pInfo);
    });
}

// An operation on the key holds a key transaction from its Init until it
// ends (Session::endTokenOperation).
CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) { return session.encryptInit(pMechanism, hKey); });
}

// Single-part form: the same path as C_EncryptUpdate, with the final flag true so the operation
// ends after this call.
CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) {
        return session.encryptUpdate(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen, true);
    });
}

// The final flag false keeps the operation open for further parts and C_EncryptFinal.
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) {
        return session.encryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen, false);
    });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    CK_TRACE();
    return withSession(
        hSession, [&](Session &session) { return session.encryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen); });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) { return session.decryptInit(pMechanism, hKey); });
}

// Single-part decryption, sharing decryptUpdate with C_DecryptUpdate and marked final by the last
// argument.
CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) {
        return session.decryptUpdate(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen, true);
    });
}

// With final false the operation stays open until C_DecryptFinal.
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) {
        return session.decryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, false);
    });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) { return session.decryptFinal(pLastPart, pulLastPartLen); });
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) { return session.signInit(pMechanism, hKey); });
}

// Unlike encryption and decryption, single-part signing has its own Session method rather than
// sharing signUpdate.
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen)
{
    CK_TRACE();
    return withSession(hSession,
                       [&](Session &session) { return session.sign(pData, ulDataLen, pSignature, pulSignatureLen); });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) { return session.signUpdate(pPart, ulPartLen); });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    CK_TRACE();
    return withSession(hSession, [&](Session &session) { return session.signFinal(pSignature, pulSignatureLen); });
}

// Runs in inTransaction, not withSession. The new handle is registered with the slot only on
// CKR_OK, and phKey is read only then. Registration is what lets C_DestroyObject's isIssued check
// accept the handle later.
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    CK_TRACE();
    return inTransaction(hSession, [&](Session &session) {
        CK_RV rv = session.generateKey(pMechanism, pTemplate, ulCount, phKey);
        if (rv == CKR_OK)
            session.slot()->handles().issue(*phKey);
        return rv;
    });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    CK_TRACE();
    // The private key's attributes follow from the generated key, but a
    // template that is announced and missing is still a caller's error.
    return inTransaction(hSession, [&](Session &session) -> CK_RV {
        // Checked before anything is generated, so a rejected call creates no key.
        if (ulPrivateKeyAttributeCount != 0 && !pPrivateKeyTemplate)
            return CKR_ARGUMENTS_BAD;
        CK_RV rv = session.generateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, phPublicKey,
                                           phPrivateKey);
        if (rv == CKR_OK) {
            // Both halves are registered, so each can later be destroyed on its own.
            session.slot()->handles().issue(*phPublicKey);
            session.slot()->handles().issue(*phPrivateKey);
        }
        return rv;
    });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    CK_TRACE();
    // Wrapping creates no object, so no handle is registered.
    return inTransaction(hSession, [&](Session &session) {
        return session.wrapKey(pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    });
}

// Keys come onto the key wrapped only as the key itself hands them out.
CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    CK_TRACE();
    // Logged at notice level so a host's attempt shows up in the log; the call itself does
    // nothing.
    CK_LOG(VXLOGGER_NOTICE, "C_UnwrapKey is not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR phKey)
{
    CK_TRACE();
    // The new key is the mechanism's parameter as a key of the key's own;
    // no template applies to it.
    return inTransaction(hSession, [&](Session &session) {
        // Only the mechanism and the base key reach the session; the template and its count are
        // never read.
        CK_RV rv = session.deriveKey(pMechanism, hBaseKey, phKey);
        if (rv == CKR_OK)
            session.slot()->handles().issue(*phKey);
        return rv;
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    CK_TRACE();
    // Runs without a transaction at this layer; the session handles the request.
    return withSession(hSession, [&](Session &session) { return session.getRandom(RandomData, ulRandomLen); });
}

// The key offers no digests, no verification, no recovery and no combined
// operations, and its random numbers need no seed.
CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR)
{
    // Each of these entry points only traces and returns CKR_FUNCTION_NOT_SUPPORTED; none of their
    // arguments is read.
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    // Seeding is refused the same way, whatever data is passed.
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"
