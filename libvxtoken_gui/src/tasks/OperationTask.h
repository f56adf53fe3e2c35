// A named front-end operation, with an optional parameter blob.
#ifndef VXTOKEN_GUI_TASKS_OPERATIONTASK_H
#define VXTOKEN_GUI_TASKS_OPERATIONTASK_H

#include <stddef.h>

#include <optional>
#include <vector>

#include "tasks/JSTask.h"

namespace VEXLOR {

class OperationTask : public JSTask {
public:
    // The operation name and the blob are copied; a NULL param means none.
    OperationTask(vxtoken_gui_instance *instance, const char *operation, const void *param, size_t paramLength,
                  vxtoken_gui_result_fn callback, void *userData);
    ~OperationTask() override;
    void run() override;

private:
    std::optional<std::vector<unsigned char>> param;
};

}  // namespace VEXLOR

#endif
