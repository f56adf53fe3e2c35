// Copies of stored files and folders inside the storage: the data of each
// file travels block by block through a file exchange in copy mode; a
// folder is made (or, when one of the name exists, merged into) and its
// known children copied one by one.
#include "TarvoCoreOparations.h"

#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoFileExchange.h"
#include "TarvoLog.h"

using namespace tarvo_ops;
using Ops = TarvoCoreOparations;

namespace {

// Posts TarvorefreshFileView, which redraws only the file view; refresh() posts
// TarvorefreshTarvoViews instead.
void refreshFileView()
{
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, coreSender(), std::nullopt);
}

// Deletes the file a failed copy began, or finds that the storage has none,
// and takes its node away; then runs next, whatever the outcome.
void discardFailedCopy(const TarvoTreeNodePtr &copy, std::optional<int64_t> processID, std::function<void()> next)
{
    // A copy without a parent is not in the tree, so there is nothing to take out, but next still
    // runs so the caller's chain goes on.
    const auto parent = copy->parentNode();
    if (!parent) {
        next();
        return;
    }
    const std::string path = copy->path();
    // The storage step and the done block run at different times, so they share the outcome
    // through this heap flag; it stays false when the core has no library.
    auto gone = std::make_shared<bool>(false);
    TarvoDispatch::dispatch_asyncFor(
        copy, processID, true, [] { return true; },
        [path, gone] {
            // The file counts as gone when rm returns 0, or when the file info lookup fails, which
            // is read as the storage holding no such file; a failed rm of a file that still exists
            // leaves gone false.
            TarvoLib *lib = core().tarvoLib();
            tarvo_FileInfo info;
            *gone = lib && (lib->libtarvo_rm(path, false) == 0 || lib->libtarvo_getfileinfo_forPath(path, &info) != 0);
            // The step always reports done, so the outcome is judged by gone in the next block
            // rather than by the dispatch's error block.
            return TarvoStepDone;
        },
        [copy, parent, gone, path, next] {
            // Only a file the storage no longer holds loses its node; otherwise the node stays in
            // the tree and an error is posted.
            if (*gone) {
                parent->removeNode(copy);
                parent->fillIndexPath();
            } else {
                TarvoColorString::postErrorString("can not delete \"" + path + "\"");
            }
            refreshFileView();
            next();
        },
        [next] { next(); });
}

}  // namespace

void Ops::coreOparation_copyFile(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target,
                                 std::optional<int64_t> processID)
{
    const auto info = recordOf(processID);
    const auto object = source ? source->coreObject() : nullptr;
    // These early returns start nothing and run no action: no group record, a group the user
    // already cancelled, no source object, or no target.
    if (!info || info->replaceAction == TarvoReplaceCancel || !object || !target)
        return;
    // Plain names, not a structured binding: the lambdas below capture them.
    NameInTarget placed = nameInTarget(info, target, object->name());
    const std::string name = std::move(placed.name);
    const TarvoTreeNodePtr existing = std::move(placed.existing);
    const std::string sourcePath = source->path();
    const int64_t group = *processID;
    TLogTest("Copy file: %s", sourcePath.c_str());
    // With nothing under the name, the copy goes in beside a placeholder; otherwise
    // replaceExisting asks whether the existing object is replaced.
    if (!existing) {
        const auto placeholder =
            TarvoCore::mimicOperation(TarvoOperationDictionary{{"source", sourcePath},
                                                               {"target", target->createPathWithChildName(name)},
                                                               {"id", info->groupID},
                                                               {"operation", TarvoPendingCode::kNewCopy}});
        // mimicOperation turns the operation dictionary into the placeholder's pending path; with
        // no path the copy never starts.
        if (!placeholder)
            return;
        // The copy is made beside a placeholder under its pending name.
        underPlaceholder(*placeholder, group, [=](TarvoPostAction removePlaceholder) {
            // The remove action becomes the copy's post action, so the placeholder goes only after
            // all the data is in; a failed copy leaves it to the folder cleanup.
            coreOparation_copySingleFile(source, target, name, group, std::move(removePlaceholder));
        });
        return;
    }
    // false marks the source as a file; the replaced object steps aside under a kCopyReplaced
    // pending name until the data is in.
    replaceExisting(info, source, false, existing, target, name, " with a folder ", TarvoPendingCode::kCopyReplaced,
                    group, [source, target, name, group](TarvoPostAction done, TarvoPostAction failed) {
                        // done lets the replaced object go for good; failed gives it its name
                        // back, and copyFileData runs it only after the failed copy is discarded.
                        copyFileData(source, target, name, group, std::move(done), std::move(failed));
                    });
}

