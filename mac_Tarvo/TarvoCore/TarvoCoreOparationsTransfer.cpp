// Upload of local files and folders into the storage, and download of
// stored files and folders to the disk. Each file travels in a process of
// its own through a TarvoFileExchange; while it travels a pending-operation
// name in the storage marks it ("@u" or "+u" for an upload, "@d" for a
// download), so that an interrupted transfer leaves objects that a later
// folder read recognises.
#include "TarvoCoreOparations.h"

#include "TarvoCore.h"
#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoFileExchange.h"
#include "TarvoLib.h"
#include "TarvoLocalPath.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace dispatch = halvane::dispatch;

namespace {

// Replace asker for the whole program, stored by setReplaceAsker and handed out by replaceAsker;
// it stays null until one is set.
TarvoReplaceAsker *gReplaceAsker = nullptr;

using tarvo_ops::core;
using tarvo_ops::coreSender;
using tarvo_ops::refresh;

// Unlike refresh(), this posts the refresh-all-views notification with no key, so the post names
// no single object.
void refreshAllViews()
{
    TarvoNotification::postNotification_object_key(TarvorefreshAllViews, coreSender(), std::nullopt);
}

// Wall-clock seconds as a fraction; the summaries subtract a record's startedTime from it, e.g.
// started at 100.0 and finished at 163.5 gives 63.5 seconds for exchangeTime.
double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Null when there is no process data, as when dowloadFiles calls the summary with std::nullopt
// because nothing was to be downloaded.
TarvoCoreOperationInfoPtr lastRecordIn(const std::optional<TarvoProcessData> &data)
{
    return data ? data->lastRecord() : nullptr;
}

void criticalAlert(const std::string &message)
{
    // Without an alert asker the message is dropped here; callers log it themselves beforehand.
    if (TarvoAlertAsker *asker = TarvoCoreOparations::alertAsker())
        asker->runCriticalAlert(message, "");
}

// Size and modification time (ns) of a local file.
std::pair<uint64_t, int64_t> stampOf(const struct stat &st)
{
    // tv_sec is widened to int64_t before the multiply so the nanosecond sum fits, e.g. tv_sec 2
    // and tv_nsec 500 give 2000000500.
    return std::make_pair(static_cast<uint64_t>(st.st_size),
                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// The stamp of the plain file at a local place, a link not followed; none
// for anything else.
std::optional<std::pair<uint64_t, int64_t>> localStamp(const TarvoLocalTarget &source)
{
    struct stat st {};
    // kind fills st from the entry itself, so a link reports as something other than File and
    // yields no stamp.
    if (source.kind(&st) != TarvoLocalKind::File)
        return std::nullopt;
    return stampOf(st);
}

// A plain file (not a link) that the user may read.
bool readablePlainFile(const TarvoLocalTarget &source)
{
    // A link or folder fails here before the access test is even tried.
    if (source.kind() != TarvoLocalKind::File)
        return false;
    TarvoLocalFd folder = source.openParent();
    // The access test runs on the name inside the opened parent folder, with AT_SYMLINK_NOFOLLOW,
    // so it looks at the same entry the kind check saw through that folder; a parent that cannot
    // be opened counts as unreadable.
    return folder.valid() && ::faccessat(folder.get(), source.name().c_str(), R_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

// A link met by an upload is not followed: whatever it points to is not
// part of what the user chose, and may be anything of the user's.
void skippedLink(const std::string &path)
{
    // Logged and shown to the user, but the walk goes on with the next item.
    TLogWarn("Skipped a symbolic link: %s", path.c_str());
    TarvoColorString::postErrorString("Skipped a symbolic link: " + path);
}

}  // namespace

// Reuses the target the preparation stored only while its path still equals fileURL; if fileURL
// was changed elsewhere, a fresh target is built from the path, and without fileURL there is none.
std::optional<TarvoLocalTarget> TarvoLocalTargetOf(const TarvoCoreObject &object)
{
    if (!object.fileURL)
        return std::nullopt;
    if (object.localTarget && object.localTarget->path() == *object.fileURL)
        return object.localTarget;
    return TarvoLocalTarget::forPath(*object.fileURL);
}

TarvoDownloadTargets TarvoPrepareDownloadTargets(const std::string &destination,
                                                 const std::vector<TarvoObjectKey> &keys, bool logInvalidKeys)
{
    // On a refused destination the result stays empty, so no key is downloaded and nothing is made
    // on disk.
    TarvoDownloadTargets out;
    const auto folder = TarvoLocalFolder::open(destination);
    if (!folder) {
        TLogError("Refused to download into %s: not a folder, or a symbolic link", destination.c_str());
        return out;
    }
    // Keys that are no longer in the tree, objects already busy in a process and the root are
    // dropped, and the rest keep their order.
    for (const auto key : keys) {
        const auto node = TarvoTreeNode::objectForKey(key);
        if (!node) {
            if (logInvalidKeys)
                TLogError("Internal error: draggedNode %u is not valid", key);
            continue;
        }
        const auto object = node->coreObject();
        if (!object || object->isInProcess() || object->isRoot())
            continue;
        // Names come from the storage: one that would leave the chosen
        // folder is refused, and nothing is written for it.
        auto target = TarvoLocalTarget::in(folder, object->name());
        if (!target) {
            TLogError("Refused to download \"%s\": the name is not a plain file name", object->name().c_str());
            continue;
        }
        bool preExist = false;
        if (object->isFolder()) {
            // A stored folder gets its local folder made now (or found); the enumeration later
            // fills it.
            const auto made = target->makeFolder();
            if (made == TarvoLocalMade::Refused) {
                TLogError("Refused to download \"%s\": %s is not a folder of its own", object->name().c_str(),
                          target->path().c_str());
                continue;
            }
            // Only folders go into out.folders; every accepted key, folder or file, also goes into
            // out.keys.
            out.folders.push_back(key);
            preExist = made == TarvoLocalMade::Existed;
        } else {
            const auto kind = target->kind();
            // A stored file is not created here: only a missing name or an existing plain file is
            // accepted, so a folder or link standing at the name is refused.
            if (kind != TarvoLocalKind::Missing && kind != TarvoLocalKind::File) {
                TLogError("Refused to download \"%s\": %s is not a plain file", object->name().c_str(),
                          target->path().c_str());
                continue;
            }
            preExist = kind == TarvoLocalKind::File;
        }
        // These three fields are what the download reads later: the local target through
        // TarvoLocalTargetOf, and preExist to decide whether to ask before replacing and whether a
        // failed or cancelled download may remove what was made.
        object->fileURL = target->path();
        object->localTarget = target;
        object->preExist = preExist;
        out.keys.push_back(key);
    }
    return out;
}

void TarvoCoreOparations::setReplaceAsker(TarvoReplaceAsker *asker) { gReplaceAsker = asker; }

TarvoReplaceAsker *TarvoCoreOparations::replaceAsker() { return gReplaceAsker; }

// ---- upload --------------------------------------------------------------------------------------

void TarvoCoreOparations::coreOparation_upload(const std::vector<std::string> &items, const TarvoTreeNodePtr &target,
                                               const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender, bool move)
{
    // Nothing is queued for an empty choice or a missing target folder, so no record or summary is
    // made either.
    if (items.empty() || !target)
        return;
    // The key is captured instead of the node, and the dispatch calls below look the process up by
    // it.
    const auto targetKey = TarvoDispatch::keyForObject(target);
    TarvoDispatch::dispatch_asyncFor(
        target, std::nullopt, true,
        [=] {
            // Statistics are reset once per upload, before any file starts: history ID, block size
            // from the library when one is loaded, and the send rate.
            core().nextHistoryID();
            if (TarvoLib *lib = core().tarvoLib())
                core().setLibtarvo_blockSize(lib->libtarvo_blocksize());
            core().lastSendRate().clear();
            tarvo_ops::rateFieldColours();
            // One record per upload; every file of it reads its replaceAction, counters and
            // isMoveOperation through the process ID.
            auto record = TarvoCoreOperationInfo::createWithString_sender("Upload", sender);
            record->isMoveOperation = move;
            TarvoDispatch::addData_forObject(record, targetKey);
            TarvoDispatch::setFinalAction_forObject(
                [](const std::optional<TarvoProcessData> &data) { coreOparation_uploadFinished(data); }, targetKey);
            // This group ID is the processID passed down to every file and folder of the upload.
            const auto group = TarvoDispatch::processIDforObject(targetKey);
            if (!group)
                return false;
            // Chosen items of one folder share one descriptor of it.
            TarvoLocalTarget::OpenedFolders opened;
            // Items that chosenItem does not turn into a local target are skipped without a
            // message.
            for (const auto &item : items)
                if (const auto source = TarvoLocalTarget::chosenItem(item, &opened))
                    coreOparation_uploadURL(*source, target, *group);
            // Reached only after every chosen item has been handed to uploadURL.
            TarvoDispatch::stopAsync(targetKey);
            return true;
        },
        {}, {}, {});
}

void TarvoCoreOparations::coreOparation_uploadURL(const TarvoLocalTarget &source, const TarvoTreeNodePtr &parent,
                                                  int64_t processID)
{
    // Filled by kind so that a link can be told apart from other non-file, non-folder entries.
    struct stat st {};
    if (!parent)
        return;
    // What stands at the name itself, a link not followed.
    const auto kind = source.kind(&st);
    // A name that vanished since it was chosen is passed over silently.
    if (kind == TarvoLocalKind::Missing)
        return;
    if (kind == TarvoLocalKind::Other && S_ISLNK(st.st_mode)) {
        skippedLink(source.path());
        return;
    }
    // Anything that is neither missing, a link nor a folder goes to the file path, which refuses
    // it unless it is a readable plain file.
    if (kind == TarvoLocalKind::Folder)
        coreOparation_uploadFolderURL(source, parent, processID);
    else
        coreOparation_uploadFileURL(source, parent, processID);
}

void TarvoCoreOparations::coreOparation_uploadFileURL(const TarvoLocalTarget &source, const TarvoTreeNodePtr &parent,
                                                      int64_t processID)
{
    // A Cancel from an earlier Replace question stops every later file here; a relative path or an
    // unreadable or non-plain file is skipped without a message.
    const auto record = tarvo_ops::recordOf(processID);
    if (!record || record->replaceAction == TarvoReplaceCancel || source.path()[0] != '/' || !readablePlainFile(source))
        return;
    const std::string path = source.path();
    const std::string name = source.name();
    const std::string targetPath = parent->createPathWithChildName(name);
    TLogTest("Upload file: %s", path.c_str());

    bool replace = false;
    // A stored child of the same name decides between a new upload and a replace; its progress is
    // reset so the view does not show an old value.
    if (const auto child = parent->findChildNodeByName(name)) {
        if (const auto object = child->coreObject())
            object->connectionProgress = 0;
        if (child->isFolder()) {
            const std::string message = "Can not replace folder " + child->path() + " with a file " + name;
            TLogWarn("%s", message.c_str());
            criticalAlert(message);
            return;
        }
        // No skips only this file; Cancel marks the whole record so later files and the folder
        // walk stop; ReplaceAll changes the record so no later file asks. With the record already
        // at ReplaceAll the question is not asked.
        if (record->replaceAction == TarvoReplaceAsk) {
            const auto answer = TarvoCoreOparations::replaceQuestion(name, parent->path());
            if (answer == TarvoReplaceAnswer::No)
                return;
            if (answer == TarvoReplaceAnswer::Cancel) {
                record->replaceAction = TarvoReplaceCancel;
                return;
            }
            if (answer == TarvoReplaceAnswer::ReplaceAll)
                record->replaceAction = TarvoReplaceAll;
        }
        replace = true;
    }

    if (!replace) {
        // A new file's pending name carries the group ID; without one the file is not uploaded.
        const auto pending =
            TarvoCore::mimicOperation(TarvoOperationDictionary{{"source", path},
                                                               {"target", targetPath},
                                                               {"id", record->groupID},
                                                               {"operation", TarvoPendingCode::kNewUpload}});
        if (!pending)
            return;
        const std::string m = *pending;
        // The chain runs in order: clear the pending path, create the pending marker file, upload,
        // and only after a successful upload delete the marker again.
        coreOparation_deletePath(m, processID, true, [=] {
            coreOparation_createFile(m, processID, [=] {
                coreOparation_uploadSingleFileURL(source, parent, processID,
                                                  [=] { coreOparation_deletePath(m, processID, true); });
            });
        });
        return;
    }

    // A replace builds its pending name without the group ID and with its own operation code; the
    // replaced file itself is renamed to it, so no separate marker is created.
    const auto pending = TarvoCore::mimicOperation(TarvoOperationDictionary{
        {"source", path}, {"target", targetPath}, {"operation", TarvoPendingCode::kUploadReplaced}});
    if (!pending)
        return;
    const std::string m = *pending;
    coreOparation_deletePath(m, processID, true, [=] {
        // The replaced file steps aside under its pending name in one rename,
        // as a move's replaced object does, and goes once the upload is in.
        coreOparation_moveSingleObject(
            TarvoTreeNode::objectForPath(targetPath), parent, tarvo_storage_path::lastName(m), false, processID, [=] {
                // The record is read again because the user may have cancelled while the rename
                // was in flight.
                const auto current = tarvo_ops::recordOf(processID);
                if (!current || current->replaceAction == TarvoReplaceCancel) {
                    // Cancelled after this file's Replace: the user's file goes
                    // back to its name instead of staying hidden aside.
                    if (const auto aside = TarvoTreeNode::objectForPath(m))
                        tarvo_ops::putBackReplaced(aside, parent, name, processID);
                    return;
                }
                // The old file, now under the pending name, is deleted only after the new upload
                // succeeds.
                coreOparation_uploadSingleFileURL(source, parent, processID,
                                                  [=] { coreOparation_deletePath(m, processID, true); });
            });
    });
}

// A folder is merged into a stored folder of the same name; a stored file of that name is not
// replaced and the user is alerted instead.
void TarvoCoreOparations::coreOparation_uploadFolderURL(const TarvoLocalTarget &source, const TarvoTreeNodePtr &parent,
                                                        int64_t processID)
{
    TLogTest("Upload folder: %s", source.path().c_str());
    TLogTest("           to: %s", parent->path().c_str());
    const std::string name = source.name();
    if (const auto child = parent->findChildNodeByName(name)) {
        if (!child->isFolder()) {
            const std::string message = "Can not replace file " + child->path() + " with a folder " + name;
            TLogWarn("%s", message.c_str());
            criticalAlert(message);
            return;
        }
        // The stored folder's children are read first, so that files already in it are found by
        // name and go through the replace question.
        coreOparation_readContentOfFolder(child, 0, false, false, std::string(TarvoexpandItem), processID,
                                          [source, processID](const TarvoTreeNodePtr &folder) {
                                              coreOparation_enumerateAtURL(source, folder, processID);
                                          });
        return;
    }
    const auto record = tarvo_ops::recordOf(processID);
    if (!record)
        return;
    // A new stored folder is created and the local folder's contents are uploaded into it once the
    // storage reports it.
    coreOparation_createFolder(parent->createPathWithChildName(name), record->sender, processID,
                               [source, processID](const TarvoTreeNodePtr &folder) {
                                   coreOparation_enumerateAtURL(source, folder, processID);
                               });
}

void TarvoCoreOparations::coreOparation_enumerateAtURL(const TarvoLocalTarget &source, const TarvoTreeNodePtr &parent,
                                                       int64_t processID)
{
    const auto record = tarvo_ops::recordOf(processID);
    if (!record || !parent)
        return;
    // The sender, if any, is asked to expand the parent of the folder being filled.
    if (record->sender)
        record->sender->expandNode(parent->parentNode());
    refresh();
    // Attaches the local folder to this process's data; for a move, uploadFinished later calls
    // removeEmptyFolder on each folder in data->localFolders.
    TarvoDispatchNotification::sharedInstance().addDataObject_forProcessID(source, processID);
    // The folder is reached again after the storage's round trip, one name
    // at a time from where the walk began: a folder swapped for a link
    // meanwhile is refused here instead of being read.
    TarvoLocalFd folder = source.openFolder();
    if (!folder.valid()) {
        // errno is saved at once, before the kind call can overwrite it, so the warning shows why
        // opening failed.
        const int err = errno;
        struct stat st {};
        if (source.kind(&st) == TarvoLocalKind::Other && S_ISLNK(st.st_mode))
            skippedLink(source.path());
        else
            TLogWarn("Can not read folder %s: %s", source.path().c_str(), std::strerror(err));
        return;
    }
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed and `folder` keeps its own; if fdopendir fails, the duplicate is closed by hand.
    const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (DIR *dir = listed >= 0 ? ::fdopendir(listed) : nullptr) {
        while (const dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.')  // hidden items stay behind
                names.push_back(entry->d_name);
        ::closedir(dir);
    } else if (listed >= 0) {
        ::close(listed);
    }
    // Items are uploaded in byte order of their names, e.g. "B" before "a".
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        // A name that child refuses is skipped.
        const auto child = source.child(name);
        if (!child)
            continue;
        coreOparation_uploadURL(*child, parent, processID);
        // Each item may have raised the replace question, so the record is read again; a Cancel
        // stops the rest of this folder.
        const auto current = tarvo_ops::recordOf(processID);
        if (!current || current->replaceAction == TarvoReplaceCancel)
            break;
    }
}

void TarvoCoreOparations::coreOparation_uploadSingleFileURL(const TarvoLocalTarget &source,
                                                            const TarvoTreeNodePtr &parent, int64_t processID,
                                                            TarvoPostAction postAction)
{
    const auto record = tarvo_ops::recordOf(processID);
    // Checked again because the upload was queued behind a rename or marker step during which the
    // user may have cancelled.
    if (!record || record->replaceAction == TarvoReplaceCancel || !parent)
        return;
    const std::string path = source.path();
    TLogTest("Upload file: %s", path.c_str());
    TLogTest("       into: %s", parent->path().c_str());
    const auto stamp = localStamp(source);
    // The size is read at the start, 0 if the entry is no longer a plain file, and becomes the
    // node's size until the storage reports the real one.
    const uint64_t size = stamp ? stamp->first : 0;
    const std::string name = source.name();

    // A fresh node stands for the file while it travels; in the replace case the old node has
    // already been renamed aside, so the name is free.
    auto node = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::File, name);
    const auto object = node->coreObject();
    object->lastOperation = TarvoOperationUpload;
    object->connectionStatus = TarvoStatusInProcess;
    object->connectionProgress = 0;
    object->sizeEncrypted = size;
    object->fileURL = path;
    // If the parent refuses the node (e.g. the name is taken), nothing is transferred and no
    // counter changes.
    if (!parent->addNode(node)) {
        TarvoColorString::postErrorString("error upload file \"" + name + "\"");
        return;
    }
    parent->fillIndexPath();
    refresh();

    // The exchange reads from the local target and writes to the node; without it the node stays
    // in the tree marked in process.
    const auto exchange = TarvoFileExchange::withKey(node->key(), TarvoFileExchange::End::localSource(source),
                                                     TarvoFileExchange::End::node(node), size);
    if (!exchange)
        return;
    const auto key = node->key();
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true, [exchange] { return exchange->open(); }, [exchange] { return exchange->upload(); },
        [=] {
            exchange->close();
            TarvoCoreTimeAction::removeActionForKey(key);
            if (const auto o = node->coreObject()) {
                o->connectionStatus = TarvoStatusDone;
                o->connectionProgress = 100;
                // Times and size come from what the storage reports after the transfer, not from
                // the local file.
                o->timeCreated = TarvoDateFromSeconds(exchange->fi().created);
                o->timeModified = TarvoDateFromSeconds(exchange->fi().modified);
                o->sizeEncrypted = exchange->fi().size;
            }
            core().lastSendRate().calc();
            const auto now = localStamp(source);
            // The local size is read again after the transfer, 0 if the entry is no longer a plain
            // file.
            record->totalSize += now ? now->first : 0;
            record->count += 1;
            if (record->isMoveOperation) {
                // Only the very file that was stored goes: one that changed,
                // or another file put at its name, while it travelled stays.
                const auto unchanged = [&](const struct stat &st) {
                    return exchange->sourceIdentity() == TarvoLocalIdentity::of(st) &&
                        stampOf(st) == exchange->sourceStamp() &&
                        static_cast<uint64_t>(st.st_size) == exchange->sizeWriteDone();
                };
                struct stat st {};
                if (source.kind(&st) == TarvoLocalKind::File && unchanged(st)) {
                    // removeFileIf applies the same test again at the moment of removal.
                    if (!source.removeFileIf(unchanged))
                        TLogError("Can not remove %s: %s", path.c_str(), std::strerror(errno));
                } else {
                    TLogWarn("Kept %s: it changed while it was uploaded", path.c_str());
                    TarvoColorString::postErrorString("Kept \"" + path + "\": it changed while it was uploaded");
                }
            }
            refresh();
            TarvoColorString::postMessageString_color("Uploaded file: " + path, TarvoColorBlack);
            // For uploads started by uploadFileURL this deletes the pending marker or the replaced
            // file aside.
            if (postAction)
                postAction();
        },
        [=] {
            // Failure never runs postAction, so the pending object stays.
            exchange->close();
            TarvoCoreTimeAction::removeActionForKey(key);
            if (const auto o = node->coreObject())
                o->connectionStatus = TarvoStatusFailed;
            refresh();
            // A rejected process is counted as cancelled by the user; anything else as failed, and
            // uploadFinished reports both.
            if (TarvoDispatch::isProcessRejectedFor(TarvoDispatch::keyForObject(node))) {
                ++record->cancelled;
                TarvoColorString::postErrorString("Cancelled upload file \"" + name + "\"");
            } else {
                ++record->failed;
                TarvoColorString::postErrorString("error upload file \"" + name + "\"");
            }
            // A small file whose single create wrote nothing left nothing in the storage, so only
            // the node is removed; otherwise the partly stored object is deleted before the folder
            // is cleaned up.
            if (exchange->smallFile() && exchange->sizeWriteDone() == 0) {
                // The single create was refused: nothing was stored to delete.
                parent->removeNode(node);
                parent->fillIndexPath();
                refresh();
                dispatch::mainQueue()->async([parent] { coreOparation_cleanupFolder(parent, true); });
                return;
            }
            // Deletion and cleanup run on the main queue, after this handler returns.
            dispatch::mainQueue()->async([node, parent] {
                coreOparation_deleteNode(node, std::nullopt, true,
                                         [parent] { coreOparation_cleanupFolder(parent, true); });
            });
        });
}

void TarvoCoreOparations::coreOparation_uploadFinished(const std::optional<TarvoProcessData> &data)
{
    // With no process data or no record, only the rate colours and the views are refreshed.
    if (const auto record = lastRecordIn(data)) {
        const std::string size = TarvoDirInfo::sizeStr_inText(record->totalSize);
        const std::string time = TarvoFileExchange::exchangeTime(nowSeconds() - record->startedTime);
        // The last word of an upload: files the user cancelled, or that
        // failed, are named beside the files stored, in red, as their own
        // messages were (which the summary replaces on the status line).
        std::string unfinished;
        if (record->cancelled > 0)
            unfinished += " - cancelled: " + std::to_string(record->cancelled) + " file(s)";
        if (record->failed > 0)
            unfinished += " - failed: " + std::to_string(record->failed) + " file(s)";
        // Red whenever any file was cancelled or failed, e.g. count 3 with one cancelled gives
        // "Uploaded copy of 3 file(s)  (size / time) - cancelled: 1 file(s)" in red.
        const std::string colour = unfinished.empty() ? TarvoColorBlack : TarvoColorRed;
        if (record->isMoveOperation) {
            // data is set here because a record was found in it.
            for (const auto &folder : data->localFolders)
                folder.removeEmptyFolder();  // only an empty folder goes
            TarvoColorString::postMessageString_color("Uploaded (moved) " + std::to_string(record->count) +
                                                          " file(s)  (" + size + " / " + time + ")" + unfinished,
                                                      colour);
        } else {
            TarvoColorString::postMessageString_color("Uploaded copy of " + std::to_string(record->count) +
                                                          " file(s)  (" + size + " / " + time + ")" + unfinished,
                                                      colour);
        }
    }
    tarvo_ops::rateFieldColours();
    refresh();
}

// ---- download ------------------------------------------------------------------------------------

namespace {

// Removes what the preparation made for a download that does not happen:
// only the very folders and empty files it made, and a folder only once it
// is empty. A folder or file that took the made name meanwhile, and
// anything put into a made folder, stays.
void removePrepared(const TarvoTreeNodePtr &node)
{
    // Things that were already there before the download (preExist) are never touched, nor objects
    // that have no local path.
    const auto object = node ? node->coreObject() : nullptr;
    if (!object || object->preExist || !object->fileURL)
        return;
    const auto target = TarvoLocalTargetOf(*object);
    // removeMade is trusted to refuse anything that is no longer exactly what was made; a refusal
    // is only logged.
    if (target && !target->removeMade())
        TLogWarn("Kept %s: it is no longer only what the download made", object->fileURL->c_str());
}

// Removes the empty file the preparation made for a transfer that failed.
void removePreparedEmptyFile(const std::shared_ptr<TarvoCoreObject> &object)
{
    // Here the target must still report made() before removal, and a refused removal is not
    // logged.
    if (!object || object->preExist || !object->fileURL)
        return;
    if (const auto target = TarvoLocalTargetOf(*object); target && target->made())
        target->removeMade();
}

void downloadSummary(const std::optional<TarvoProcessData> &data)
{
    if (const auto record = lastRecordIn(data)) {
        const std::string size = TarvoDirInfo::sizeStr_inText(record->totalSize);
        const std::string time = TarvoFileExchange::exchangeTime(nowSeconds() - record->startedTime);
        // Two or more files get a count; one file or none shows the record's own message with size
        // and time.
        if (record->count >= 2)
            TarvoColorString::postMessageString_color("Downloaded " + std::to_string(record->count) + " file(s)  (" +
                                                          size + " / " + time + ")",
                                                      TarvoColorBlack);
        else
            TarvoColorString::postMessageString_color(record->msg + "  (" + size + " / " + time + ")", TarvoColorBlack);
    }
    tarvo_ops::rateFieldColours();
    // Also runs when there was no process data.
    refreshAllViews();
}

}  // namespace

void TarvoCoreOparations::coreOparation_download(const std::vector<TarvoObjectKey> &keys,
                                                 const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender, bool move)
{
    if (keys.empty())
        return;
    // Statistics are reset before anything is made or asked: history ID, block size, both rates.
    core().nextHistoryID();
    if (TarvoLib *lib = core().tarvoLib())
        core().setLibtarvo_blockSize(lib->libtarvo_blocksize());
    core().lastSendRate().clear();
    core().lastRecvRate().clear();
    tarvo_ops::rateFieldColours();
    refreshAllViews();

    std::vector<TarvoTreeNodePtr> list;
    // Keys no longer in the tree are dropped; each folder is followed at once by all its
    // descendants, in depth-first order.
    for (const TarvoObjectKey key : keys) {
        const auto node = TarvoTreeNode::objectForKey(key);
        if (!node)
            continue;
        list.push_back(node);
        if (node->isFolder()) {
            // The folder is expanded in the right-hand view before its children are walked.
            TarvoNotification::postNotification_object_key(TarvoexpandRightItem, coreSender(), node->key());
            coreOparation_enumerateDownload(list, node, sender);
        }
    }

    std::vector<TarvoTreeNodePtr> chosen;
    bool replaceAll = false, cancelled = false;
    for (const auto &node : list) {
        const auto object = node->coreObject();
        if (!object)
            continue;
        // Folders, files that did not exist locally, and everything after a ReplaceAll are taken
        // without asking.
        if (!object->isFile() || !object->preExist || replaceAll) {
            chosen.push_back(node);
            continue;
        }
        const auto answer = TarvoCoreOparations::replaceQuestion(
            object->name(), tarvo_local_path::parent(object->fileURL.value_or("")));
        if (answer == TarvoReplaceAnswer::Cancel) {
            cancelled = true;
            break;
        }
        // No leaves this file's local copy as it is and does not download it.
        if (answer == TarvoReplaceAnswer::No)
            continue;
        if (answer == TarvoReplaceAnswer::ReplaceAll)
            replaceAll = true;
        chosen.push_back(node);
    }
    // Folders chosen without any file still go on: the folders the
    // preparation made are what the user asked for, and the summary says
    // that no file came.
    if (cancelled || chosen.empty()) {
        // Files come after their folders in the list: remove them first.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            removePrepared(*it);
        return;
    }
    // chosen keeps the list's order, so folders still come before their files.
    coreOparation_dowloadFiles(chosen, sender, move, downloadSummary);
}

// Walks only the children the tree already holds for the folder; nothing is read from the storage
// here.
void TarvoCoreOparations::coreOparation_enumerateDownload(std::vector<TarvoTreeNodePtr> &list,
                                                          const TarvoTreeNodePtr &folder,
                                                          const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender)
{
    const auto folderObject = folder ? folder->coreObject() : nullptr;
    // Without a local target for the folder, none of its children get one and they are not listed.
    const auto base = folderObject ? TarvoLocalTargetOf(*folderObject) : std::nullopt;
    if (!base)
        return;
    for (const auto &child : folder->childNodes()) {
        const auto object = child->coreObject();
        if (!object)
            continue;
        auto target = base->child(object->name());
        // A name from the server must not lead out of the chosen folder, and
        // a link standing at its place is not followed.
        const auto made = !target ? TarvoLocalMade::Refused
            : object->isFile()    ? target->makeEmptyFile()
                                  : target->makeFolder();
        // A refused child is not listed, and for a folder nothing below it is visited either.
        if (made == TarvoLocalMade::Refused) {
            TLogWarn("Refused a stored name as a local name: \"%s\" in %s", object->name().c_str(),
                     base->path().c_str());
            continue;
        }
        // The same three fields as the preparation sets, so later steps treat enumerated and
        // chosen objects alike.
        object->fileURL = target->path();
        object->localTarget = target;
        object->preExist = made == TarvoLocalMade::Existed;
        // Each child is listed before its own children, which is the order coreOparation_download
        // relies on when it removes in reverse.
        list.push_back(child);
        if (!object->isFile()) {
            if (sender)
                sender->expandNode(child);
            coreOparation_enumerateDownload(list, child, sender);
        }
    }
}

void TarvoCoreOparations::coreOparation_dowloadFiles(
    const std::vector<TarvoTreeNodePtr> &list, const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender, bool move,
    std::function<void(const std::optional<TarvoProcessData> &)> summary)
{
    // An object counts when it has a local path, is a file, or has a size, so n can include
    // folders, e.g. one folder with two files gives 3.
    const auto n = std::count_if(list.begin(), list.end(), [](const TarvoTreeNodePtr &node) {
        const auto o = node->coreObject();
        return o && (o->fileURL || o->isFile() || o->sizeEncrypted != 0);
    });
    // Nothing to do: the summary still runs, with no data, so the rate colours and views are
    // refreshed.
    if (n == 0) {
        if (summary)
            summary(std::nullopt);
        return;
    }
    core().lastRecvRate().clear();
    tarvo_ops::rateFieldColours();
    // A new object ID serves as the process key, since the download has no single target node to
    // key it by.
    const TarvoProcessKey group = core().nextObjectID();
    TarvoDispatch::dispatch_asyncFor(
        group, std::nullopt, false,
        [=] {
            const std::string title = "Downloaded " + std::to_string(n) + " files";
            // The summary is the final action of this process and receives its data.
            TarvoDispatch::setFinalAction_forObject(summary, group);
            TarvoDispatch::addData_forObject(TarvoCoreOperationInfo::createWithString_sender(title, sender), group);
            const auto processID = TarvoDispatch::processIDforObject(group);
            const auto record = tarvo_ops::recordOf(processID);
            if (!record)
                return false;
            const int64_t p = *processID;
            for (const auto &node : list) {
                const auto object = node->coreObject();
                // Only files with a local path are transferred; folders were already made during
                // enumeration.
                if (!object || !object->isFile() || !object->fileURL)
                    continue;
                const auto pending =
                    TarvoCore::mimicOperation(TarvoOperationDictionary{{"source", *object->fileURL},
                                                                       {"target", node->path()},
                                                                       {"id", record->groupID},
                                                                       {"operation", TarvoPendingCode::kNewDownload}});
                // A file whose pending name cannot be built is skipped and not counted.
                if (!pending)
                    continue;
                // underPlaceholder receives the pending path, the process ID and a callback that
                // is handed removePlaceholder; the callback passes it on as postAction, which the
                // single-file download runs on success and on failure.
                tarvo_ops::underPlaceholder(*pending, p, [=](TarvoPostAction removePlaceholder) {
                    coreOparation_dowloadSingleFile(node, p, sender, move, std::move(removePlaceholder));
                });
            }
            // Reached once every file has been handed to underPlaceholder.
            TarvoDispatch::stopAsync(group);
            return true;
        },
        {}, {}, {});
}

void TarvoCoreOparations::coreOparation_dowloadSingleFile(const TarvoTreeNodePtr &node, int64_t processID,
                                                          const std::shared_ptr<TarvoCoreOperationsCallBacks> &,
                                                          bool move, TarvoPostAction postAction)
{
    // The sender parameter is unnamed because this method does not use it.
    const auto record = tarvo_ops::recordOf(processID);
    const auto object = node ? node->coreObject() : nullptr;
    // An empty stored file travels too: its local file, its placeholder
    // and (with move) the stored file are settled like any other's.
    if (!record || !object || !object->fileURL || !object->isFile())
        return;
    const std::string storagePath = node->path();
    const std::string localPath = *object->fileURL;
    TLogTest("Download file: %s", storagePath.c_str());
    TLogTest("           to: %s", localPath.c_str());
    object->lastOperation = TarvoOperationDownload;
    object->connectionStatus = TarvoStatusInProcess;
    object->connectionProgress = 0;
    refreshAllViews();

    // The target is resolved again here, so a local folder that is gone or now a link leaves no
    // exchange.
    const auto target = TarvoLocalTargetOf(*object);
    const auto exchange = target
        ? TarvoFileExchange::withKey(node->key(), TarvoFileExchange::End::storage(storagePath),
                                     TarvoFileExchange::End::localTarget(*target), object->sizeEncrypted)
        : nullptr;
    // preExist is copied now so the open step uses the value from when the file was prepared.
    const bool preExist = object->preExist;
    // Shared by the unreachable case, a failed close and the dispatch failure: mark failed, remove
    // an empty file this download made, report, run postAction, then clean up the stored parent
    // folder on the main queue.
    auto failed = [=](bool cancelled) {
        if (const auto o = node->coreObject()) {
            o->connectionStatus = TarvoStatusFailed;
            removePreparedEmptyFile(o);
        }
        TarvoColorString::postErrorString((cancelled ? "Cancelled Download file: " : "Error Download file: ") +
                                          storagePath);
        core().lastRecvRate().calc();
        refreshAllViews();
        if (postAction)
            postAction();
        const auto parent = node->parentNode();
        dispatch::mainQueue()->async([parent] { coreOparation_cleanupFolder(parent, true); });
    };
    if (!exchange) {
        // The folder it was to go into is gone or was replaced by a link.
        TLogError("Can not reach %s", localPath.c_str());
        failed(false);
        return;
    }
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true,
        [exchange, preExist] {
            // Only after a successful open is the receive-rate field coloured as active.
            if (!exchange->openForDownload(preExist))
                return false;
            TarvoNotification::postNotification_object_color(TarvorecvRateFieldColor, coreSender(),
                                                             TarvoColorSelectedTextBackground);
            return true;
        },
        [exchange] { return exchange->download(); },
        [=] {
            if (!exchange->close()) {
                // The file could not be put in place: the old one stays.
                failed(false);
                return;
            }
            // What was put in place, reached the way it was written.
            struct stat st {};
            const auto now = target->kind(&st) == TarvoLocalKind::File
                ? std::optional<uint64_t>(static_cast<uint64_t>(st.st_size))
                : std::nullopt;
            // The size counted is what now stands at the target, 0 if it is no longer a plain
            // file.
            record->totalSize += now.value_or(0);
            record->count += 1;
            if (const auto o = node->coreObject())
                o->connectionStatus = TarvoStatusDone;
            TarvoColorString::postMessageString_color("Downloaded file: " + storagePath, TarvoColorBlack);
            core().lastRecvRate().calc();
            refreshAllViews();
            if (move) {
                // The stored file goes only when the local one holds all of it.
                if (now && *now == exchange->sizeReadDone())
                    dispatch::mainQueue()->async([node] { coreOparation_deleteNode(node, std::nullopt, true); });
                else
                    TLogWarn("Kept %s: the local file does not hold all of it", storagePath.c_str());
            }
            // Runs after success as well, removing the pending placeholder.
            if (postAction)
                postAction();
        },
        [=] {
            // The cancelled wording is chosen from whether the dispatch rejected this node's
            // process.
            exchange->setError(true);
            exchange->close();
            failed(TarvoDispatch::isProcessRejectedFor(TarvoDispatch::keyForObject(node)));
        });
}
