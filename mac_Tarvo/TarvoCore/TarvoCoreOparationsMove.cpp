// Rename, and the move group with its replace question and the rename
// steps that moves, the trash and the transfers are made of.
//
// Temporary names never push anything out of the way: an object that
// already stands under the pending name chosen for a step is a user's
// object left by an earlier broken operation, so the step takes the same
// name with a further number instead of deleting it. An object that went to
// a pending name and then could not take its new one goes back to its old
// name, so it never hides under the pending name unseen. A replaced object
// keeps its place until its successor is in: when the move that replaces
// it fails, or the user cancels the group in between, it gets its name
// back.
#include "TarvoCoreOparations.h"

#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoFileExchange.h"
#include "TarvoLog.h"

using namespace tarvo_ops;
using Ops = TarvoCoreOparations;

namespace {

// The word used for the object in the user's messages.
std::string kindOf(const std::shared_ptr<TarvoCoreObject> &object) { return object->isFolder() ? "Folder" : "File"; }

// Walks up from other through its parents and is true when it meets node. For example, with node
// "/V/a" and other "/V/a/b", the walk reaches "/V/a", so a folder can't be moved or copied into
// its own subtree.
bool isSelfOrAncestorOf(const TarvoTreeNodePtr &node, TarvoTreeNodePtr other)
{
    for (; other; other = other->parentNode())
        if (other == node)
            return true;
    return false;
}

// Selects only when there is a record and it has a sender.
void selectInSender(const TarvoCoreOperationInfoPtr &info, const TarvoTreeNodePtr &node)
{
    if (info && info->sender)
        info->sender->selectNode(node);
}

// One move's paths and result: the paths are set by its start block (main
// thread), the result by its process step (communication queue), and the
// final or error block (main thread) reads them after both; the steps of one
// process never run at once.
struct MoveState {
    // The storage path before the step.
    std::string oldPath;
    // The final storage path. In the trash this is replaced by a pending path.
    std::string newPath;
    // The last name the object takes, which is not always the name that was asked for.
    std::string newName;
    // When set, the rename goes through this path in two steps; when unset, it is one direct
    // rename.
    std::optional<std::string> tempPath;
    // The storage result of the forward rename; 0 is success.
    int32_t result = 0;
    // Where the object stays when it could neither reach its new path nor
    // go back to its old one: its pending name.
    std::optional<std::string> strandedAt;
};

// Renames in the storage, through the pending name when there is one; the
// step's result: done or failed. When the second rename fails
// (the new name is taken, the storage refuses it), the object goes back to
// its old name at once: under the hidden pending name the user could no
// longer see it. Only when that fails too does it stay there.
int renameThrough(MoveState &state)
{
    // No pending name: one rename, and its result decides the step.
    if (!state.tempPath) {
        state.result = renameInStorage(state.oldPath, state.newPath);
        return TarvoStepResultFor(state.result);
    }
    state.result = renameInStorage(state.oldPath, *state.tempPath);
    // If the first half fails, the object is still at its old path and nothing needs undoing.
    if (state.result != 0)
        return TarvoStepFailed;
    state.result = renameInStorage(*state.tempPath, state.newPath);
    if (state.result == 0)
        return TarvoStepDone;
    // The result of the way back is kept apart, so state.result still holds the failed forward
    // rename.
    const int32_t back = renameInStorage(*state.tempPath, state.oldPath);
    if (back != 0) {
        TLogError("Can not give \"%s\" its name back (%d): it stays as \"%s\"", state.oldPath.c_str(), back,
                  state.tempPath->c_str());
        // This is the only place strandedAt is set; the error blocks show the object and report it
        // from this.
        state.strandedAt = state.tempPath;
    }
    return TarvoStepFailed;
}

// The object shown as in work until its step ends.
void showInProcess(const std::shared_ptr<TarvoCoreObject> &object)
{
    // The status is put back by takeNewName when the step succeeds, or set to failed when it
    // doesn't.
    object->connectionStatus = TarvoStatusInProcess;
    object->connectionProgress = 0.0;
    refresh();
}

// A renamed object takes its new name, the history ID of the change and
// its status from before the step.
void takeNewName(const std::shared_ptr<TarvoCoreObject> &object, const std::string &name, uint32_t status)
{
    object->setName(name);
    // Set again after the name changes, so the flag matches the new name.
    object->setHiddenFlag();
    object->setHistoryID(core().historyID());
    // Restores the status taken before showInProcess marked the object as in work.
    object->connectionStatus = status;
}

// The object could go neither on nor back and stands under its pending
// name in folder: the node follows it there, so the tree holds what the
// storage holds.
void showStranded(const TarvoTreeNodePtr &node, const TarvoTreeNodePtr &folder, const std::string &pendingPath)
{
    const auto object = node->coreObject();
    const std::string name = tarvo_storage_path::lastName(pendingPath);
    // If the node is under another folder, it is detached and added to the given folder; if it is
    // already there, only its name changes.
    if (node->parentNode() != folder) {
        node->detachNodeFromParent();
        object->setName(name);
        object->setHiddenFlag();
        if (!folder->addNode(node))
            TLogError("Object \"%s\" can not be shown in %s", name.c_str(), folder->path().c_str());
    } else {
        object->setName(name);
        object->setHiddenFlag();
    }
    // The name is decoded again and the folder's index paths are rebuilt after the name change, as
    // in the other rename paths.
    redecodeName(node);
    folder->fillIndexPath();
}

// Tells the user the hidden name an object is kept under.
void reportStranded(const std::string &kind, const std::string &oldName, const std::string &pendingPath)
{
    TarvoColorString::postErrorString(kind + " \"" + oldName + "\" is left under the hidden name \"" +
                                      tarvo_storage_path::lastName(pendingPath) + "\"");
}

}  // namespace

