#include "ExecuteOperationParam.h"

#include <string.h>

#include "../host/HostLog.h"

ExecuteOperationParam::ExecuteOperationParam(vexlor_action_t *a) : action(a)
{
    VXA_LOG("CREATE ExecuteOperationParam \n");
}

ExecuteOperationParam::~ExecuteOperationParam()
{
    // The ticket is a credential: leave no copy behind in freed memory.
    if (!ticket.empty())
        explicit_bzero(ticket.data(), ticket.size());
    VXA_LOG("DELETE ExecuteOperationParam \n");
}
