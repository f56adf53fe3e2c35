// What a task keeps of its dialogs instance. The instance may be released
// while a task's thread still runs (a token-library call that ignores the
// stop); from then on the link answers "gone", and calls the task posts are
// dropped (and freed) on the main thread instead of reaching the instance.
#ifndef VXTOKEN_GUI_INSTANCE_INSTANCELINK_H
#define VXTOKEN_GUI_INSTANCE_INSTANCELINK_H

#include <memory>
#include <mutex>

#include "mainthread/AsyncCall.h"
#include "mainthread/AsyncCallEngine.h"

struct vxtoken_gui_instance;

namespace VEXLOR {

class InstanceLink {
public:
    InstanceLink(vxtoken_gui_instance *instance, std::shared_ptr<AsyncCallEngine::State> engine);
    InstanceLink(const InstanceLink &) = delete;
    InstanceLink &operator=(const InstanceLink &) = delete;

    // Runs fn(instance) under the link's lock while the instance lives;
    // returns false (without calling fn) once it is released. fn must not
    // block or call back into the library.
    template <class Fn> bool with(Fn &&fn)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (instance == nullptr)
            return false;
        fn(instance);
        return true;
    }

    bool alive();

    // The instance's async_call: the host dispatcher when one is set,
    // otherwise the instance's engine. Once the instance is released the
    // call goes to the ended engine, which drops it on the main thread.
    void async_call(void (*fn)(void *), void *arg);
    void async_call(std::unique_ptr<AsyncCallBase> call);

    // Called by the instance as it is freed.
    void detach();

private:
    std::mutex lock;
    vxtoken_gui_instance *instance;
    const std::shared_ptr<AsyncCallEngine::State> engine;
};

}  // namespace VEXLOR

#endif