namespace tarvo_ops {

// Without a process ID there is no record, and callers that need one do nothing.
TarvoCoreOperationInfoPtr recordOf(std::optional<int64_t> processID)
{
    if (!processID)
        return nullptr;
    return TarvoDispatch::infoForObject(*processID);
}

// Moves or renames one object as a dispatched step. The start block sets the paths on the main
// thread, renameThrough runs as the process step, and then the final or the error block updates
// the tree and the messages. postAction runs only on success and failAction only on failure.
// afterCancel lets a put-back run in a group the user has cancelled.
void moveStep(const TarvoTreeNodePtr &node, const TarvoTreeNodePtr &target, const std::string &newName,
              bool useTempObject, std::optional<int64_t> processID, TarvoPostAction postAction,
              TarvoPostAction failAction, bool afterCancel)
{
    const auto info = recordOf(processID);
    // Once the group is cancelled, no new step starts unless it is a put-back.
    if (!info || (!afterCancel && info->replaceAction == TarvoReplaceCancel))
        return;
    const auto object = node ? node->coreObject() : nullptr;
    const auto parent = node ? node->parentNode() : nullptr;
    // The root, a vault and an object without a parent are never moved.
    if (!object || !parent || !target || !target->isFolder() || newName.empty() || object->isRoot() ||
        object->isVault())
        return;
    if (isSelfOrAncestorOf(node, target)) {
        TLogWarn("Can not move \"%s\" into itself", node->path().c_str());
        return;
    }
    const auto trash = core().currentVaultTrashNode();
    const std::string kind = kindOf(object);
    // The name the user knows: an object under a pending-operation name
    // (one in the trash) is told by the name it is shown with.
    const std::string oldName =
        object->targetName && object->name().compare(0, 3, "~.<") == 0 ? *object->targetName : object->name();
    // Kept so the final block can restore it in place of the in-process mark.
    const uint32_t oldStatus = object->connectionStatus;
    TLogTest("Move %s into: %s", object->name().c_str(), target->path().c_str());

    // Shared by all four blocks through the lambdas' captures; see MoveState for which block
    // writes each field.
    auto state = std::make_shared<MoveState>();
    const auto key = node->key();
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true,
        [=] {
            showInProcess(object);
            // Paths are taken now, on the main thread, when the step is due.
            state->oldPath = node->path();
            state->newName = newName;
            state->newPath = target->createPathWithChildName(newName);
            if (!useTempObject)
                return true;
            TarvoOperationDictionary names{
                {"source", state->oldPath}, {"target", state->newPath}, {"id", info->groupID}};
            // Into the trash, the pending names are taken twice: one with the to-trash code as the
            // way through, and one with the move code as the name the object keeps there. newPath
            // and newName are replaced by the kept one. If no kept name is free, the step doesn't
            // start.
            if (trash && trash == target) {
                // Into the trash the object keeps an "mv" name, which tells
                // where it came from.
                names["operation"] = TarvoPendingCode::kToTrash;
                state->tempPath = Ops::untakenPendingPath(names);
                names["operation"] = TarvoPendingCode::kMove;
                const auto kept = Ops::untakenPendingPath(names);
                if (!kept)
                    return false;
                state->newPath = *kept;
                state->newName = tarvo_storage_path::lastName(*kept);
            } else {
                names["operation"] = TarvoPendingCode::kMove;
                state->tempPath = Ops::untakenPendingPath(names);
            }
            // False when no pending name could be found, so the step doesn't start.
            return state->tempPath.has_value();
        },
        [=] { return renameThrough(*state); },
        [=] {
            core().nextHistoryID();
            const auto oldParent = node->parentNode();
            std::string message;
            // Same folder: only the name changes and the node stays where it is.
            if (oldParent == target) {
                takeNewName(object, state->newName, oldStatus);
                redecodeName(node);
                target->fillIndexPath();
                message = kind + " renamed \"" + oldName + "\" to \"" + state->newName + "\"";
            } else {
                // Worked out before the detach, while parentNode is still the old folder.
                const bool oldInTrash = trash && oldParent && oldParent->isLocatedInTrash();
                node->detachNodeFromParent();
                takeNewName(object, state->newName, oldStatus);
                if (!target->addNode(node))
                    TLogError("Moved object \"%s\" can not be shown in %s", state->newName.c_str(),
                              target->path().c_str());
                target->fillIndexPath();
                redecodeName(node);
                const std::string targetPath = target->path();
                // Going into the trash from outside, the old path is kept as sourcePath. Leaving
                // the trash clears sourcePath and targetName. Any other move leaves them as they
                // are.
                if (info->isTargetInTrash && !oldInTrash) {
                    object->sourcePath = state->oldPath;
                    message = kind + " \"" + oldName + "\" moved to trash";
                } else {
                    if (!info->isTargetInTrash && oldInTrash) {
                        object->sourcePath.reset();
                        object->targetName.reset();
                    }
                    message = kind + " \"" + oldName + "\" moved to \"" + targetPath + "\"";
                }
            }
            TarvoColorString::postMessageString_color(message, TarvoColorBlack);
            refresh();
            // The node is selected after the refresh, in the sender that started the group, if it
            // had one.
            selectInSender(info, node);
            core().lastSendRate().calc();
            if (postAction)
                postAction();
        },
        [=] {
            object->connectionStatus = TarvoStatusFailed;
            if (state->strandedAt)
                showStranded(node, target, *state->strandedAt);
            refresh();
            core().lastRecvRate().calc();
            // A process rejected for the node's key is reported as cancelled, not as a failure.
            const bool cancelled = key && TarvoDispatch::isProcessRejectedFor(static_cast<TarvoProcessKey>(*key));
            TarvoColorString::postErrorString((cancelled ? "Cancelled move " : "Cannot move ") + kind + " \"" +
                                              state->oldPath + "\"");
            if (state->strandedAt)
                reportStranded(kind, oldName, *state->strandedAt);
            // Both folders are cleaned up on a later main-queue pass, after this error block has
            // returned.
            halvane::dispatch::mainQueue()->async([parent, target] {
                Ops::coreOparation_cleanupFolder(parent, true);
                Ops::coreOparation_cleanupFolder(target, true);
            });
            if (failAction)
                failAction();
        });
}

