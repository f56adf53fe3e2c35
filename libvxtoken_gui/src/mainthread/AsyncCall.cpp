/*
 * Trampoline that takes a bound call, runs it once and frees it.
 */
#include "mainthread/AsyncCall.h"

extern "C" void vxtoken_gui_async_call_cb(void *arg)
{
    std::unique_ptr<VEXLOR::AsyncCallBase> call(static_cast<VEXLOR::AsyncCallBase *>(arg));
    if (call)
        call->invoke();
}
