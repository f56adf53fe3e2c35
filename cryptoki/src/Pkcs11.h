// The standard PKCS#11 declarations, with the C_ entry points given default
// visibility: the module is built with hidden symbols, and hosts look up
// C_GetFunctionList (and some the other standard names) with dlsym.
#ifndef CRYPTOKI_SRC_PKCS11_H
#define CRYPTOKI_SRC_PKCS11_H

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

#endif
