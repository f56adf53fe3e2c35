// The user's operations on the storage. Each storage call runs as a process
// of the runner: bookkeeping on the main queue, the call itself on the
// communication queue. Paths are taken from the tree on the main thread and
// handed to the calls, which never walk the tree themselves.
//
// Where the operations are defined: one source per family, named after it,
// so that a change to one kind of operation touches one file; the helpers
// the sources share live in TarvoCoreOparationsInternal.h.
//   TarvoCoreOparationsAuth.cpp      authentication and the storage root, with
//                                    the trash folders of the vaults
//   TarvoCoreOparationsListing.cpp   folder reads, with TarvoMergeListing and
//                                    TarvoIsAcceptableStoredName
//   TarvoCoreOparationsDelete.cpp    deletes and clean-ups
//   TarvoCoreOparationsCreate.cpp    creating files and folders with the path
//                                    checks in front of them; the alert asker
//                                    those checks report through
//   TarvoCoreOparationsLocate.cpp    locating a node
//   TarvoCoreOparationsMove.cpp      rename; the move and copy group with its
//                                    replace question, pending-name choice,
//                                    rename steps and final summary
//   TarvoCoreOparationsCopy.cpp      copies of files and folders inside the
//                                    storage, the steps of a copy group
//   TarvoCoreOparationsTrash.cpp     to the trash and back; emptying a folder
//   TarvoCoreOparationsTransfer.cpp  the replace asker; upload and download,
//                                    with TarvoLocalTargetOf and
//                                    TarvoPrepareDownloadTargets
//   TarvoCoreOparationsInternal.h    helpers the sources share
#ifndef TARVO_CORE_OPARATIONS_H
#define TARVO_CORE_OPARATIONS_H

#include "TarvoCoreObject.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoDispatch.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using TarvoPerformBlock = std::function<void(const TarvoTreeNodePtr &folder)>;
using TarvoPostAction = std::function<void()>;
// A pending-operation name's data, as TarvoCore takes it.
using TarvoOperationDictionary = std::map<std::string, std::string>;

// What merging one listing into a folder left to do.
struct TarvoMergeResult {
    std::vector<TarvoObjectKey> leftovers;  // placeholders of interrupted operations
    size_t added = 0;
    size_t removed = 0;
    size_t refused = 0;  // entries whose names no folder may hold
};

// True for a name a listing may give a stored object: not empty, not "."
// or "..", without "/" and without NUL.
bool TarvoIsAcceptableStoredName(const std::string &name);

// Merges a listing into the folder's children: children still listed keep
// their keys and take the listing's size and times, children no longer
// listed leave the tree and the table, new entries become nodes; one
// renumbering at the end. Entries with unacceptable names are refused.
TarvoMergeResult TarvoMergeListing(const TarvoTreeNodePtr &folder, std::vector<TarvoDirInfo> listing);

// Shows a modal alert of critical style with one default button and waits
// for it. The windows install one that shows a dialog; without one the
// alert is only logged, so the operations run without windows.
class TarvoAlertAsker {
public:
    virtual ~TarvoAlertAsker() = default;
    virtual void runCriticalAlert(const std::string &message, const std::string &informativeText) = 0;
};

// ---- upload and download: the replace question ----
// The answer to "Replace file ...?" with the buttons Replace, Replace All, No
// and Cancel. The windows install an asker; without one every question is
// answered No, so nothing is overwritten without a user.
enum class TarvoReplaceAnswer { Replace, ReplaceAll, No, Cancel };
class TarvoReplaceAsker {
public:
    virtual ~TarvoReplaceAsker() = default;
    virtual TarvoReplaceAnswer askReplace(const std::string &message, const std::string &informativeText) = 0;
};

// The local target a download writes an object to: its `localTarget` while
// that still names its `fileURL`, else one for the `fileURL` as it stands.
std::optional<TarvoLocalTarget> TarvoLocalTargetOf(const TarvoCoreObject &object);

