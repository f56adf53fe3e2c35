// One user operation's record (what it is, who started it, how far it got,
// the group ID of its pending-operation names), the callbacks an operation
// makes to the window that started it, and the progress actions that move
// a running transfer's progress on once per clock tick.
#ifndef TARVO_CORE_OPERATION_INFO_H
#define TARVO_CORE_OPERATION_INFO_H

#include "TarvoCoreObject.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// What an operation may ask of the window controller that started it.
class TarvoCoreOperationsCallBacks {
public:
    virtual ~TarvoCoreOperationsCallBacks() = default;
    virtual void selectNode(const TarvoTreeNodePtr &node) = 0;
    virtual void editNodeName(const TarvoTreeNodePtr &node) = 0;
    virtual void deleteSelectedItems() = 0;
    // Optional: a controller that does not reload or expand keeps these.
    virtual void reloadNode(const TarvoTreeNodePtr &) {}
    virtual void expandNode(const TarvoTreeNodePtr &) {}
};

// The answer to the replace question that holds for the rest of an
// operation.
enum TarvoReplaceAction : int32_t {
    TarvoReplaceAsk = 0,     // ask at each name already taken
    TarvoReplaceAll = 1,     // replace without asking
    TarvoReplaceCancel = 2,  // start nothing more of the operation
};

class TarvoCoreOperationInfo {
public:
    static std::shared_ptr<TarvoCoreOperationInfo>
    createWithString_sender(std::string msg, std::shared_ptr<TarvoCoreOperationsCallBacks> sender);
    // Seconds since 7 March 2014, 07:35:38 UTC, at time (seconds since 1970).
    static std::string groupIDForTime(double secondsSince1970);

    double startedTime = 0;
    std::string msg;
    std::shared_ptr<TarvoCoreOperationsCallBacks> sender;
    bool isMoveOperation = false;
    bool isTargetInTrash = false;
    TarvoReplaceAction replaceAction = TarvoReplaceAsk;
    int32_t count = 0;
    uint64_t totalSize = 0;
    std::string groupID;
    // Files whose transfer the user cancelled, or that failed: the summary
    // says so beside the files done.
    int32_t cancelled = 0;
    int32_t failed = 0;
};
using TarvoCoreOperationInfoPtr = std::shared_ptr<TarvoCoreOperationInfo>;

// Progress moved on once a second for an object in process. The actions
// and their list belong to the main thread.
class TarvoCoreTimeAction {
public:
    // Adds or corrects the object's action and sets its progress; nothing
    // for no key or an increment of 0 or below.
    static void addActionForKey_msg_progress_percentRate(std::optional<TarvoObjectKey> key,
                                                         std::optional<std::string> msg, double progress,
                                                         double increment);
    static void removeActionForKey(std::optional<TarvoObjectKey> key);
    // One tick: true when at least one action moved its object on.
    static bool applyActions();
    static void removeAllActions();
    static size_t count();
    // A transfer's progress as the status line and the network drawer both
    // show it: "43.7%".
    static std::string progressText(double percent);

    int64_t objectKey = 0;
    std::optional<std::string> msg;
    double progressIncrement = 0;
};

#endif
