// Moving objects to the vault's trash folder and putting them back, and
// emptying a folder.
#include "TarvoCoreOparations.h"

#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoLog.h"

using namespace tarvo_ops;
using Ops = TarvoCoreOparations;

// Moves each key's object into the current vault's trash. A vault without a trash node first gets
// one made; if there is still no trash, or no keys are given, nothing happens. The moves start
// only in the callback of a read of the trash folder's content, on the folder node that read hands
// back.
void Ops::coreOparation_trash(const std::vector<TarvoObjectKey> &keys, const SenderPtr &sender)
{
    auto trash = core().currentVaultTrashNode();
    if (!trash) {
        coreOparation_createTrashFolderForOldVault(core().currentVaultNode());
        trash = core().currentVaultTrashNode();
    }
    if (!trash || keys.empty())
        return;
    coreOparation_readContentOfFolder(
        trash, 0, false, false, std::string(TarvoexpandItem), std::nullopt,
        [keys, sender](const TarvoTreeNodePtr &folder) {
            // A null folder, or one without a key, ends the operation without moving anything.
            const auto trashKey = folder ? folder->key() : std::nullopt;
            if (!trashKey)
                return;
            TarvoDispatch::dispatch_asyncFor(
                folder, std::nullopt, true,
                [=] {
                    // Every move in this batch carries the same process ID, from a move group
                    // opened on the trash key.
                    const auto processID = beginMoveGroup(trashKey, "Move", sender, true, true, nullptr);
                    for (const TarvoObjectKey key : keys) {
                        const auto node = TarvoTreeNode::objectForKey(key);
                        const auto object = node ? node->coreObject() : nullptr;
                        // Keys with no node, or whose node has no core object, are skipped, and
                        // the other keys are still moved.
                        if (!object)
                            continue;
                        // Path and name are taken before the move. Its completion writes them back
                        // as targetName and sourcePath, and sourcePath is what
                        // coreOparation_untrash later reads to put the object back.
                        const std::string oldPath = node->path();
                        const std::string oldName = object->name();
                        coreOparation_moveSingleObject(node, folder, oldName, true, processID,
                                                       [node, oldPath, oldName] {
                                                           if (const auto o = node->coreObject()) {
                                                               o->targetName = oldName;
                                                               o->sourcePath = oldPath;
                                                           }
                                                       });
                    }
                    TarvoDispatch::stopAsync(trashKey);
                    return true;
                },
                {}, {}, {});
        });
}

// Moves a trashed node back to the path stored when it was trashed. Nothing happens for a null
// node, a node without an object, or an object with no sourcePath.
void Ops::coreOparation_untrash(const TarvoTreeNodePtr &node, const SenderPtr &sender)
{
    const auto object = node ? node->coreObject() : nullptr;
    if (!object || !object->sourcePath)
        return;
    std::string origin = *object->sourcePath;
    // A read of the trash decodes the origin from the object's name, which
    // leaves the vault out: it is the vault the trash belongs to.
    const auto decoded = TarvoCore::unmimicOperation(node->path());
    // The stored path counts as vault-relative only when the decoded name's "source" equals it.
    // With a vault at "/V" and origin "/docs/a", the target becomes "/V/docs/a".
    if (decoded && decoded->count("source") && decoded->at("source") == origin) {
        TarvoTreeNodePtr vault = node;
        // Walks up to the nearest ancestor that is a vault. If there is none, nothing is moved.
        while (vault && !vault->isVault())
            vault = vault->parentNode();
        if (!vault)
            return;
        origin = vault->path() + origin;
    }
    coreOparation_move_toObject(node, origin, sender);
}

// Empties the folder by renaming it to a hidden pending name, making a new empty folder at the old
// path, and deleting the renamed one. Null objects, non-folders, root, vaults, objects in process
// and folders without children are left alone.
void Ops::coreOparation_emptyFolder(const TarvoTreeNodePtr &folder)
{
    const auto object = folder ? folder->coreObject() : nullptr;
    if (!object || !folder->isFolder() || object->isRoot() || object->isVault() || object->isInProcess() ||
        folder->childNodes().empty())
        return;
    const size_t count = folder->childNodes().size();
    const std::string path = folder->path();
    // The receive rate is cleared here and computed again only in the last callback, once the
    // emptying is done.
    core().lastRecvRate().clear();
    rateFieldColours();
    // With 3 children in the trash, this reads "Deleted 3 object(s) from trash".
    const std::string done = folder->isLocatedInTrash()
        ? "Deleted " + std::to_string(count) + " object(s) from trash"
        : "Deleted " + std::to_string(count) + " object(s) from " + path;
    // The hidden name carries the source path and the emptying code. If no name comes back, the
    // folder is not touched.
    const auto hidden = TarvoCore::mimicOperation(
        TarvoOperationDictionary{{"source", path}, {"operation", TarvoPendingCode::kEmptying}});
    if (!hidden)
        return;
    const std::string hiddenPath = *hidden;
    TLogAction("Emptying %s", path.c_str());
    // What stands under the hidden name is the content of an earlier
    // emptying that did not get to its end: deleting it finishes that one.
    coreOparation_deletePath(hiddenPath, std::nullopt, true, [folder, path, hiddenPath, done] {
        // Only the last component of the hidden path is the new name, so the folder stays in its
        // parent.
        coreOparation_rename(folder, tarvo_storage_path::lastName(hiddenPath), nullptr, false, true, std::nullopt,
                             [path, hiddenPath, done] {
                                 coreOparation_createFolder(
                                     path, nullptr, std::nullopt, [hiddenPath, done](const TarvoTreeNodePtr &) {
                                         TarvoColorString::postMessageString_color(done, TarvoColorBlack);
                                         // This delete removes the renamed folder holding the old
                                         // content, after the empty folder has taken its path.
                                         coreOparation_deletePath(hiddenPath, std::nullopt, true);
                                         core().lastRecvRate().calc();
                                     });
                             });
    });
}
