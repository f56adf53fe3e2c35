// Small helpers shared by the operation sources of the core.
#ifndef TARVO_CORE_OPARATIONS_INTERNAL_H
#define TARVO_CORE_OPARATIONS_INTERNAL_H

#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoHistoryOp.h"
#include "TarvoLib.h"
#include "TarvoNotification.h"
#include "TarvoStepResult.h"
#include "TarvoStoragePath.h"
#include "tarvo.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvo_ops {

inline TarvoCore &core() { return TarvoCore::sharedInstance(); }

inline const void *coreSender() { return &TarvoCore::sharedInstance(); }

inline void refresh()
{
    TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, coreSender(), std::nullopt);
}

inline void rateFieldColours()
{
    TarvoNotification::postNotification_object_color(TarvosendRateFieldColor, coreSender(), TarvoColorControlHighlight);
    TarvoNotification::postNotification_object_color(TarvorecvRateFieldColor, coreSender(), TarvoColorControlHighlight);
}

inline void resetRecvRate()
{
    core().lastRecvRate().clear();
    rateFieldColours();
}

// True for the pending code of a name under which a placeholder file stands.
inline bool isPlaceholderFileCode(const std::optional<std::string> &code)
{
    const TarvoPendingOp *pending = code ? TarvoPendingOpForCode(*code) : nullptr;
    return pending && pending->placeholderFile;
}

// The result code of a call into the storage library (`call` gets the
// library), or TARVO_EGENERAL while the core has none (before its start, after its end).
template <class Call> int32_t callLibrary(Call &&call)
{
    TarvoLib *lib = core().tarvoLib();
    return lib ? call(*lib) : TARVO_EGENERAL;
}

// What the user reads about a failed library call: the library's own last
// error when it has one, else the text of the result code, else the code.
inline std::string lastErrorText(int32_t code)
{
    if (TarvoLib *lib = core().tarvoLib())
        if (auto text = lib->libtarvo_get_last_error(); text && !text->empty())
            return *text;
    return TarvoCore::tarvoErrorText(code).value_or("Storage error " + std::to_string(code));
}

// The communication step of a process that makes one library call: its
// result code goes to `result`; the step is done on 0 and fails on any other
// code.
template <class Call> auto libraryStep(std::shared_ptr<int32_t> result, Call call)
{
    return [result = std::move(result), call = std::move(call)] {
        *result = callLibrary(call);
        return TarvoStepResultFor(*result);
    };
}

inline int32_t renameInStorage(const std::string &from, const std::string &to)
{
    return callLibrary([&](TarvoLib &lib) { return lib.libtarvo_rename(from, to); });
}

// A name's pending-operation code decoded again after the name changed.
inline void redecodeName(const TarvoTreeNodePtr &node)
{
    if (const auto object = node->coreObject()) {
        object->mimicOP.reset();
        node->unmimicPath();
    }
}

// ---- shared by the move and copy steps (TarvoCoreOparationsMove.cpp) ----

// The operation record of a group, or none.
TarvoCoreOperationInfoPtr recordOf(std::optional<int64_t> processID);

// One rename step of a group. afterCancel lets a step run that puts a
// replaced object back once the user has cancelled the group; the fail
// action runs after the step's error block.
void moveStep(const TarvoTreeNodePtr &node, const TarvoTreeNodePtr &target, const std::string &newName,
              bool useTempObject, std::optional<int64_t> processID, std::function<void()> postAction,
              std::function<void()> failAction, bool afterCancel);

// The answer to a name conflict: true to replace. Conflicts of a file with
// a folder are never replaced, whatever was answered before: a whole folder
// would go for a single file. fileWithFolderText joins the existing file's
// path and the folder's name in the refusal.
bool decideReplace(const TarvoCoreOperationInfoPtr &info, bool sourceIsFolder, const TarvoTreeNodePtr &existing,
                   const std::string &name, const char *fileWithFolderText);

// Gives a replaced object its own name back.
void putBackReplaced(const TarvoTreeNodePtr &existing, const TarvoTreeNodePtr &folder, const std::string &name,
                     int64_t processID);

// The name an object takes in target and the object already there under it,
// if any. Into the trash nothing is replaced: the object takes a free name.
struct NameInTarget {
    std::string name;
    TarvoTreeNodePtr existing;
};
NameInTarget nameInTarget(const TarvoCoreOperationInfoPtr &info, const TarvoTreeNodePtr &target, std::string name);

// What brings the new object in under a replaced one's name: it runs done
// once the new object is in, or failed when it is not.
using BringIn = std::function<void(TarvoPostAction done, TarvoPostAction failed)>;

// Replaces existing (in target, under name) with source when the user
// agrees: the replaced object steps aside under a pending name of the
// operation asideCode, bringIn brings source in, and only then the replaced
// object goes. When bringing in fails, or the user cancels the group in
// between, the replaced object gets its name back.
void replaceExisting(const TarvoCoreOperationInfoPtr &info, const TarvoTreeNodePtr &source, bool sourceIsFolder,
                     const TarvoTreeNodePtr &existing, const TarvoTreeNodePtr &target, const std::string &name,
                     const char *fileWithFolderText, const char *asideCode, int64_t processID, BringIn bringIn);

// Holds an empty placeholder file at path while work runs: one left there
// by an earlier run goes first (it holds no data of anyone's), then a fresh
// one is made, then work runs with the action that removes it.
void underPlaceholder(const std::string &path, int64_t processID, std::function<void(TarvoPostAction remove)> work);

// The start of a copy or move group on the target folder's key (on the main
// thread): a fresh history ID and rates, the group's record (named label)
// with its final summary. The group's process ID, if the group started.
std::optional<int64_t> beginMoveGroup(std::optional<TarvoObjectKey> targetKey, const char *label,
                                      const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender, bool move,
                                      bool intoTrash, TarvoCoreOperationInfoPtr *record);

}  // namespace tarvo_ops

#endif
