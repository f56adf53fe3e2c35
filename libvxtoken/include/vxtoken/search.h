/* Key search (smart-card readers and network keys) and waits for a key's
 * removal. Every call blocks on the caller's thread; vxtoken_cancelSearch may
 * come from another thread. */
#ifndef VXTOKEN_SEARCH_H
#define VXTOKEN_SEARCH_H

#include "vxtoken/context.h"
#include "vxtoken/export.h"
#include "vxtoken/tokeninfo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum VXTokenSearchFlags {
    VXTOKEN_SEARCH_PCSC = 1,            /* keys in smart-card readers */
    VXTOKEN_SEARCH_NETWORK = 2,         /* network keys */
    VXTOKEN_SEARCH_APP_CHECK = 4,       /* a card counts only when the key application selects */
    VXTOKEN_SEARCH_CAPABILITY_CHECK = 8 /* a card counts only when its capability bit 3 is set */
} VXTokenSearchFlags;

/* A search over readers and network keys (flags 3) without context. */
VXTOKEN_EXPORT void *vxtoken_initSearch(void);
VXTOKEN_EXPORT void *vxtoken_initSearchWithFlags(unsigned flags);
/* Searches that hold a reference on the context while they live; a live
 * context makes the search drop VXTOKEN_SEARCH_APP_CHECK. */
VXTOKEN_EXPORT void *vxtoken_initSearchWithContext(VXTokenContext ctx);
VXTOKEN_EXPORT void *vxtoken_initSearchWithContextAndFlags(VXTokenContext ctx, unsigned flags);
/* The next key this search has not reported, or NULL when none turned up
 * within ms (at least 200) or the search was cancelled. The info belongs to
 * the search: valid until vxtoken_forgetFoundToken or vxtoken_destroySearch;
 * copy it with vxtoken_dupTokenInfo to keep it longer. */
VXTOKEN_EXPORT TokenInfo *vxtoken_findNextToken(void *search, long ms);
/* Frees an info this search returned so the key can be reported again. */
VXTOKEN_EXPORT void vxtoken_forgetFoundToken(void *search, TokenInfo *info);
/* Ends a running vxtoken_findNextToken soon; from any thread. NULL ignored. */
VXTOKEN_EXPORT void vxtoken_cancelSearch(void *search);
/* Ends the search and frees every info it returned. NULL ignored. */
VXTOKEN_EXPORT void vxtoken_destroySearch(void *search);

/* 1 when the key was removed, 0 when still present after ms, -1 without a
 * key or for a key that cannot be watched (network keys). */
VXTOKEN_EXPORT int vxtoken_waitTokenRemoval(_TokenHandle *handle, long ms);
/* Waits for the removal of the context's key (or of the key in a reader when
 * the context has none): 1 removed or no key, 0 still present after ms. */
VXTOKEN_EXPORT int vxtoken_waitContextTokenRemoval(VXTokenContext ctx, long ms);
/* The same without taking the context mutex. */
VXTOKEN_EXPORT int vxtoken_waitContextTokenRemovalNonLocking(VXTokenContext ctx, long ms);

#ifdef __cplusplus
}
#endif

#endif
