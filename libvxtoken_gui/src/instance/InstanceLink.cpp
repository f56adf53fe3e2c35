/*
 * Keeps a task's pointer to its instance behind a lock that detach clears when the instance is
 * freed. Main-thread calls go to the host dispatcher, or to the engine state, which outlives the
 * instance.
 */
#include "instance/InstanceLink.h"

#include "instance/Instance.h"

namespace VEXLOR {

InstanceLink::InstanceLink(vxtoken_gui_instance *instance, std::shared_ptr<AsyncCallEngine::State> engine)
    : instance(instance), engine(std::move(engine))
{}

bool InstanceLink::alive()
{
    std::lock_guard<std::mutex> guard(lock);
    return instance != nullptr;
}

void InstanceLink::detach()
{
    std::lock_guard<std::mutex> guard(lock);
    instance = nullptr;
}

void InstanceLink::async_call(void (*fn)(void *), void *arg)
{
    vxtoken_gui_async_call_fn dispatcher = nullptr;
    void *dispatcherData = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        // After detach, both stay null, so the call goes to the ended engine, which drops it.
        if (instance != nullptr) {
            dispatcher = instance->asyncCall.load();
            dispatcherData = instance->asyncCallData.load();
        }
    }
    // The host's dispatcher may run fn before it returns, so it is called
    // without the link's lock.
    if (dispatcher != nullptr)
        dispatcher(dispatcherData, fn, arg);
    else
        AsyncCallEngine::post(engine, fn, arg);
}

void InstanceLink::async_call(std::unique_ptr<AsyncCallBase> call)
{
    // The raw pointer is then owned by the trampoline when it runs, or by the engine when the call
    // is dropped.
    async_call(&vxtoken_gui_async_call_cb, call.release());
}

}  // namespace VEXLOR
