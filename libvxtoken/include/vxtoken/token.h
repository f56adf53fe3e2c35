/* Open keys: handles, validity, and the key-status record. */
#ifndef VXTOKEN_TOKEN_H
#define VXTOKEN_TOKEN_H

#include <stdint.h>

#include "vxtoken/context.h"
#include "vxtoken/export.h"
#include "vxtoken/tokeninfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a key says about its state. Returned by value; all zero when no key
 * could be opened. */
typedef struct VXTokenStatus {
    int32_t flags;    /* the key's flags byte; -1 when they cannot be read */
    int32_t state;    /* 1-8 (1 unknown key, 2 key by its ATR only, 3-8 by
                         its flags); 0 only in the all-zero record */
    int32_t aidValue; /* the application's value; -1 when it cannot be read */
    uint8_t info10[64];
    uint16_t info10Length;
    uint8_t info18[64];
    uint16_t info18Length;
    char extraText[64]; /* zero-filled behind the text */
} VXTokenStatus;

/* Connects to the key of the info and selects its application; NULL info
 * means the first PC/SC reader with a card. NULL when either step fails. */
VXTOKEN_EXPORT _TokenHandle *vxtoken_openToken(const TokenInfo *info);
/* Closes the key and frees the handle; NULL is ignored. A handle lent to a
 * context (parameter 4) must stay open while the context uses it. */
VXTOKEN_EXPORT void vxtoken_closeToken(_TokenHandle *handle);
/* The key's validity: 0 gone, 1 present, 2 present after a card reset (PC/SC
 * keys); -1 for a NULL handle. */
VXTOKEN_EXPORT int vxtoken_isTokenValid(_TokenHandle *handle);
/* The validity of the context's current key; 0 without one or for an
 * invalid context. Takes no lock. */
VXTOKEN_EXPORT int vxtoken_isContextTokenValid(VXTokenContext ctx);
/* Drops the context's current key (closing it when the context owns it). */
VXTOKEN_EXPORT void vxtoken_closeContextToken(VXTokenContext ctx);

/* The status of the key of the info (NULL: the first PC/SC reader with a
 * card). When atr, *atr and atrLength are all given, *atrLength is the
 * capacity of *atr; the key's ATR is copied there when it fits and
 * *atrLength set to its length (0 when it was not copied). */
VXTOKEN_EXPORT VXTokenStatus vxtoken_getTokenStatus(const TokenInfo *info, unsigned char **atr, int *atrLength);
/* The same on an open key; all zero for a NULL handle. */
VXTOKEN_EXPORT VXTokenStatus vxtoken_getTokenStatusByHandle(_TokenHandle *handle, unsigned char **atr, int *atrLength);
/* The same on the context's current key; flags -1 and state 1 without a key
 * or for an invalid context. */
VXTOKEN_EXPORT VXTokenStatus vxtoken_getContextTokenStatus(VXTokenContext ctx);

#ifdef __cplusplus
}
#endif

#endif
