#include "tasks/TokenCalls.h"

#include <atomic>

namespace VEXLOR {

namespace {

const TokenCalls kReal = {
    &vxtoken_transferTicket,
    &vxtoken_vadidiOperationWithParam,
    &vxtoken_userCommands,
    &vxtoken_getUserData,
    &vxtoken_setUserData,
    &vxtoken_waitContextTokenRemoval,
    &vxtoken_setParam,
    &vxtoken_freeResult,
};

std::atomic<const TokenCalls *> current{&kReal};

} // namespace

const TokenCalls &realTokenCalls()
{
    return kReal;
}

const TokenCalls &tokenCalls()
{
    return *current.load();
}

const TokenCalls *setTokenCalls(const TokenCalls *calls)
{
    return current.exchange(calls != nullptr ? calls : &kReal);
}

} // namespace VEXLOR
