// The body of the general sign-in request both browser hosts offer: run one
// named token-library operation described by a set of named texts. Each host
// gathers the request its own way (the plug-in from the page's parameter
// object, the native host from the "exec" message) and then runs this on the
// task's worker thread.
#ifndef VXSIGNIN_OPERATION_TASK_H
#define VXSIGNIN_OPERATION_TASK_H

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vxsignin/privileged_hosts.h"
#include "vxtoken.h"

namespace vxsignin {

// Refusal texts of the task itself, always reported with kRefusedCode.
inline constexpr int kRefusedCode = 500;
inline constexpr char kOperationMissingText[] = "required property \"operation\" is missing or empty";
inline constexpr char kBadParamPrefix[] = "Bad operation param: ";
inline constexpr char kProhibitedKeysText[] = "some request parameters are prohibited from this domain";

// The parameter as the page wrote it, still to be decoded.
struct HexText {
    std::string text;
};

// The request's texts under the names the page or extension uses. A key that
// was absent reads as the empty text. The token library keeps pointers to
// the three dialog texts while the operation runs, so the request must stay
// in place (unchanged) for the whole run.
struct OperationRequest {
    std::string operation;
    std::string ticket;
    std::string firstKeyType;
    std::string secondKeyType;
    std::string insertDialogText;
    std::string replaceDialogText;
    std::string replaceDialogText2;
    std::string diagnostics;
    // Hex text (the plug-in decodes in the task) or the bytes the native host's
    // request reader decoded already. Empty either way: no parameter data.
    std::variant<HexText, std::vector<unsigned char>> param;
};

// What the host hands back to its requester: the page callback's two
// arguments, or the native reply's code and message.
struct TaskReport {
    int code;
    std::string text;

    bool operator==(const TaskReport &) const = default;
};

// Token parameters 27 and 25 for a "diagnostics" value: only the exact word
// "html" turns on the HTML form and leaves error events off; anything else
// (also "HTML" and the empty text) shows errors as plain text.
struct DiagnosticsFlags {
    int htmlDiagnostics;
    int showErrors;
};
DiagnosticsFlags diagnosticsFlags(std::string_view diagnostics) noexcept;

// The report for a finished operation: nothing for status 590, otherwise
// the status with the new ticket (operation "auth" with status 200) or the
// message. A null text becomes the empty text.
std::optional<TaskReport> reportForResult(std::string_view operation, const VXTokenResult &result);

// Runs the request on context and returns the report, or nothing when the
// operation was cancelled through the context (status 590: the host is
// releasing its dialogs instance and nobody is left to answer).
//
// In order: the plug-in's own refusals (an empty operation; a parameter that
// is not hex text); the origin test (an unprivileged requester with any of
// the five privileged keys non-empty is refused and the context is left
// untouched); parameters 27, 25, 16, 17 and the non-empty dialog texts 20-22;
// the operation ("auth" transfers the ticket, any other name is a front-end
// operation with the parameter bytes); then 16 and 17 back to no key type and
// 20-22 to null, whatever happened. task becomes the operation's user data
// so the dialogs it raises belong to this task.
//
// The report's text is the new ticket after a successful "auth", the
// result's message otherwise; a missing text becomes the empty text.
std::optional<TaskReport> runOperationTask(VXTokenContext context, const OperationRequest &request,
                                           const RequesterOrigin &origin, SigninHost host, void *task);

}  // namespace vxsignin

#endif