// Prepares local targets for a download of stored objects into a local
// folder (the menu command, a paste and a drop alike): the folder is held
// open, each object gets its `localTarget`, `fileURL` and `preExist`, a
// missing folder is made. Objects in process, the root, keys without node,
// names that would leave the folder and places where a symbolic link or
// anything but a plain file or folder stands are left out; a folder that
// is itself a link gives nothing.
struct TarvoDownloadTargets {
    std::vector<TarvoObjectKey> keys;
    std::vector<TarvoObjectKey> folders;
};
TarvoDownloadTargets TarvoPrepareDownloadTargets(const std::string &destination,
                                                 const std::vector<TarvoObjectKey> &keys, bool logInvalidKeys);

class TarvoCoreOparations {
public:
    // The asker stays owned by the caller; nullptr removes it.
    static void setAlertAsker(TarvoAlertAsker *asker);
    static TarvoAlertAsker *alertAsker();

    // ---- authentication and the root ----
    // Synchronous on the communication queue; a code is kept only when the
    // authentication succeeds; no code re-authenticates with the kept one.
    static int32_t coreOparation_auth(const std::optional<std::string> &code, std::vector<TarvoDirInfo> *vaults);
    // Must run on the main thread.
    static bool coreOparation_createRootFromVaultsArray(const std::vector<TarvoDirInfo> &vaults);
    static int32_t coreOparation_fileInfoForNode(const TarvoTreeNodePtr &node);
    static void coreOparation_createTrashFolderForOldVault(const TarvoTreeNodePtr &vault);
    static void coreOparation_createTrashFolderForNewVault(const TarvoTreeNodePtr &vault);
    static void coreOparation_createTrashFolder_forVault(const TarvoTreeNodePtr &trash, const TarvoTreeNodePtr &vault);

    // ---- folder reads ----
    // depth: 0 the folder only, n further levels, negative every level.
    static void coreOparation_readContentOfFolder(const TarvoTreeNodePtr &folder, int64_t depth, bool reread, bool full,
                                                  const std::optional<std::string> &notification,
                                                  std::optional<int64_t> processID = std::nullopt,
                                                  TarvoPerformBlock performBlock = {});
    static uint32_t listContentOfFolder(const TarvoTreeNodePtr &folder, int64_t depth, bool reread, bool full,
                                        const std::optional<std::string> &notification,
                                        std::optional<int64_t> processID);
    static void coreOparation_readContent(const std::vector<TarvoObjectKey> &keys, int64_t depth, bool reread,
                                          bool full, const std::optional<std::string> &notification,
                                          TarvoPostAction postAction);

    // ---- deletes ----
    static void coreOparation_deleteNode(const TarvoTreeNodePtr &node, std::optional<int64_t> processID, bool silent,
                                         TarvoPostAction postAction = {});
    static void coreOparation_deletePath(const std::string &path, std::optional<int64_t> processID, bool silent,
                                         TarvoPostAction postAction = {});
    static void coreOparation_deleteObjects(const std::vector<TarvoObjectKey> &keys, std::optional<int64_t> processID,
                                            bool silent);
    static void coreOparation_cleanupFolder(const TarvoTreeNodePtr &folder, bool silent);

    // ---- creating ----
    // Path checks in front of the creations: each that fails logs, alerts,
    // refreshes the views and answers the failure.
    static bool isIllegalPath(const std::string &path);
    static bool isPathAlreadyTaken(const std::string &path);
    static TarvoTreeNodePtr parentNode(const std::string &path);
    // A small placeholder file that a transfer fills later.
    static void coreOparation_createFile(const std::string &path, std::optional<int64_t> processID,
                                         TarvoPostAction postAction = {});
    // The user's new folder: shown expanded with its name ready for editing.
    static void coreOparation_createFolder(const std::string &path,
                                           const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender);
    static bool coreOparation_createFolder(const std::string &path,
                                           const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender,
                                           std::optional<int64_t> processID, TarvoPerformBlock performBlock);

