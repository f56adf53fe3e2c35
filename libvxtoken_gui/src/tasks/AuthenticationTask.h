// The transfer of a service ticket ("auth"), optionally for a named key type.
#ifndef VXTOKEN_GUI_TASKS_AUTHENTICATIONTASK_H
#define VXTOKEN_GUI_TASKS_AUTHENTICATIONTASK_H

#include <optional>
#include <string>

#include "tasks/JSTask.h"

namespace VEXLOR {

class AuthenticationTask : public JSTask {
public:
    // The ticket and the key type name (NULL = none) are copied.
    AuthenticationTask(vxtoken_gui_instance *instance, const char *ticket, const char *keyType,
                       vxtoken_gui_result_fn callback, void *userData);
    ~AuthenticationTask() override;
    void run() override;

private:
    std::optional<std::string> keyType;
};

}  // namespace VEXLOR

#endif
