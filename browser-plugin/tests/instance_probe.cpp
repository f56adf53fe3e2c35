/*
 * Records every dialogs instance the plug-in creates. It does this by exporting functions under
 * the library's own names, each forwarding to the real function looked up in the already loaded
 * library. One mutex guards the live list and the reached flag, which the wrappers and the query
 * functions share. The queries read instance data through the library's vxtoken_gui_get_data,
 * found by the same lookup.
 */
#include "instance_probe.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "vxtoken_gui.h"

namespace instanceprobe {

namespace {

std::mutex lock;
std::vector<vxtoken_gui_instance *> live;
bool reached = false;

// The dialogs library the plug-in loaded (already in the process by then).
void *realFunction(const char *name)
{
    // RTLD_NOLOAD returns a handle only if the library is already loaded, so no second copy is
    // ever loaded. The dlclose only drops the reference this dlopen added, leaving the symbol
    // usable.
    void *library = dlopen(VXTOKEN_GUI_SONAME, RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return nullptr;
    void *function = dlsym(library, name);
    dlclose(library);
    return function;
}

template <typename F> F real(const char *name) { return reinterpret_cast<F>(realFunction(name)); }

}  // namespace

std::vector<vxtoken_gui_instance *> liveInstances()
{
    std::lock_guard<std::mutex> hold(lock);
    return live;
}

std::optional<void *> parentWindowOfTheOnlyInstance()
{
    // The list is copied under the lock, so the library call below runs without holding it.
    std::vector<vxtoken_gui_instance *> instances = liveInstances();
    auto getData = real<int (*)(vxtoken_gui_instance *, int, void *, size_t)>("vxtoken_gui_get_data");
    if (instances.size() != 1 || !getData)
        return std::nullopt;
    void *window = reinterpret_cast<void *>(0x1);  // overwritten by a successful get
    if (getData(instances[0], VXTOKEN_GUI_PARENT_WINDOW, &window, sizeof window) != 0)
        return std::nullopt;
    return window;
}

std::optional<VXTokenContext> contextOf(vxtoken_gui_instance *instance)
{
    auto getData = real<int (*)(vxtoken_gui_instance *, int, void *, size_t)>("vxtoken_gui_get_data");
    // Value-initialised so that fields are defined when the library fills fewer bytes.
    VXTokenContext ctx{};
    if (!getData || getData(instance, VXTOKEN_GUI_CONTEXT, &ctx, sizeof ctx) != 0)
        return std::nullopt;
    return ctx;
}

bool endAllTasks()
{
    auto abortAll = real<void (*)(vxtoken_gui_instance *)>("vxtoken_gui_abort_all_calls");
    if (!abortAll)
        return false;
    // Iterates over a copy, so the lock is not held while the library aborts each instance's
    // tasks.
    for (vxtoken_gui_instance *instance : liveInstances())
        abortAll(instance);
    return true;
}

bool interposed()
{
    std::lock_guard<std::mutex> hold(lock);
    return reached;
}

}  // namespace instanceprobe

// Exported from the test program (see its link options).
extern "C" __attribute__((visibility("default"))) vxtoken_gui_instance *vxtoken_gui_create_instance(void)
{
    using namespace instanceprobe;
    auto create = real<vxtoken_gui_instance *(*)(void)>("vxtoken_gui_create_instance");
    vxtoken_gui_instance *instance = create ? create() : nullptr;
    std::lock_guard<std::mutex> hold(lock);
    // The flag is set even when the real function is missing or creation fails, since it records
    // only that the plug-in's call came here.
    reached = true;
    if (instance)
        live.push_back(instance);
    return instance;
}

extern "C" __attribute__((visibility("default"))) int vxtoken_gui_release_instance(vxtoken_gui_instance *instance)
{
    using namespace instanceprobe;
    {
        std::lock_guard<std::mutex> hold(lock);
        // The instance is removed before the real release, so the list never names an instance
        // that has already been freed.
        live.erase(std::remove(live.begin(), live.end(), instance), live.end());
    }
    auto release = real<int (*)(vxtoken_gui_instance *)>("vxtoken_gui_release_instance");
    // Returns -1 when the library's function cannot be found.
    return release ? release(instance) : -1;
}
