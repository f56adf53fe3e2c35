// Session and login entry points.
#include "Log.h"
#include "Pkcs11.h"

extern "C" {

// Sessions and the login to the key's user container are not offered yet:
// these return CKR_FUNCTION_NOT_SUPPORTED until they are.
CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_Logout(CK_SESSION_HANDLE)
{
    CK_TRACE();
    return CKR_FUNCTION_NOT_SUPPORTED;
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

} // extern "C"
