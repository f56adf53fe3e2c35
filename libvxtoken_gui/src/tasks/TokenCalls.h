// The token-library calls the tasks make, reached through one table so that
// tests can stand in for the token library. The table in use is the real
// library unless replaced.
#ifndef VXTOKEN_GUI_TASKS_TOKENCALLS_H
#define VXTOKEN_GUI_TASKS_TOKENCALLS_H

#include <stddef.h>

#include "vxtoken.h"

namespace VEXLOR {

struct TokenCalls {
    VXTokenResult (*transferTicket)(VXTokenContext ctx, const char *ticket, void *userData);
    VXTokenResult (*vadidiOperationWithParam)(VXTokenContext ctx, const char *operation, const void *param,
                                              size_t paramLength, void *userData);
    VXTokenResult (*userCommands)(VXTokenContext ctx, void *userData);
    VXTokenResult (*getUserData)(VXTokenContext ctx, const char *key, size_t keyLength, void **data,
                                 size_t *dataLength);
    VXTokenResult (*setUserData)(VXTokenContext ctx, const char *key, size_t keyLength, const void *data,
                                 size_t dataLength);
    int (*waitContextTokenRemoval)(VXTokenContext ctx, long ms);
    int (*setParam)(VXTokenContext ctx, int id, const void *value);
    void (*freeResult)(VXTokenResult result);
    intptr_t (*getParam)(VXTokenContext ctx, int id);
};

// Parameter access through the table in use (a table without the entry
// reaches the token library itself).
intptr_t tokenGetParam(VXTokenContext ctx, int id);
int tokenSetParam(VXTokenContext ctx, int id, const void *value);

// The token library itself.
const TokenCalls &realTokenCalls();
// The table in use.
const TokenCalls &tokenCalls();
// Makes calls (which must outlive every task using it) the table in use and
// returns the previous one; NULL restores the token library.
const TokenCalls *setTokenCalls(const TokenCalls *calls);

}  // namespace VEXLOR

#endif
