// Reads a user-data record in the open user-commands session into the
// caller's buffer. Nothing is copied: the caller's key, data pointer and
// length must stay valid until the result callback.
#ifndef VXTOKEN_GUI_TASKS_GETUSERDATATASK_H
#define VXTOKEN_GUI_TASKS_GETUSERDATATASK_H

#include <stddef.h>

#include "tasks/JSTask.h"

namespace VEXLOR {

class GetUserDataTask : public JSTask {
public:
    GetUserDataTask(vxtoken_gui_instance *instance, const char *key, size_t keyLength, void **data, size_t *dataLength,
                    vxtoken_gui_result_fn callback, void *userData);
    ~GetUserDataTask() override;
    void run() override;

private:
    const char *key;
    size_t keyLength;
    void **data;
    size_t *dataLength;
};

}  // namespace VEXLOR

#endif