void Ops::coreOparation_copySingleFile(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target,
                                       const std::string &newName, std::optional<int64_t> processID,
                                       TarvoPostAction postAction)
{
    // No fail action: on failure only the discarding of the copy and the folder cleanup run.
    copyFileData(source, target, newName, processID, std::move(postAction), {});
}

void Ops::copyFileData(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target, const std::string &newName,
                       std::optional<int64_t> processID, TarvoPostAction postAction, TarvoPostAction failAction)
{
    const auto info = recordOf(processID);
    const auto sourceObject = source ? source->coreObject() : nullptr;
    // An empty newName also ends it here; none of the actions run on these early returns.
    if (!info || info->replaceAction == TarvoReplaceCancel || !sourceObject || !target || newName.empty())
        return;
    const std::string sourceName = sourceObject->name();
    TLogTest("Copy file: %s", source->path().c_str());
    TLogTest("     into: %s", target->createPathWithChildName(newName).c_str());
    // The node is made and shown in target first, marked in process at 0 %, so the copy is visible
    // while its data flows.
    auto copy = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::File, newName);
    const auto object = copy->coreObject();
    object->lastOperation = TarvoOperationCopy;
    object->connectionStatus = TarvoStatusInProcess;
    object->connectionProgress = 0.0;
    // The source's size is only an estimate for the exchange and the view; once the copy is done,
    // the exchange's real file size replaces it.
    object->sizeEncrypted = sourceObject->sizeEncrypted;
    object->copyURLFrom(sourceObject.get());
    // Nothing has reached storage yet, so a refused node leaves only a log entry.
    if (!target->addNode(copy)) {
        TLogError("Copy of \"%s\" can not be shown in %s", newName.c_str(), target->path().c_str());
        return;
    }
    target->fillIndexPath();
    refresh();
    // The exchange is keyed by the copy's node key, reads the source node and writes the copy
    // node.
    const auto exchange = TarvoFileExchange::withKey(copy->key(), TarvoFileExchange::End::node(source),
                                                     TarvoFileExchange::End::node(copy), sourceObject->sizeEncrypted);
    if (!exchange) {
        // Without an exchange the shown node is taken back out.
        target->removeNode(copy);
        refresh();
        return;
    }
    const auto key = copy->key();
    TarvoDispatch::dispatch_asyncFor(
        copy, processID, true, [exchange] { return exchange->open(); }, [exchange] { return exchange->step(); },
        [=] {
            exchange->close();
            // The timed action under the copy's key is removed on both success and failure.
            TarvoCoreTimeAction::removeActionForKey(key);
            object->connectionStatus = TarvoStatusDone;
            object->connectionProgress = 100.0;
            object->timeCreated = TarvoDateFromSeconds(exchange->fi().created);
            object->timeModified = TarvoDateFromSeconds(exchange->fi().modified);
            // The group record counts only finished copies: totalSize grows by the stored size and
            // count by one.
            object->sizeEncrypted = exchange->fileSize();
            info->totalSize += exchange->fileSize();
            ++info->count;
            // Both rates are recalculated, since the exchange both reads the source and writes the
            // copy.
            core().lastSendRate().calc();
            core().lastRecvRate().calc();
            refreshFileView();
            TarvoColorString::postMessageString_color("Copied file: " + exchange->sourcePath(), TarvoColorBlack);
            // For a new file this removes the placeholder; for a replacement it lets the replaced
            // object go.
            if (postAction)
                postAction();
        },
        [=] {
            exchange->close();
            TarvoCoreTimeAction::removeActionForKey(key);
            object->connectionStatus = TarvoStatusFailed;
            core().lastSendRate().calc();
            core().lastRecvRate().calc();
            refreshFileView();
            // key is optional; with none, or with a process not rejected, the message says Error
            // rather than Cancelled.
            const bool cancelled = key && TarvoDispatch::isProcessRejectedFor(static_cast<TarvoProcessKey>(*key));
            TarvoColorString::postErrorString((cancelled ? "Cancelled copying file \"" : "Error copying file \"") +
                                              sourceName + "\"");
            // No partial copy stays: the new file goes, then the placeholders
            // left in the folder; only then may a replaced file take its
            // name back.
            // Under the group's ID, so that the group lives on until then.
            discardFailedCopy(copy, processID, [target, failAction] {
                // The silent cleanup deletes every placeholder file left directly in target;
                // failAction then lets replaceExisting restore the replaced object.
                coreOparation_cleanupFolder(target, true);
                if (failAction)
                    failAction();
            });
        });
}

