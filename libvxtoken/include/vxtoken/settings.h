/* The per-user TLS choice of the token library, kept in ~/.vxtokenrc. */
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