// Decides whether existing may be replaced. A file and a folder never replace each other, even
// under Replace All. Replace All skips the question, and the answer to the question can set
// replaceAction for the rest of the group.
bool decideReplace(const TarvoCoreOperationInfoPtr &info, bool sourceIsFolder, const TarvoTreeNodePtr &existing,
                   const std::string &name, const char *fileWithFolderText)
{
    const std::string existingPath = existing->path();
    std::string refusal;
    if (existing->isFolder() && !sourceIsFolder)
        refusal = "Can not replace folder " + existingPath + " with a file " + name;
    else if (!existing->isFolder() && sourceIsFolder)
        refusal = "Can not replace file " + existingPath + fileWithFolderText + name;
    if (!refusal.empty()) {
        TLogWarn("%s", refusal.c_str());
        if (TarvoAlertAsker *asker = Ops::alertAsker())
            asker->runCriticalAlert(refusal, "");
        return false;
    }
    if (info->replaceAction == TarvoReplaceAll)
        return true;
    // The question names the folder that holds the existing object.
    switch (Ops::replaceQuestion(name, tarvo_storage_path::parent(existingPath))) {
    case TarvoReplaceAnswer::ReplaceAll:
        info->replaceAction = TarvoReplaceAll;
        return true;
    case TarvoReplaceAnswer::Replace:
        return true;
    case TarvoReplaceAnswer::Cancel:
        // moveStep, coreOparation_moveObject and the copy/move loop all check this value, so no
        // further object of the group is moved or asked about.
        info->replaceAction = TarvoReplaceCancel;
        return false;
    case TarvoReplaceAnswer::No:
    default:
        return false;
    }
}

