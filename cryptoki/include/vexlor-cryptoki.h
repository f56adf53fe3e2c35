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
/* The certificates and public keys of the key without a login: the public
 * copy of the user's container, read from the key service when it is not
 * loaded yet. *container points into the module (the decoded UserContainer
 * value, never freed by the caller) and stays valid until the next call into
 * the module; it is empty when the read failed, whose result is returned. */
struct UserContainer;
VEXLOR_CRYPTOKI_EXPORT CK_RV C_GetPublicTokenData(CK_ULONG slotIndex, struct UserContainer **container);
/* Ends the key-service session and drops the public copy (read again on
 * the next use). */
VEXLOR_CRYPTOKI_EXPORT CK_RV C_ResetPubInfo(void);
/* Hands in the access code for the next C_Login (which may then pass an
 * empty PIN); it is used for that one login and wiped. */
VEXLOR_CRYPTOKI_EXPORT CK_RV C_SetTokenPassword(CK_ULONG slotIndex, const char *password, CK_ULONG length);
/* Bytes handed to the import export, passed by value. */
typedef struct vexlor_octet_string {
    unsigned char *data;
    unsigned int len;
} vexlor_octet_string;
/* An RSA private key as unsigned big-endian integers (no private exponent). */
typedef struct vexlor_private_key_crt {
    vexlor_octet_string n, e, p, q, dP, dQ, qInv;
} vexlor_private_key_crt;
/* Logged in: loads the key into the Tessivo key, stores certificate and
 * wrapped key as one new entry (pkcsID = the key's 20-byte identifier, the
 * label as given; an empty one shows as the identifier in hexadecimal) and
 * writes the user's records. 0x101 not logged in, 0x13 certificate or key
 * not usable, 0x30 the key refused the key, 5 the records were not written
 * (the entry stays until logout). */
VEXLOR_CRYPTOKI_EXPORT CK_RV C_ImportCertAndKey(CK_ULONG slotIndex, vexlor_octet_string label,
                                                vexlor_octet_string certificateDer, vexlor_private_key_crt key);
/* Logged in: removes the entry with this pkcsID and writes the records;
 * handles of certificates and keys found earlier must be found again.
 * 0x82 when there is no such entry. */
VEXLOR_CRYPTOKI_EXPORT CK_RV C_RemoveContainerByID(CK_ULONG slotIndex, unsigned char *pkcsID, CK_ULONG length);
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
