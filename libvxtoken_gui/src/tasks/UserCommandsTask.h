// Opens a user-commands session with the key.
#ifndef VXTOKEN_GUI_TASKS_USERCOMMANDSTASK_H
#define VXTOKEN_GUI_TASKS_USERCOMMANDSTASK_H

#include "tasks/JSTask.h"

namespace VEXLOR {

class UserCommandsTask : public JSTask {
public:
    UserCommandsTask(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback, void *userData);
    ~UserCommandsTask() override;
    void run() override;
};

}  // namespace VEXLOR

#endif