// A direct rename with no pending name, allowed after a cancel (afterCancel true), so the put-back
// still runs in a cancelled group.
void putBackReplaced(const TarvoTreeNodePtr &existing, const TarvoTreeNodePtr &folder, const std::string &name,
                     int64_t processID)
{
    TLogNotice("Putting back \"%s\"", name.c_str());
    moveStep(existing, folder, name, false, processID, {}, {}, true);
}

// In the trash, a clashing name is swapped for an untaken variant, and existing is dropped so
// nothing is replaced. If getUntakenNameWith finds no variant, the name stays as it is.
NameInTarget nameInTarget(const TarvoCoreOperationInfoPtr &info, const TarvoTreeNodePtr &target, std::string name)
{
    auto existing = target->findChildNodeByName(name);
    if (existing && info->isTargetInTrash) {
        name = target->getUntakenNameWith(name).value_or(name);
        existing = nullptr;
    }
    return {std::move(name), std::move(existing)};
}

// Moves existing aside under a pending name in target, and only then calls bringIn to move the
// source in. On success the aside copy is deleted; on failure it gets its old name back. Without a
// Replace answer, the source is not moved at all.
void replaceExisting(const TarvoCoreOperationInfoPtr &info, const TarvoTreeNodePtr &source, bool sourceIsFolder,
                     const TarvoTreeNodePtr &existing, const TarvoTreeNodePtr &target, const std::string &name,
                     const char *fileWithFolderText, const char *asideCode, int64_t processID, BringIn bringIn)
{
    // An object that stands at its own place needs no replacing.
    if (existing == source)
        return;
    if (const auto existingObject = existing->coreObject())
        existingObject->connectionProgress = 0.0;
    if (!decideReplace(info, sourceIsFolder, existing, name, fileWithFolderText))
        return;
    // Taken before the move aside renames the object, so the put-back has the old name.
    const std::string existingName = existing->coreObject()->name();
    const auto aside = Ops::untakenPendingPath(
        {{"source", source->path()}, {"target", existing->path()}, {"id", info->groupID}, {"operation", asideCode}});
    // No free pending name: existing stays as it is and the source is not moved.
    if (!aside)
        return;
    moveStep(
        existing, target, tarvo_storage_path::lastName(*aside), false, processID,
        [=] {
            if (info->replaceAction == TarvoReplaceCancel) {
                // Cancelled after this object's Replace: nothing replaces it.
                putBackReplaced(existing, target, existingName, processID);
                return;
            }
            // bringIn receives two actions: one that deletes the aside object once the source is
            // in, and one that puts it back when the source fails.
            bringIn([=] { Ops::coreOparation_deletePath(*aside, processID, true); },
                    [=] { putBackReplaced(existing, target, existingName, processID); });
        },
        {}, false);
}