    // ---- locating ----
    // Shows the node of a storage path, reading the unread folders on the
    // way down one at a time.
    static void coreOparation_locateNode(const std::optional<std::string> &path);
    static void coreOparation_locateNode(const std::optional<std::string> &path, std::optional<int64_t> processID);

    // ---- rename and the move group (TarvoCoreOparationsMove.cpp) ----
    using SenderPtr = std::shared_ptr<TarvoCoreOperationsCallBacks>;
    // Renames in place: safe goes through a hidden "rn" name first; silent
    // posts nothing; the post action runs after success only.
    static void coreOparation_rename(const TarvoTreeNodePtr &node, const std::string &newName, const SenderPtr &sender);
    static void coreOparation_rename(const TarvoTreeNodePtr &node, const std::string &newName, const SenderPtr &sender,
                                     bool safe, bool silent, std::optional<int64_t> processID,
                                     TarvoPostAction postAction);
    static void coreOparation_rename(const std::string &path, const std::string &newName, const SenderPtr &sender,
                                     bool safe, bool silent, std::optional<int64_t> processID,
                                     TarvoPostAction postAction);
    // Moves or copies objects into a folder as one group (the folder is read
    // first so that name conflicts are seen); a target in the trash makes a
    // move a move to the trash and refuses a copy.
    static void coreOparation_copy_move(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &target,
                                        const SenderPtr &sender, bool move);
    static void coreOparation_copy_moveObject_toFolder(const std::vector<TarvoObjectKey> &keys,
                                                       const TarvoTreeNodePtr &folder,
                                                       const std::optional<std::string> &newName,
                                                       const SenderPtr &sender, bool move);
    // A folder path that names no node is made first.
    static void coreOparation_copy_moveObject_toFolder(const std::vector<TarvoObjectKey> &keys,
                                                       const std::string &folderPath,
                                                       const std::optional<std::string> &newName,
                                                       const SenderPtr &sender, bool move);
    static void coreOparation_move_toFolder(const TarvoTreeNodePtr &object, const TarvoTreeNodePtr &folder,
                                            const SenderPtr &sender);
    // newPath: the folder path and the object's new name.
    static void coreOparation_move_toObject(const TarvoTreeNodePtr &object, const std::string &newPath,
                                            const SenderPtr &sender);
    // The group itself, once the target folder is known.
    static void coreOparation_copy_move(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &target,
                                        const std::optional<std::string> &newName, const SenderPtr &sender, bool move);
    static void coreOparation_moveObject(const TarvoTreeNodePtr &node, const TarvoTreeNodePtr &target,
                                         const std::optional<std::string> &newName, std::optional<int64_t> processID);
    // One rename step of a group (nothing without the group's record). The
    // fail action runs after the error block, when the step failed.
    static void coreOparation_moveSingleObject(const TarvoTreeNodePtr &node, const TarvoTreeNodePtr &target,
                                               const std::string &newName, bool useTempObject,
                                               std::optional<int64_t> processID, TarvoPostAction postAction,
                                               TarvoPostAction failAction = {});
    static void coreOparation_moveSingleObject(const TarvoTreeNodePtr &node, const std::string &newPath,
                                               bool useTempObject, std::optional<int64_t> processID,
                                               TarvoPostAction postAction, TarvoPostAction failAction = {});
    static void coreOparation_moveSingleObject(const std::string &path, const std::string &newPath, bool useTempObject,
                                               std::optional<int64_t> processID, TarvoPostAction postAction,
                                               TarvoPostAction failAction = {});
    // The group's final action: the summary of what was copied.
    static void coreOparation_copy_moveFinished(const std::optional<TarvoProcessData> &data);
    // The replace question through the replace asker ("Replace file "name"?"
    // about a file in folderPath); No when there is nobody to ask.
    static TarvoReplaceAnswer replaceQuestion(const std::string &name, const std::string &folderPath);
    // A storage path free in the tree for a pending-operation name: the
    // name itself, or one with a further number in its id.
    static std::optional<std::string> untakenPendingPath(TarvoOperationDictionary dictionary);

