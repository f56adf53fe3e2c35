/*
 * Holds the table in use in an atomic pointer that never becomes null; every task call reads it.
 */
#include "tasks/TokenCalls.h"

#include <atomic>

namespace VEXLOR {

namespace {

// The entries follow the field order of TokenCalls.
const TokenCalls kReal = {
    &vxtoken_transferTicket, &vxtoken_vadidiOperationWithParam, &vxtoken_userCommands, &vxtoken_getUserData,
    &vxtoken_setUserData,    &vxtoken_waitContextTokenRemoval,  &vxtoken_setParam,     &vxtoken_freeResult,
    &vxtoken_getParam,
};

std::atomic<const TokenCalls *> current{&kReal};

}  // namespace

const TokenCalls &realTokenCalls() { return kReal; }

const TokenCalls &tokenCalls() { return *current.load(); }

intptr_t tokenGetParam(VXTokenContext ctx, int id)
{
    const TokenCalls &calls = tokenCalls();
    // A table without getParam falls back to the library, so test tables may leave it empty.
    return calls.getParam != nullptr ? calls.getParam(ctx, id) : vxtoken_getParam(ctx, id);
}

int tokenSetParam(VXTokenContext ctx, int id, const void *value)
{
    const TokenCalls &calls = tokenCalls();
    return calls.setParam != nullptr ? calls.setParam(ctx, id, value) : vxtoken_setParam(ctx, id, value);
}

// NULL restores kReal, so tokenCalls() never dereferences null.
const TokenCalls *setTokenCalls(const TokenCalls *calls) { return current.exchange(calls != nullptr ? calls : &kReal); }

}  // namespace VEXLOR
