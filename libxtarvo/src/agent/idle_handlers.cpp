// Idle handlers: functions that run on the agent thread after every pass
// until they are removed (the stream pipelines feed their chains from
// them). A handler that throws is removed.
#include "agent/agent_internal.h"

using namespace agent_internal;

namespace {

std::vector<IdleHandler> idleHandlers;

}  // namespace

void agent_internal::runIdleHandlers()
{
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    for (size_t i = 0; i < idleHandlers.size(); ++i) {
        if (idleHandlers[i].removed)
            continue;
        IdleHandler h = idleHandlers[i];
        if (!guarded("agent", "Idle handler", [&] { h.function(h.data); })) {
            // It would fail the same way on every pass. Handlers are only
            // ever added at the end, so entry i is still this one.
            idleHandlers[i].removed = true;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < idleHandlers.size(); ++i) {
        if (!idleHandlers[i].removed)
            idleHandlers[kept++] = idleHandlers[i];
    }
    idleHandlers.resize(kept);
}

void agent_internal::clearIdleHandlers() { idleHandlers.clear(); }

int vexlora_add_idle_handler(vexlora_idle_fn function, void *data)
{
    {
        std::lock_guard<std::recursive_mutex> lock(globalLock);
        if (idleHandlers.capacity() < 16)
            idleHandlers.reserve(16);
        idleHandlers.push_back(IdleHandler{function, data, false});
    }
    wake();
    return 0;
}

int vexlora_remove_idle_handler(vexlora_idle_fn function, void *data)
{
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    for (IdleHandler &h : idleHandlers) {
        if (!h.removed && h.function == function && h.data == data) {
            h.removed = true;
            break;
        }
    }
    return 0;
}