    // ---- copies inside the storage (TarvoCoreOparationsCopy.cpp), steps of a copy group ----
    static void coreOparation_copyFile(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target,
                                       std::optional<int64_t> processID);
    // A folder of the same name is merged into; a never read source folder
    // gives an empty copy.
    static void coreOparation_copyFolder(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target,
                                         std::optional<int64_t> processID);
    static void coreOparation_enumerateSourceFolder(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target,
                                                    std::optional<int64_t> processID);
    // The data of one file into a new file of the target folder.
    static void coreOparation_copySingleFile(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target,
                                             const std::string &newName, std::optional<int64_t> processID,
                                             TarvoPostAction postAction);
    // As coreOparation_copySingleFile; the fail action runs when the copy fails.
    static void copyFileData(const TarvoTreeNodePtr &source, const TarvoTreeNodePtr &target, const std::string &newName,
                             std::optional<int64_t> processID, TarvoPostAction postAction, TarvoPostAction failAction);

    // ---- the trash and emptying (TarvoCoreOparationsTrash.cpp) ----
    static void coreOparation_trash(const std::vector<TarvoObjectKey> &keys, const SenderPtr &sender);
    static void coreOparation_untrash(const TarvoTreeNodePtr &node, const SenderPtr &sender);
    // Replaces the folder by a new empty one at once; the old content is
    // deleted behind it under a hidden name.
    static void coreOparation_emptyFolder(const TarvoTreeNodePtr &folder);

    // ---- upload and download (TarvoCoreOparationsTransfer.cpp) ----
    static void setReplaceAsker(TarvoReplaceAsker *asker);
    static TarvoReplaceAsker *replaceAsker();
    // Local files and folders (paths) into a storage folder; with move the
    // local files go once stored unchanged. Each chosen item is reached
    // along the path given; below a chosen folder every folder and file is
    // reached from it one name at a time. A symbolic link, chosen or inside
    // a chosen folder, is never followed: it is skipped, and the status line
    // and the log name it.
    static void coreOparation_upload(const std::vector<std::string> &items, const TarvoTreeNodePtr &target,
                                     const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender, bool move);
    static void coreOparation_uploadURL(const TarvoLocalTarget &source, const TarvoTreeNodePtr &parent,
                                        int64_t processID);
    static void coreOparation_uploadFileURL(const TarvoLocalTarget &source, const TarvoTreeNodePtr &parent,
                                            int64_t processID);
    static void coreOparation_uploadFolderURL(const TarvoLocalTarget &source, const TarvoTreeNodePtr &parent,
                                              int64_t processID);
    static void coreOparation_enumerateAtURL(const TarvoLocalTarget &source, const TarvoTreeNodePtr &parent,
                                             int64_t processID);
    static void coreOparation_uploadSingleFileURL(const TarvoLocalTarget &source, const TarvoTreeNodePtr &parent,
                                                  int64_t processID, TarvoPostAction postAction);
    static void coreOparation_uploadFinished(const std::optional<TarvoProcessData> &data);
    // Stored objects (their local targets set in fileURL and preExist by
    // the windows) to the disk; with move the stored files go once arrived.
    static void coreOparation_download(const std::vector<TarvoObjectKey> &keys,
                                       const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender, bool move);
    static void coreOparation_enumerateDownload(std::vector<TarvoTreeNodePtr> &list, const TarvoTreeNodePtr &folder,
                                                const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender);
    static void coreOparation_dowloadFiles(const std::vector<TarvoTreeNodePtr> &list,
                                           const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender, bool move,
                                           std::function<void(const std::optional<TarvoProcessData> &)> summary);
    static void coreOparation_dowloadSingleFile(const TarvoTreeNodePtr &node, int64_t processID,
                                                const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender, bool move,
                                                TarvoPostAction postAction);
};

#endif
