// The part of the hosts' background function `executeTask` that does not
// depend on how a host keeps its request: the dialogs instance's context is
// fetched and the operation task run on it. Each host's own `executeTask`
// unpacks its request object, calls this, delivers the report its way and
// releases the request object afterwards.
#ifndef VXSIGNIN_INSTANCE_TASK_H
#define VXSIGNIN_INSTANCE_TASK_H

#include <optional>

#include "vxsignin/operation_task.h"
#include "vxtoken_gui.h"

namespace vxsignin {

// The instance's token context (dialogs data id 2). No reference is taken:
// the instance holds one for as long as its tasks run. deadContext when the
// instance cannot give one, so every later call on it fails cleanly.
VXTokenContext instanceContext(vxtoken_gui_instance *instance) noexcept;

// runOperationTask on the instance's context. Runs inside a C callback of the
// dialogs library, so nothing escapes: should the report itself fail to be
// made (out of memory), the task ends without one.
std::optional<TaskReport> runOperationTaskOnInstance(vxtoken_gui_instance *instance, void *task,
                                                     const OperationRequest &request, const RequesterOrigin &origin,
                                                     SigninHost host) noexcept;

}  // namespace vxsignin

#endif
