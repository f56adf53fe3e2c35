// The `execute` task: the sign-in hosts' shared operation task, with the
// request read from the page's parameter object and the page's location as
// the requester's origin; the report goes to the object's callback.
#include <string.h>

#include <memory>
#include <optional>
#include <string>

#include "ExecuteTaskArguments.h"
#include "vxsignin/instance_task.h"

void executeTask(vxtoken_gui_instance *instance, void *task, void *userData)
{
    std::unique_ptr<ExecuteTaskArguments> arguments(static_cast<ExecuteTaskArguments *>(userData));
    FB::JSObjectPtr callback;
    vxsignin::OperationRequest request;
    std::optional<vxsignin::TaskReport> report;
    try {
        // Each read is carried out on the browser's thread while this one
        // waits; a key that is absent or has no text reads as empty.
        auto text = [&](const char *key) {
            return FB::convertToText(arguments->params->GetProperty(key)).value_or("");
        };
        callback = FB::convertToObject(arguments->params->GetProperty("callback"));
        request.operation = text("operation");
        // Without an operation the task is refused before any other key is read.
        if (!request.operation.empty()) {
            request.ticket = text("ticket");
            request.firstKeyType = text("firstKeyType");
            request.secondKeyType = text("secondKeyType");
            request.insertDialogText = text("insertDialogText");
            request.replaceDialogText = text("replaceDialogText");
            request.replaceDialogText2 = text("replaceDialogText2");
            request.param = vxsignin::HexText{text("param")};
            request.diagnostics = text("diagnostics");
        }
        report = vxsignin::runOperationTaskOnInstance(instance, task, request,
                                                      {arguments->location.protocol, arguments->location.domain},
                                                      vxsignin::SigninHost::Plugin);
    } catch (const std::exception &) {
        // The page went away while its request was read (the browser host
        // shut down): nothing ran and nobody is left to tell.
    }
    if (!request.ticket.empty())
        explicit_bzero(request.ticket.data(), request.ticket.size());
    // A cancelled operation (590) reports nothing; neither does a page whose
    // host has shut down (InvokeAsync drops the call).
    if (report && callback)
        callback->InvokeAsync({static_cast<int32_t>(report->code), report->text});
}
