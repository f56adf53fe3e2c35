// Runs a host function on the task's thread. The host function runs token
// operations itself (with the task as their userData, so that their events
// reach the task's dialogs) and reports by its own means.
#ifndef VXTOKEN_GUI_TASKS_BACKGROUNDJSTASK_H
#define VXTOKEN_GUI_TASKS_BACKGROUNDJSTASK_H

#include "tasks/BkgTask.h"
#include "vxtoken_gui.h"

namespace VEXLOR {

class BackgroundJsTask : public BkgTask {
public:
    BackgroundJsTask(vxtoken_gui_instance *instance, vxtoken_gui_background_fn fn, void *userData);
    ~BackgroundJsTask() override;
    void run() override;

private:
    vxtoken_gui_background_fn fn;
    void *fnData;
};

}  // namespace VEXLOR

#endif
