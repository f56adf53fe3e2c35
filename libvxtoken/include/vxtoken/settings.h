/* The per-user settings of the token library, kept in ~/.vxtokenrc, one
 * "key=value" line each:
 *   useSsl          "yes" or "no": TLS to the front end; only an explicit
 *                   "no" turns it off (the two calls below).
 *   defaultToken    the text form of the key the library opens without asking.
 *   newVerifierKey  64 hex digits: the AES-256 key a new access-code verifier
 *                   is sealed with for the front end when the operation made no
 *                   proof of a current code whose session key could seal it
 *                   (setting a first code). The front end must use the same
 *                   key. Absent or empty: the library's built-in default;
 *                   any other value makes such an operation fail. */
#ifndef VXTOKEN_SETTINGS_H
#define VXTOKEN_SETTINGS_H

#include "vxtoken/export.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* True unless the user explicitly turned TLS off with "useSsl=no". */
VXTOKEN_EXPORT bool vxtoken_getSsl(void);
/* Stores "useSsl=yes" (on != 0) or "useSsl=no". */
VXTOKEN_EXPORT void vxtoken_setSsl(int on);

#ifdef __cplusplus
}
#endif

#endif
