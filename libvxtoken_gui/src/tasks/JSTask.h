// A task that reports to a host result callback with a text.
#ifndef VXTOKEN_GUI_TASKS_JSTASK_H
#define VXTOKEN_GUI_TASKS_JSTASK_H

#include <optional>
#include <string>

#include "tasks/BkgTask.h"
#include "tasks/ResultCallbacks.h"
#include "vxtoken_gui.h"

namespace VEXLOR {

class JSTask : public BkgTask {
public:
    // text is copied (NULL stays NULL).
    JSTask(vxtoken_gui_instance *instance, const char *text, vxtoken_gui_result_fn callback, void *userData);
    ~JSTask() override;

protected:
    const char *text() const { return ownedText ? ownedText->c_str() : nullptr; }
    // Hands the result (which the call then owns) to the instance's
    // async_call, to run wrapper(callback, userData, result) on the main thread.
    void postResult(ResultWrapper wrapper, VXTokenResult result);

    vxtoken_gui_result_fn callback;
    void *callbackData;

private:
    std::optional<std::string> ownedText;
};

}  // namespace VEXLOR

#endif