void Ops::coreOparation_copyFolder(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target,
                                   std::optional<int64_t> processID)
{
    const auto info = recordOf(processID);
    const auto object = source ? source->coreObject() : nullptr;
    // Same early returns as in coreOparation_copyFile: nothing starts and no action runs.
    if (!info || info->replaceAction == TarvoReplaceCancel || !object || !target)
        return;
    // Plain names, not a structured binding: the lambdas below capture them.
    NameInTarget placed = nameInTarget(info, target, object->name());
    const std::string name = std::move(placed.name);
    const TarvoTreeNodePtr existing = std::move(placed.existing);
    const int64_t group = *processID;
    // A folder of the same name is merged: its listing is read first, so the children's name
    // conflicts are found against its real content, then the source's children are copied in.
    if (existing && existing->isFolder()) {
        coreOparation_readContentOfFolder(existing, 0, false, false, std::string(TarvoexpandItem), group,
                                          [source, group](const TarvoTreeNodePtr &folder) {
                                              coreOparation_enumerateSourceFolder(source, folder, group);
                                          });
        return;
    }
    // A file is never replaced by a folder: the user is warned, this folder is skipped, and the
    // rest of the group goes on.
    if (existing) {
        const std::string text = "Can not replace file " + existing->path() + " with a folder " + name;
        TLogWarn("%s", text.c_str());
        if (TarvoAlertAsker *asker = alertAsker())
            asker->runCriticalAlert(text, "");
        return;
    }
    // The new folder is filled only once the storage has made it; when the path is refused or
    // mkdir fails, no child is copied.
    coreOparation_createFolder(
        target->createPathWithChildName(name), info->sender, group,
        [source, group](const TarvoTreeNodePtr &made) { coreOparation_enumerateSourceFolder(source, made, group); });
}

void Ops::coreOparation_enumerateSourceFolder(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target,
                                              std::optional<int64_t> processID)
{
    const auto info = recordOf(processID);
    if (!info || !source || !target)
        return;
    // The sender expands the target on the main queue.
    if (const auto sender = info->sender)
        halvane::dispatch::mainQueue()->async([sender, target] { sender->expandNode(target); });
    TarvoDispatch::addData_forObject(source->path(), *processID);
    const auto children = source->childNodes();  // the copies may change the tree
    // Files go through coreOparation_copyFile and folders through coreOparation_copyFolder, which
    // recurses; the loop only starts each child's work and does not wait for it.
    for (const auto &child : children) {
        if (child->isFile())
            coreOparation_copyFile(child, target, processID);
        else
            coreOparation_copyFolder(child, target, processID);
        // replaceAction is read after each child, so a cancel answered during one child's conflict
        // stops the children after it.
        if (info->replaceAction == TarvoReplaceCancel)
            break;
    }
}