// Deletes whatever is at path, creates a file there, and then runs work. work gets an action that
// deletes that path again, to call when it is done. Each step starts only after the one before has
// finished.
void underPlaceholder(const std::string &path, int64_t processID, std::function<void(TarvoPostAction remove)> work)
{
    Ops::coreOparation_deletePath(path, processID, true, [=] {
        Ops::coreOparation_createFile(path, processID,
                                      [=] { work([=] { Ops::coreOparation_deletePath(path, processID, true); }); });
    });
}

// Opens a move or copy group on targetKey. It starts a new history ID, clears both rates, attaches
// a new record and sets the final action that posts the summary. It returns the process ID for
// that key, and the record through record when that is not null.
std::optional<int64_t> beginMoveGroup(std::optional<TarvoObjectKey> targetKey, const char *label,
                                      const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender, bool move,
                                      bool intoTrash, TarvoCoreOperationInfoPtr *record)
{
    core().nextHistoryID();
    // The block size is updated only when a library is present.
    if (TarvoLib *lib = core().tarvoLib())
        core().setLibtarvo_blockSize(lib->libtarvo_blocksize());
    core().lastSendRate().clear();
    core().lastRecvRate().clear();
    rateFieldColours();
    auto info = TarvoCoreOperationInfo::createWithString_sender(label, sender);
    info->isMoveOperation = move;
    info->isTargetInTrash = intoTrash;
    TarvoDispatch::addData_forObject(info, targetKey);
    TarvoDispatch::setFinalAction_forObject([](const auto &data) { Ops::coreOparation_copy_moveFinished(data); },
                                            targetKey);
    if (record)
        *record = info;
    return TarvoDispatch::processIDforObject(targetKey);
}

}  // namespace tarvo_ops

// ---- names and questions ------------------------------------------------------------------

std::optional<std::string> Ops::untakenPendingPath(TarvoOperationDictionary dictionary)
{
    // The ID that renumbered tries are built on; it is empty when the dictionary has none.
    const std::string base = dictionary.count("id") ? dictionary["id"] : std::string();
    auto path = TarvoCore::mimicOperation(dictionary);
    // While the path names a node already in the tree, the ID is renumbered. With the ID "g", it
    // tries "g-1", then "g-2"; with no ID, it tries "1", then "2". It gives up after 9999
    // renumberings. A path mimicOperation can't build ends the loop and is returned as it is.
    for (int n = 1; path && TarvoTreeNode::objectForPath(*path); ++n) {
        if (n > 9999)
            return std::nullopt;
        dictionary["id"] = base.empty() ? std::to_string(n) : base + "-" + std::to_string(n);
        path = TarvoCore::mimicOperation(dictionary);
    }
    return path;
}

TarvoReplaceAnswer Ops::replaceQuestion(const std::string &name, const std::string &folderPath)
{
    const std::string message = "Replace file \"" + name + "\"?";
    TarvoReplaceAsker *asker = replaceAsker();
    // Nobody to ask: the object is left alone.
    if (!asker) {
        TLogWarn("%s No one to ask: not replaced", message.c_str());
        return TarvoReplaceAnswer::No;
    }
    const TarvoReplaceAnswer answer = asker->askReplace(message, "File already exists in " + folderPath + ".");
    static const char *const names[] = {"Replace", "Replace All", "No", "Cancel"};
    TLogAction("%s %s", message.c_str(), names[static_cast<int>(answer)]);
    return answer;
}

// ---- rename --------------------------------------------------------------------------------

void Ops::coreOparation_rename(const TarvoTreeNodePtr &node, const std::string &newName, const SenderPtr &sender)
{
    // The short form renames through a pending name and posts its message, outside any process.
    coreOparation_rename(node, newName, sender, true, false, std::nullopt, {});
}

