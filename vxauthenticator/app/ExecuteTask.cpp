// The "exec" request's task: the shared operation task of the sign-in hosts
// on the host's dialogs instance, its report through the host's result
// delivery.
#include <string.h>

#include <memory>
#include <optional>
#include <string>

#include "DialogsLibrary.h"
#include "host/Action.h"
#include "host/HostLog.h"
#include "host/WideText.h"
#include "nm/ExecuteOperationParam.h"
#include "vxsignin/instance_task.h"

void executeTask(vxtoken_gui_instance *instance, void *task, void *userData)
{
    std::unique_ptr<ExecuteOperationParam> param(static_cast<ExecuteOperationParam *>(userData));
    VXA_LOG("executeTask \n");
    vexlor_action_t *action = param->action;

    // The origin as text; one that the locale cannot hold is no host name of
    // the key service either, so it reads as empty and is not privileged.
    std::string protocol, domain;
    if (mbencode(protocol, param->protocol) != 0)
        protocol.clear();
    if (mbencode(domain, param->domain) != 0)
        domain.clear();

    // The token library keeps pointers to the dialog texts while the
    // operation runs: the request stays in place until it returns.
    vxsignin::OperationRequest request;
    request.operation = param->operation;
    request.ticket = param->ticket;
    request.firstKeyType = param->firstKeyType;
    request.secondKeyType = param->secondKeyType;
    request.insertDialogText = param->insertDialogText;
    request.replaceDialogText = param->replaceDialogText;
    request.replaceDialogText2 = param->replaceDialogText2;
    request.diagnostics = param->diagnostics;
    request.param = std::vector<unsigned char>(param->param.begin(), param->param.end());
    std::optional<vxsignin::TaskReport> report = vxsignin::runOperationTaskOnInstance(
        instance, task, request, vxsignin::RequesterOrigin{protocol, domain}, vxsignin::SigninHost::NativeHost);
    param.reset();
    if (!request.ticket.empty())
        explicit_bzero(request.ticket.data(), request.ticket.size());

    // A cancelled operation (status 590) reports nothing: the host is
    // releasing its instance and nobody waits for the answer.
    if (report)
        AuthCallback(report->code, report->text.c_str(), action);
}
