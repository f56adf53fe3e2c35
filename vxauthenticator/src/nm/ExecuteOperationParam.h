// The request of one "exec" operation task, filled by the request reader
// before the task starts and owned by the task until it ends. The token
// library keeps pointers to the dialog texts while the operation runs, so
// the object outlives the operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct vexlor_action_t;

class ExecuteOperationParam {
public:
    explicit ExecuteOperationParam(vexlor_action_t *action);
    ~ExecuteOperationParam();
    ExecuteOperationParam(const ExecuteOperationParam &) = delete;
    ExecuteOperationParam &operator=(const ExecuteOperationParam &) = delete;

    vexlor_action_t *action;
    std::wstring protocol;  // the requester's protocol, with its colon ("https:")
    std::wstring domain;    // the requester's host
    std::string operation;
    std::string ticket;
    std::string diagnostics;
    std::string firstKeyType;
    std::string secondKeyType;
    std::string insertDialogText;
    std::string replaceDialogText;
    std::string replaceDialogText2;
    std::vector<std::uint8_t> param;  // decoded parameter bytes, empty when none
};
