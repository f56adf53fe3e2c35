// One native-messaging request as the browser would send it on standard
// input: the frame reader, the JSON decoder and the request reader, with
// a stand-in for the dialogs library that starts every task.
#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "host/Action.h"
#include "host/DialogsPort.h"
#include "nm/ExecuteOperationParam.h"
#include "nm/NativeMessaging.h"
#include "vxlogger.h"

namespace {

class StartEverything : public DialogsPort {
public:
    vxtoken_gui_instance *createInstance() override { return nullptr; }
    int releaseInstance(vxtoken_gui_instance *) override { return 0; }
    int setData(vxtoken_gui_instance *, int, const void *, std::size_t) override { return 0; }
    int authenticate(vxtoken_gui_instance *, const char *ticket, const char *, vxtoken_gui_result_fn cb,
                     void *userData) override
    {
        cb(200, ticket, userData);  // the reply path runs too
        return 0;
    }
    int doOperation(vxtoken_gui_instance *, const char *, vxtoken_gui_result_fn cb, void *userData) override
    {
        cb(603, nullptr, userData);
        return 0;
    }
    int onKeyRemoved(vxtoken_gui_instance *, vxtoken_gui_result_fn, void *) override { return 1; }
    int performExecute(vxtoken_gui_instance *, ExecuteOperationParam *param) override
    {
        std::unique_ptr<ExecuteOperationParam> owned(param);  // the task ends at once
        return 0;
    }
};

void quit() {}

std::string allowedOrigin()
{
    const std::string list = VXAUTHENTICATOR_ALLOWED_EXTENSIONS;
    return "chrome-extension://" + list.substr(0, list.find(';')) + "/";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setlocale(LC_CTYPE, "C.UTF-8");
    int level = VXLOGGER_CRITICAL;  // keep the log file out of the loop
    vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static StartEverything dialogs;
    static const std::string origin = allowedOrigin();
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    std::ostringstream out;
    nm_init_streams(&in, &out);
    ActionPtr action(new vexlor_action_t);
    action->mode = MODE_STDIO;
    action->quit = quit;
    action->dialogs = &dialogs;
    action->origin = origin;
    nm_processor(action.get());
    action.reset();  // ends the server of mode 0
    return 0;
}
