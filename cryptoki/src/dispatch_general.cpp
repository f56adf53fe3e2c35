// General-purpose entry points and the module's function list.
#include "Log.h"
#include "Module.h"
#include "Pkcs11.h"

using namespace cryptoki;

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    CK_TRACE();
    // pInitArgs is passed on unexamined; module::initialize decides what it accepts.
    return module::initialize(pInitArgs);
}

CK_RV C_Finalize(CK_VOID_PTR)
{
    CK_TRACE();
    // The argument is not read here.
    return module::finalize();
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    CK_TRACE();
    return module::getInfo(pInfo);
}

// The standard's calls for functions running in parallel with the
// application; the module runs every call to its end.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE)
{
    // Every entry point returns only when it has finished, so there is never a running function to
    // query or cancel.
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Declared here so the table below can take its address before the definition at the end of the
// file.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

}  // extern "C"

namespace {

// Version 2.20 of the standard, its 68 entries in the standard's order.
CK_FUNCTION_LIST functionList = {
    {2, 20},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

}  // namespace

// Hands out the address of the static table, which lives as long as the module is loaded; the
// caller gets a pointer, not a copy.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    CK_TRACE();
    if (ppFunctionList)
        *ppFunctionList = &functionList;
    return CKR_OK;
}
