// Reports the removal of the context's key: 200 once it is gone, 500 when the
// wait fails or the task is stopped (at the next 2500 ms step).
#ifndef VXTOKEN_GUI_TASKS_ONKEYREMOVEDTASK_H
#define VXTOKEN_GUI_TASKS_ONKEYREMOVEDTASK_H

#include <atomic>

#include "tasks/JSTask.h"

namespace VEXLOR {

class OnKeyRemovedTask : public JSTask {
public:
    static constexpr long kStepMs = 2500;

    OnKeyRemovedTask(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback, void *userData);
    ~OnKeyRemovedTask() override;
    void run() override;
    // Only sets the flag: the wait ends at its next step.
    void cancel() override;

private:
    std::atomic<bool> cancelled{false};
};

}  // namespace VEXLOR

#endif