void Ops::coreOparation_rename(const std::string &path, const std::string &newName, const SenderPtr &sender, bool safe,
                               bool silent, std::optional<int64_t> processID, TarvoPostAction postAction)
{
    // A path with no node in the tree does nothing.
    if (const auto node = TarvoTreeNode::objectForPath(path))
        coreOparation_rename(node, newName, sender, safe, silent, processID, std::move(postAction));
}

// Renames an object inside its own parent. It uses the same blocks as moveStep, but doesn't check
// for a cancelled group.
void Ops::coreOparation_rename(const TarvoTreeNodePtr &node, const std::string &newName, const SenderPtr &sender,
                               bool safe, bool silent, std::optional<int64_t> processID, TarvoPostAction postAction)
{
    const auto object = node ? node->coreObject() : nullptr;
    const auto parent = node ? node->parentNode() : nullptr;
    if (!object || !parent || newName.empty())
        return;
    const std::string kind = kindOf(object);
    const std::string oldName = object->name();
    const uint32_t oldStatus = object->connectionStatus;
    TLogTest("Rename %s to: %s", node->path().c_str(), newName.c_str());
    // Weak, so a pending rename doesn't keep the sender alive; if the sender is gone, no selection
    // is made.
    const std::weak_ptr<TarvoCoreOperationsCallBacks> weakSender = sender;

    auto state = std::make_shared<MoveState>();
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true,
        [=] {
            showInProcess(object);
            state->oldPath = node->path();
            state->newPath = parent->createPathWithChildName(newName);
            // Unsafe means one direct rename, without a pending name.
            if (!safe)
                return true;
            state->tempPath = untakenPendingPath(
                {{"source", state->oldPath}, {"target", state->newPath}, {"operation", TarvoPendingCode::kRename}});
            return state->tempPath.has_value();
        },
        [=] { return renameThrough(*state); },
        [=] {
            core().nextHistoryID();
            takeNewName(object, newName, oldStatus);
            redecodeName(node);
            // The parent is looked up again, since the node's parent may have changed while the
            // step was in work.
            if (const auto p = node->parentNode())
                p->fillIndexPath();
            // Silent skips only the message, the refresh and the selection; the rate and
            // postAction still run.
            if (!silent) {
                TarvoColorString::postMessageString_color(kind + " renamed \"" + oldName + "\" to \"" + newName + "\"",
                                                          TarvoColorBlack);
                refresh();
                if (const auto s = weakSender.lock())
                    s->selectNode(node);
            }
            core().lastRecvRate().calc();
            if (postAction)
                postAction();
        },
        [=] {
            object->connectionStatus = TarvoStatusFailed;
            // A rename stays in its parent, so that is where the stranded object is shown.
            if (state->strandedAt)
                showStranded(node, parent, *state->strandedAt);
            refresh();
            TarvoColorString::postErrorString("cannot move " + kind + " \"" + state->oldPath + "\"");
            if (state->strandedAt)
                reportStranded(kind, oldName, *state->strandedAt);
            core().lastRecvRate().calc();
        });
}

// ---- the move group ----------------------------------------------------------------------

void Ops::coreOparation_copy_move(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &target,
                                  const SenderPtr &sender, bool move)
{
    coreOparation_copy_moveObject_toFolder(keys, target, std::nullopt, sender, move);
}

// The target folder is read first (depth 0, not full), so its children are known before name
// clashes are checked; the group starts only when that read is done.
void Ops::coreOparation_copy_moveObject_toFolder(const std::vector<TarvoObjectKey> &keys,
                                                 const TarvoTreeNodePtr &folder,
                                                 const std::optional<std::string> &newName, const SenderPtr &sender,
                                                 bool move)
{
    if (keys.empty() || !folder)
        return;
    coreOparation_readContentOfFolder(folder, 0, false, false, std::string(TarvoexpandItem), std::nullopt,
                                      [keys, newName, sender, move](const TarvoTreeNodePtr &read) {
                                          coreOparation_copy_move(keys, read, newName, sender, move);
                                      });
}

