/* Descriptors of found keys and their text forms ("PCSC:<reader>" and
 * "IP:<host>:<port>"). */
#ifndef VXTOKEN_TOKENINFO_H
#define VXTOKEN_TOKENINFO_H

#include "vxtoken/export.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VXTOKEN_KIND_PCSC 0
#define VXTOKEN_KIND_NETWORK 1

/* Details of a network key (kind 1); both texts malloc'd. */
typedef struct TokenInfoNetworkDetails {
    char *host;
    char *port;
} TokenInfoNetworkDetails;

/* malloc'd; freed only with vxtoken_freeTokenInfo. */
typedef struct TokenInfo {
    char *name;    /* reader name, or the display name of a network key */
    int kind;      /* VXTOKEN_KIND_PCSC or VXTOKEN_KIND_NETWORK */
    void *details; /* NULL for kind 0; TokenInfoNetworkDetails * for kind 1 */
} TokenInfo;

/* An open key. */
typedef struct _TokenHandle _TokenHandle;

/* NULL for NULL, an unknown prefix, or "IP:" without a non-empty host and port. */
VXTOKEN_EXPORT TokenInfo *vxtoken_tokenInfoFromString(const char *text);
/* malloc'd text form (free with vxtoken_freeBuffer); NULL for NULL or another kind. */
VXTOKEN_EXPORT char *vxtoken_tokenInfoToString(const TokenInfo *info);
VXTOKEN_EXPORT void vxtoken_freeTokenInfo(TokenInfo *info);
VXTOKEN_EXPORT TokenInfo *vxtoken_dupTokenInfo(const TokenInfo *info);
/* Same kind and, for kind 0, the same reader, for kind 1 the same host and port. */
VXTOKEN_EXPORT bool vxtoken_isSameToken(const TokenInfo *a, const TokenInfo *b);

#ifdef __cplusplus
}
#endif

#endif
