#include "vxsignin/operation_task.h"

#include "vxsignin/hex_param.h"
#include "wire/frontend.h"

namespace vxsignin {

namespace {

constexpr char kAuthOperation[] = "auth";

// Frees the token library's result buffers when the report has been made.
class ResultHolder {
public:
    explicit ResultHolder(VXTokenResult result) noexcept : result_(result) {}
    ~ResultHolder() { vxtoken_freeResult(result_); }
    ResultHolder(const ResultHolder &) = delete;
    ResultHolder &operator=(const ResultHolder &) = delete;
    const VXTokenResult &get() const noexcept { return result_; }

private:
    VXTokenResult result_;
};

bool anyPrivilegedKeyGiven(const OperationRequest &request) noexcept
{
    return !request.firstKeyType.empty() || !request.secondKeyType.empty() || !request.insertDialogText.empty() ||
        !request.replaceDialogText.empty() || !request.replaceDialogText2.empty();
}

// Dialog texts are kept by the token library as pointers, not copies; an
// empty text leaves whatever the context holds (null after any earlier task).
void setDialogText(VXTokenContext context, int id, const std::string &text) noexcept
{
    if (!text.empty())
        vxtoken_setParam(context, id, text.c_str());
}

VXTokenResult runOperation(VXTokenContext context, const OperationRequest &request,
                           const std::vector<unsigned char> &param, void *task) noexcept
{
    if (request.operation == kAuthOperation)
        return vxtoken_transferTicket(context, request.ticket.c_str(), task);
    return vxtoken_vadidiOperationWithParam(context, request.operation.c_str(), param.empty() ? nullptr : param.data(),
                                            param.size(), task);
}

}  // namespace

DiagnosticsFlags diagnosticsFlags(std::string_view diagnostics) noexcept
{
    if (diagnostics == "html")
        return {1, 0};
    return {0, 1};
}

std::optional<TaskReport> reportForResult(std::string_view operation, const VXTokenResult &result)
{
    if (result.status == halvane::wire::frontend::status::kCancelledByHost)
        return std::nullopt;
    const bool ticket = operation == kAuthOperation && result.status == halvane::wire::frontend::status::kOk;
    const char *text = ticket ? result.ticket : result.message;
    // Neither the page callback nor the native reply can carry a null text.
    return TaskReport{result.status, text ? text : ""};
}

std::optional<TaskReport> runOperationTask(VXTokenContext context, const OperationRequest &request,
                                           const RequesterOrigin &origin, SigninHost host, void *task)
{
    // The plug-in reads the page's object itself and refuses what it cannot
    // use; the native host's request reader has refused those cases already.
    if (host == SigninHost::Plugin && request.operation.empty())
        return TaskReport{kRefusedCode, kOperationMissingText};

    std::vector<unsigned char> decoded;
    const std::vector<unsigned char> *param = std::get_if<std::vector<unsigned char>>(&request.param);
    if (const HexText *hex = std::get_if<HexText>(&request.param)) {
        HexParam result = decodeHexParam(hex->text);
        if (!result.ok())
            return TaskReport{kRefusedCode, std::string(kBadParamPrefix) + result.error};
        decoded = std::move(result.bytes);
        param = &decoded;
    }

    const DiagnosticsFlags flags = diagnosticsFlags(request.diagnostics);

    if (!isPrivilegedRequester(origin, host) && anyPrivilegedKeyGiven(request))
        return TaskReport{kRefusedCode, kProhibitedKeysText};

    vxtoken_setParam(context, VXTOKEN_PARAM_HTML_DIAGNOSTICS, &flags.htmlDiagnostics);
    vxtoken_setParam(context, VXTOKEN_PARAM_SHOW_ERRORS, &flags.showErrors);
    vxtoken_setParam(context, VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME, request.firstKeyType.c_str());
    vxtoken_setParam(context, VXTOKEN_PARAM_SECOND_KEY_TYPE_NAME, request.secondKeyType.c_str());
    setDialogText(context, VXTOKEN_PARAM_INSERT_DIALOG_TEXT, request.insertDialogText);
    setDialogText(context, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT, request.replaceDialogText);
    setDialogText(context, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2, request.replaceDialogText2);

    // Nothing between here and the clearing can throw, so the context never
    // keeps pointers into a request that is about to go away.
    ResultHolder result(runOperation(context, request, *param, task));

    vxtoken_setParam(context, VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME, "");
    vxtoken_setParam(context, VXTOKEN_PARAM_SECOND_KEY_TYPE_NAME, "");
    vxtoken_setParam(context, VXTOKEN_PARAM_INSERT_DIALOG_TEXT, nullptr);
    vxtoken_setParam(context, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT, nullptr);
    vxtoken_setParam(context, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2, nullptr);

    return reportForResult(request.operation, result.get());
}

}  // namespace vxsignin