void Ops::coreOparation_copy_moveObject_toFolder(const std::vector<TarvoObjectKey> &keys, const std::string &folderPath,
                                                 const std::optional<std::string> &newName, const SenderPtr &sender,
                                                 bool move)
{
    // An empty path or "/" is never a target: objects go only inside a vault.
    if (keys.empty() || folderPath.empty() || folderPath == "/")
        return;
    if (const auto folder = TarvoTreeNode::objectForPath(folderPath)) {
        coreOparation_copy_moveObject_toFolder(keys, folder, newName, sender, move);
        return;
    }
    // A folder that isn't in the tree is created first, and the objects are then moved or copied
    // into the new node.
    coreOparation_createFolder(folderPath, sender, std::nullopt,
                               [keys, newName, sender, move](const TarvoTreeNodePtr &made) {
                                   coreOparation_copy_moveObject_toFolder(keys, made, newName, sender, move);
                               });
}

void Ops::coreOparation_move_toFolder(const TarvoTreeNodePtr &object, const TarvoTreeNodePtr &folder,
                                      const SenderPtr &sender)
{
    if (const auto key = object ? object->key() : std::nullopt)
        coreOparation_copy_moveObject_toFolder({*key}, folder, std::nullopt, sender, true);
}

void Ops::coreOparation_move_toObject(const TarvoTreeNodePtr &object, const std::string &newPath,
                                      const SenderPtr &sender)
{
    const auto key = object ? object->key() : std::nullopt;
    // For example, "/V/a/b" gives the name "b" and the folder "/V/a".
    const std::string name = tarvo_storage_path::lastName(newPath);
    const std::string folder = tarvo_storage_path::parent(newPath);
    // At least the vault and the name: "/V/name".
    if (!key || name.empty() || folder.empty() || folder == "/")
        return;
    coreOparation_copy_moveObject_toFolder({*key}, folder, name, sender, true);
}

void Ops::coreOparation_copy_move(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &target,
                                  const std::optional<std::string> &newName, const SenderPtr &sender, bool move)
{
    if (keys.empty() || !target || !target->isFolder() || target->path() == "/")
        return;
    // A new name is used only for a single object; with two or more, each keeps its own name.
    const std::optional<std::string> name = keys.size() >= 2 ? std::nullopt : newName;
    // With a trash present, a target inside it turns a move into trashing; a copy there is
    // refused.
    if (core().currentVaultTrashNode() && target->isLocatedInTrash()) {
        if (move) {
            coreOparation_trash(keys, sender);
        } else {
            // A copy into the trash would throw the originals away.
            TLogWarn("Copy into the trash refused: %s", target->path().c_str());
            TarvoColorString::postErrorString("Can not copy into the trash");
            if (TarvoAlertAsker *asker = alertAsker())
                asker->runCriticalAlert("Can not copy into the trash",
                                        "Move the objects to the trash or copy them into another folder");
        }
        return;
    }
    const auto targetKey = target->key();
    // The group's record is made in the start block, under the target's key, and every object's
    // step joins it through processID.
    TarvoDispatch::dispatch_asyncFor(target, std::nullopt, true,
                                     [=] {
                                         TarvoCoreOperationInfoPtr info;
                                         const auto processID = beginMoveGroup(targetKey, move ? "Move" : "Copy",
                                                                               sender, move, false, &info);
                                         for (const TarvoObjectKey key : keys) {
                                             const auto node = TarvoTreeNode::objectForKey(key);
                                             if (!node || !node->coreObject())
                                                 continue;
                                             if (move) {
                                                 coreOparation_moveObject(node, target, name, processID);
                                             } else if (isSelfOrAncestorOf(node, target)) {
                                                 // Each copied level would hold the next one to copy.
                                                 TLogWarn("Can not copy \"%s\" into itself", node->path().c_str());
                                             } else if (node->isFile()) {
                                                 coreOparation_copyFile(node, target, processID);
                                             } else {
                                                 coreOparation_copyFolder(node, target, processID);
                                             }
                                             // Once the user has cancelled at a replace question,
                                             // the remaining keys are skipped.
                                             if (info->replaceAction == TarvoReplaceCancel)
                                                 break;
                                         }
                                         TarvoDispatch::stopAsync(targetKey);
                                         return true;
                                     },
                                     {}, {}, {});
}

