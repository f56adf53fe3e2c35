/* The module's own exports beside the standard function list, called by
 * name (the dashboard uses them). Slot indexes are positions in the module's
 * slot list: the one slot has index 0. */
#ifndef VEXLOR_CRYPTOKI_H
#define VEXLOR_CRYPTOKI_H

#include <stdarg.h>

#include <p11-kit/pkcs11.h>

#include "vxtoken/tokeninfo.h"

#if defined(VEXLOR_CRYPTOKI_BUILDING)
#define VEXLOR_CRYPTOKI_EXPORT __attribute__((visibility("default")))
#else
#define VEXLOR_CRYPTOKI_EXPORT
#endif

/* C_IsTokenChanged: a key was attached or detached since the last call. */
#define VEXLOR_CKR_TOKEN_CHANGED 0x65UL

#ifdef __cplusplus
extern "C" {
#endif

/* The number of slots holding a valid key (0 or 1); the first call waits
 * until the key search's first pass is over. CKR_CRYPTOKI_NOT_INITIALIZED
 * (in the same value range) before C_Initialize. */
VEXLOR_CRYPTOKI_EXPORT CK_ULONG C_GetAvailableTokensCount(void);
/* The slot's attached key (owned by the module, valid until the key is
 * detached) or NULL with CKR_TOKEN_NOT_PRESENT. */
VEXLOR_CRYPTOKI_EXPORT CK_RV C_GetVXTokenInfo(CK_ULONG slotIndex, TokenInfo **info);
/* VEXLOR_CKR_TOKEN_CHANGED once after a key was attached or detached, else 0. */
VEXLOR_CRYPTOKI_EXPORT CK_RV C_IsTokenChanged(void);
/* A line in the suite log under the name set with C_SetLogName; no lock,
 * usable before C_Initialize. */
VEXLOR_CRYPTOKI_EXPORT int C_LogMessage(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
VEXLOR_CRYPTOKI_EXPORT int C_LogMessagev(int level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
/* Keeps at most 31 characters of name. */
VEXLOR_CRYPTOKI_EXPORT void C_SetLogName(const char *name);

#ifdef __cplusplus
}
#endif

#endif
