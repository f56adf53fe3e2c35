// Kept apart from the operation task itself: only this file calls into the
// dialogs library, so programs and tests that use the task alone need none of it.
#include "vxsignin/instance_task.h"

namespace vxsignin {

VXTokenContext instanceContext(vxtoken_gui_instance *instance) noexcept
{
    VXTokenContext context = deadContext;
    if (!instance || vxtoken_gui_get_data(instance, VXTOKEN_GUI_CONTEXT, &context, sizeof context) != 0)
        return deadContext;
    return context;
}

std::optional<TaskReport> runOperationTaskOnInstance(vxtoken_gui_instance *instance, void *task,
                                                     const OperationRequest &request, const RequesterOrigin &origin,
                                                     SigninHost host) noexcept
{
    try {
        return runOperationTask(instanceContext(instance), request, origin, host, task);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace vxsignin