void Ops::coreOparation_moveObject(const TarvoTreeNodePtr &node, const TarvoTreeNodePtr &target,
                                   const std::optional<std::string> &newName, std::optional<int64_t> processID)
{
    const auto info = recordOf(processID);
    // With no record or a cancelled group, nothing is moved.
    if (!info || info->replaceAction == TarvoReplaceCancel)
        return;
    const auto object = node ? node->coreObject() : nullptr;
    if (!object || !target)
        return;
    // Plain names, not a structured binding: the lambdas below capture them.
    NameInTarget placed = nameInTarget(info, target, newName.value_or(object->name()));
    const std::string name = std::move(placed.name);
    const TarvoTreeNodePtr existing = std::move(placed.existing);
    if (object->isFolder())
        TLogTest("Move folder: %s", node->path().c_str());
    else
        TLogTest("Move file: %s", node->path().c_str());
    // No clash: a move through a pending name.
    if (!existing) {
        coreOparation_moveSingleObject(node, target, name, true, processID, {});
        return;
    }
    // Not empty here, since recordOf found a record for it.
    const int64_t group = *processID;
    // The text completes the refusal "Can not replace file … with folder …". bringIn moves the
    // source straight to the name (no pending name), because the clashing object has already been
    // moved aside.
    replaceExisting(info, node, object->isFolder(), existing, target, name, " with folder ",
                    TarvoPendingCode::kMoveReplaced, group,
                    [node, target, name, group](TarvoPostAction done, TarvoPostAction failed) {
                        moveStep(node, target, name, false, group, std::move(done), std::move(failed), false);
                    });
}

void Ops::coreOparation_moveSingleObject(const TarvoTreeNodePtr &node, const TarvoTreeNodePtr &target,
                                         const std::string &newName, bool useTempObject,
                                         std::optional<int64_t> processID, TarvoPostAction postAction,
                                         TarvoPostAction failAction)
{
    // Every single-object form ends here, as a step that is not a put-back.
    moveStep(node, target, newName, useTempObject, processID, std::move(postAction), std::move(failAction), false);
}

void Ops::coreOparation_moveSingleObject(const TarvoTreeNodePtr &node, const std::string &newPath, bool useTempObject,
                                         std::optional<int64_t> processID, TarvoPostAction postAction,
                                         TarvoPostAction failAction)
{
    if (!node || newPath.empty())
        return;
    // The target folder must already be in the tree; otherwise nothing happens.
    const auto target = TarvoTreeNode::objectForPath(tarvo_storage_path::parent(newPath));
    if (!target)
        return;
    coreOparation_moveSingleObject(node, target, tarvo_storage_path::lastName(newPath), useTempObject, processID,
                                   std::move(postAction), std::move(failAction));
}

void Ops::coreOparation_moveSingleObject(const std::string &path, const std::string &newPath, bool useTempObject,
                                         std::optional<int64_t> processID, TarvoPostAction postAction,
                                         TarvoPostAction failAction)
{
    if (const auto node = TarvoTreeNode::objectForPath(path))
        coreOparation_moveSingleObject(node, newPath, useTempObject, processID, std::move(postAction),
                                       std::move(failAction));
}

void Ops::coreOparation_copy_moveFinished(const std::optional<TarvoProcessData> &data)
{
    const TarvoCoreOperationInfoPtr info = data ? data->lastRecord() : nullptr;
    // A summary is posted only when the group counted at least one file; the rate colours and
    // refresh always run.
    if (info && info->count >= 1) {
        // The seconds since the epoch now, minus startedTime, give how long the group ran;
        // startedTime is taken to count from the same epoch.
        const double seconds =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
            info->startedTime;
        TarvoColorString::postMessageString_color(info->msg + "ed " + std::to_string(info->count) + " file(s)  (" +
                                                      TarvoDirInfo::sizeStr_inText(info->totalSize) + " / " +
                                                      TarvoFileExchange::exchangeTime(seconds) + ")",
                                                  TarvoColorBlack);
    }
    rateFieldColours();
    refresh();
}
