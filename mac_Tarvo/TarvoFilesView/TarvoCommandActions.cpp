/*
 * Carries out the files view's commands, chosen by matching a menu or status-button title against
 * fixed strings. After observe(), notifications reach contextMenuAction,
 * rightmostButtonClickAction, actionCancelProcess and openMetadataURLsForKey. The work itself is
 * handed to TarvoCommandOperations, TarvoNavigation and TarvoConfirmations, and host-dependent
 * steps go through Hooks. Copy and paste share state between calls: copyKeys fills the shared
 * core's draggedNodes and the general pasteboard, and the paste methods read both and then clear
 * them. Uploads and downloads first ask for an open panel's answer, then read the target folders
 * and start the transfer in the read's completion callback.
 */
#include "TarvoCommandActions.h"
#include "TarvoWindowsCore.h"

#include "TarvoConfirmations.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoLog.h"
#include "TarvoMetadataQuery.h"
#include "TarvoNavigation.h"
#include "TarvoNotification.h"
#include "TarvoStatusButtonTitles.h"
#include "TarvoStoragePath.h"

#include "platform/guikit/pasteboard.h"
#include "TarvoMenuTitles.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {

// Returns the folder a command acts in: the node itself if it is a folder, otherwise its parent.
// For a file "/v/a/b.txt" this gives the node of "/v/a". A null node gives null, and every caller
// returns early on that.
TarvoTreeNodePtr targetFolder(const TarvoTreeNodePtr &node)
{
    if (!node)
        return nullptr;
    return node->isFolder() ? node : node->parentNode();
}

// Every call returns the same general pasteboard, so what copyKeys writes is what
// pasteItemsToFolder checks later.
halvane::gui::Pasteboard &pasteboard() { return halvane::gui::Pasteboard::general(); }

}  // namespace

// Only three hooks receive defaults here: reveal, runOpenPanel and lastPanelDirectory. Later code
// calls these without checking them. Every other hook may stay empty and is tested at each use.
TarvoCommandActions::TarvoCommandActions(Hooks hooks, TarvoCommandOperations &operations, TarvoNavigation &navigation,
                                         TarvoConfirmations &confirmations)
    : hooks_(std::move(hooks)), operations_(operations), navigation_(navigation), confirmations_(confirmations)
{
    if (!hooks_.reveal)
        hooks_.reveal = [](const QStringList &paths) { return halvane::gui::revealInFileManager(paths); };
    if (!hooks_.runOpenPanel)
        hooks_.runOpenPanel = [this](const halvane::gui::OpenPanel::Options &options,
                                     halvane::gui::OpenPanel::Completion done) {
            // The completion lambda captures the panel's shared pointer. This keeps the panel
            // alive after this lambda returns and until the sheet calls back.
            auto panel = std::make_shared<halvane::gui::OpenPanel>(options);
            panel->beginSheetModalForWindow(
                hooks_.mainWindow ? hooks_.mainWindow() : nullptr,
                [panel, done = std::move(done)](bool ok, const QStringList &paths) { done(ok, paths); });
        };
    if (!hooks_.lastPanelDirectory)
        hooks_.lastPanelDirectory = [] {
            // Reads this key from the default QSettings. An unset key yields an empty QString,
            // which uploadDialog still cleans and passes as the starting directory.
            return QSettings().value(QStringLiteral("NSNavLastRootDirectory")).toString();
        };
}

// Observers exist only once observe() has run. The four names removed here must stay the same as
// the four that observe() registers, since each handler captures this.
TarvoCommandActions::~TarvoCommandActions()
{
    if (!observing_)
        return;
    for (const char *name : {TarvocontextMenu, TarvorightmostButtonClick, TarvocancelProcess, TarvoopenURLsForKey})
        TarvoNotification::removeObserver(this, name);
}

// observing_ makes this method idempotent: a second call does not register the handlers twice.
void TarvoCommandActions::observe()
{
    if (observing_)
        return;
    observing_ = true;
    TarvoNotification::addObserver(this, TarvocontextMenu, [this](const halvane::notify::Notification &n) {
        const auto title = n.value<std::string>("title");
        const auto controller = n.value<const void *>("controller");
        // The notification is dropped unless it carries a view (n.object), user info, a non-empty
        // title and a controller. Missing keys become an empty vector, and then only the keyless
        // commands in contextMenuAction can run.
        if (!n.object || n.userInfo.empty() || !title || title->empty() || !controller)
            return;
        const auto keys = n.value<std::vector<TarvoObjectKey>>(TarvoContextMenuKeysInfo);
        contextMenuAction(n.object, QString::fromStdString(*title), *controller,
                          keys.value_or(std::vector<TarvoObjectKey>{}));
    });
    TarvoNotification::addObserver(this, TarvorightmostButtonClick, [this](const halvane::notify::Notification &n) {
        const auto title = n.value<std::string>("title");
        // A missing title becomes an empty QString, which rightmostButtonClickAction ignores.
        rightmostButtonClickAction(TarvoNotification::keyForNotification(n),
                                   title ? QString::fromStdString(*title) : QString());
    });
    TarvoNotification::addObserver(this, TarvocancelProcess, [this](const halvane::notify::Notification &n) {
        actionCancelProcess(TarvoNotification::keyForNotification(n));
    });
    TarvoNotification::addObserver(this, TarvoopenURLsForKey, [this](const halvane::notify::Notification &n) {
        openMetadataURLsForKey(TarvoNotification::keyForNotification(n));
    });
}

// Matching happens in two passes. The first handles commands that need no objects: the dumps, Open
// Trash and Empty Trash. Then the method returns if there are no keys. Otherwise the second pass
// runs the command for the objects. Commands for a single object use only the node of the first
// key.
void TarvoCommandActions::contextMenuAction(const void *view, const QString &title, const void *controller,
                                            const std::vector<TarvoObjectKey> &keys)
{
    if (!view || title.isEmpty() || !controller)
        return;
    std::optional<std::string> expansion;
    // The expansion notification depends on which controller opened the menu. If it is neither the
    // storage pane nor the folder tree, readContent receives nullopt.
    if (hooks_.storagePaneController && controller == hooks_.storagePaneController())
        expansion = TarvoexpandRightItem;
    else if (hooks_.folderTreeController && controller == hooks_.folderTreeController())
        expansion = TarvoexpandFolderTreeItem;
    // Without a senderFor hook the sender is null. createNewFolder and renameNode then do nothing,
    // and other operations get no callbacks.
    const TarvoSenderPtr sender = hooks_.senderFor ? hooks_.senderFor(controller) : nullptr;
    TarvoWindowsCore &core = TarvoWindowsCoreShared();

    if (title == QLatin1String(TarvoMenuTitle::kDumpHashObjects)) {
        if (hooks_.dumpCore)
            hooks_.dumpCore();
    } else if (title == QLatin1String(TarvoMenuTitle::kDumpDispatchObjects)) {
        if (hooks_.dumpDispatch)
            hooks_.dumpDispatch();
    } else if (title == QLatin1String(TarvoMenuTitle::kOpenTrash)) {
        navigation_.showTrashView();
    } else if (title == QLatin1String(TarvoMenuTitle::kEmptyTrash)) {
        confirmations_.emptyTrashAlertStart();
    }

    // Returning here skips the setSelectedKeys(nullopt) at the end, so keyless commands leave the
    // core's selection as it was.
    if (keys.empty())
        return;
    // Unknown keys give a null node. Find File, Put Back and the other single-node commands check
    // for it themselves or in their callees.
    const auto node = TarvoTreeNode::objectForKey(keys.front());

    if (title == QLatin1String(TarvoMenuTitle::kDeveloperTest)) {
        developerTestForKeys(keys);
    } else if (title == QLatin1String(TarvoMenuTitle::kDelete)) {
        confirmations_.deleteAlertStart(keys);
    } else if (title == QLatin1String(TarvoMenuTitle::kMoveToTrash)) {
        confirmations_.moveToTrash(keys, sender, false);
    } else if (title == QLatin1String(TarvoMenuTitle::kCopy)) {
        copyKeys(keys);
    } else if (title == QLatin1String(TarvoMenuTitle::kFindFile)) {
        if (node)
            TarvoMetadataQuery::startQueryForObject(node, std::string(TarvoopenURLsForKey));
    } else if (title == QLatin1String(TarvoMenuTitle::kFindFiles)) {
        // One metadata object is built from each key, so Find Files searches for every selected
        // object, not just the first.
        std::vector<TarvoMetadataObject> objects(keys.begin(), keys.end());
        TarvoMetadataQuery::startQueryForObjects(objects);
    } else if (title == QLatin1String(TarvoMenuTitle::kShowHistory)) {
        // The history window reads the objects whose history it shows from
        // the core's selection.
        core.setSelectedKeys(keys);
        if (hooks_.openHistory)
            hooks_.openHistory();
    } else if (title == QLatin1String(TarvoMenuTitle::kExpand)) {
        // The depth passed to readContent is 0 for Expand and Refresh, 1 for Expand All and -1 for
        // Expand All Recursively. Only Refresh sets the reread and full flags.
        operations_.readContent(keys, 0, false, false, expansion, {});
    } else if (title == QLatin1String(TarvoMenuTitle::kRefreshContent)) {
        operations_.readContent(keys, 0, true, true, expansion, {});
    } else if (title == QLatin1String(TarvoMenuTitle::kExpandAll)) {
        operations_.readContent(keys, 1, false, false, expansion, {});
    } else if (title == QLatin1String(TarvoMenuTitle::kExpandAllRecursively)) {
        operations_.readContent(keys, -1, false, false, expansion, {});
    } else if (title == QLatin1String(TarvoMenuTitle::kDownload)) {
        downloadToFolder(keys, sender);
    } else if (title == QLatin1String(TarvoMenuTitle::kShowInfo)) {
        if (hooks_.showPopoverInfo)
            hooks_.showPopoverInfo(view, node);
    } else if (title == QLatin1String(TarvoMenuTitle::kRename)) {
        renameNode(node, sender);
    } else if (title == QLatin1String(TarvoMenuTitle::kCreateFolder)) {
        createNewFolder(sender, node);
    } else if (title == QLatin1String(TarvoMenuTitle::kPutBack)) {
        if (node)
            operations_.untrash(node, sender);
    } else if (title == QLatin1String(TarvoMenuTitle::kUpload)) {
        uploadDialog(node, sender);
    } else if (title == QLatin1String(TarvoMenuTitle::kPasteCopy)) {
        pasteItemsToFolder(node, sender, false);
    } else if (title == QLatin1String(TarvoMenuTitle::kMoveItems)) {
        pasteItemsToFolder(node, sender, true);
    } else if (title == QLatin1String(TarvoMenuTitle::kCleanUpVault)) {
        confirmations_.cleanupVault(node);
    }
    // Clears the selection after every command on objects, including Show History, which set it
    // above just before opening the window.
    core.setSelectedKeys(std::nullopt);
}

// Keys with no node and keys for folders are skipped. The query starts without a notification
// name, unlike Find File.
void TarvoCommandActions::developerTestForKeys(const std::vector<TarvoObjectKey> &keys)
{
    for (const auto key : keys)
        if (const auto node = TarvoTreeNode::objectForKey(key); node && node->isFile())
            TarvoMetadataQuery::startQueryForObject(node);
}

// The key must lead to a node that has a core object. Otherwise no button title does anything.
void TarvoCommandActions::rightmostButtonClickAction(std::optional<int64_t> key, const QString &title)
{
    if (!key || title.isEmpty())
        return;
    const auto node = TarvoTreeNode::objectForKey(TarvoObjectKey(*key));
    const auto object = node ? node->coreObject() : nullptr;
    if (!object)
        return;
    if (title == QLatin1String(TarvoStatusButtonTitle::kCancel)) {
        // Cancel acts only on an object whose status is in progress. It marks the object failed
        // before posting. When observe() has run, the cancel notification comes back to
        // actionCancelProcess and from there to rejectProcess.
        if (object->connectionStatus != TarvoStatusInProcess)
            return;
        object->connectionStatus = TarvoStatusFailed;
        TarvoNotification::postNotification_object_key(TarvocancelProcess, this, *key);
        TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, this, std::nullopt);
    } else if (title == QLatin1String(TarvoStatusButtonTitle::kResume)) {
        if (object->connectionStatus != TarvoStatusFailed)
            return;
        // Resume acts only on failed objects and repeats the object's last operation: a folder
        // read becomes a depth-0 read, and a remove becomes deleteNode. Any other last operation
        // is left alone.
        if (object->isFolder() && object->lastOperation == TarvoOperationRead) {
            TLogAction("Resume: getcontent");
            operations_.readFolder(node, 0, false, false, std::string(TarvoexpandItem), {});
        } else if (object->lastOperation == TarvoOperationRemove) {
            TLogAction("Resume: delete");
            operations_.deleteNode(node);
        }
    } else if (title == QLatin1String(TarvoStatusButtonTitle::kPutBack)) {
        // Put Back from a status button always uses the storage pane's sender, whichever view
        // showed the button.
        const void *pane = hooks_.storagePaneController ? hooks_.storagePaneController() : nullptr;
        operations_.untrash(node, hooks_.senderFor ? hooks_.senderFor(pane) : nullptr);
    } else if (title == QLatin1String(TarvoStatusButtonTitle::kFinder)) {
        // The query receives the name of the notification that openMetadataURLsForKey observes.
        if (object->connectionStatus == TarvoStatusDone)
            TarvoMetadataQuery::startQueryForFile(object, std::string(TarvoopenURLsForKey));
    } else if (title == QLatin1String(TarvoStatusButtonTitle::kUploaded) ||
               title == QLatin1String(TarvoStatusButtonTitle::kDownloaded)) {
        // Uploaded and Downloaded reveal the object's own local path, and only once its status is
        // done.
        if (object->connectionStatus == TarvoStatusDone)
            if (const auto path = object->getURLPath())
                openFinderForFilePathString(path);
    }
}

void TarvoCommandActions::actionCancelProcess(std::optional<int64_t> key)
{
    if (key)
        operations_.rejectProcess(TarvoObjectKey(*key));
}

// The message is cleared and the file view refreshed before any check, so the early returns below
// still leave the view refreshed. Folders, unknown keys and nodes without a core object stop here.
void TarvoCommandActions::openMetadataURLsForKey(std::optional<int64_t> key)
{
    TarvoColorString::clearMessageString();
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
    const auto node = key ? TarvoTreeNode::objectForKey(TarvoObjectKey(*key)) : nullptr;
    const auto object = node ? node->coreObject() : nullptr;
    if (!node || node->isFolder() || !object)
        return;
    const std::string path = node->path();
    // No recorded local URLs posts an error. Recorded URLs that no longer exist on disk end
    // silently at the isEmpty check below.
    if (!object->metadataURL || object->metadataURL->empty()) {
        TarvoColorString::postErrorString("No local files found for: " + path);
        return;
    }
    QStringList kept;
    for (const auto &local : *object->metadataURL) {
        // Paths are normalised before the existence test. For example, "/a/./b//c" becomes
        // "/a/b/c".
        const QString standard = QDir::cleanPath(QString::fromStdString(local));
        if (QFileInfo::exists(standard))
            kept << standard;
    }
    if (kept.isEmpty())
        return;
    hooks_.reveal(kept);
    // With one surviving copy the message names its path. With three it reads "has 3 local
    // copies".
    if (kept.size() == 1)
        TarvoColorString::postMessageString("File " + path + " has local copy: " + kept.front().toStdString());
    else
        TarvoColorString::postMessageString("File " + path + " has " + std::to_string(kept.size()) + " local copies");
}

// A missing or empty path clears the message and posts nothing else.
void TarvoCommandActions::openFinderForFilePathString(const std::optional<std::string> &path)
{
    TarvoColorString::clearMessageString();
    if (!path || path->empty())
        return;
    const QString standard = QDir::cleanPath(QString::fromStdString(*path));
    if (QFileInfo::exists(standard)) {
        // Shown in its folder; the file itself is never opened or run.
        hooks_.reveal({standard});
        TarvoColorString::postMessageString("Finder opened for file: \"" + standard.toStdString() + "\"");
    } else {
        TarvoColorString::postErrorString("File: \"" + standard.toStdString() + "\" not found");
    }
}

// Reads under the right root: all selects depth -1, otherwise depth 1. A root without a key does
// nothing.
void TarvoCommandActions::expandRightRootSubfoldersRecursively(bool all, const std::string &notification)
{
    const auto root = TarvoWindowsCoreShared().rightRoot();
    if (!root || !root->key())
        return;
    operations_.readContent({*root->key()}, all ? -1 : 1, false, false, notification, {});
}

// The pasteboard and draggedNodes are cleared before filtering. A copy whose keys are all rejected
// therefore still empties both.
void TarvoCommandActions::copyKeys(const std::vector<TarvoObjectKey> &keys)
{
    if (keys.empty())
        return;
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    pasteboard().clearContents();
    core.draggedNodes().clear();
    std::vector<TarvoObjectKey> kept;
    std::string text;
    for (const auto key : keys) {
        const auto node = TarvoTreeNode::objectForKey(key);
        // Roots and nodes with an operation in progress are never copied.
        if (!node || node->isRoot() || node->isInProcess())
            continue;
        kept.push_back(key);
        // Builds the text one path per line, each with a trailing newline. Keys for "/v/a" and
        // "/v/b" give "/v/a\n/v/b\n" and the message "2 item(s)".
        text += node->path() + "\n";
    }
    if (kept.empty())
        return;
    core.draggedNodes() = kept;
    pasteboard().writeString(QString::fromStdString(text));
    TarvoColorString::postMessageString(std::to_string(kept.size()) + " item(s) stored in pasterboard");
}

void TarvoCommandActions::pasteItemsToFolder(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender, bool move)
{
    // File URLs on the pasteboard mean items from the local disk, and these are uploaded.
    // Otherwise the keys that copyKeys stored are copied or moved inside storage.
    if (pasteboard().hasType(QString::fromLatin1(halvane::gui::kPasteboardTypeFileURL)))
        uploadFromPasteboardToFolder(node, sender, move);
    else
        pasteSavedNodesToFolder(node, sender, move);
}

void TarvoCommandActions::pasteSavedNodesToFolder(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender, bool move)
{
    TarvoColorString::clearMessageString();
    const auto folder = targetFolder(node);
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    if (!folder || core.draggedNodes().empty())
        return;
    // auto makes a copy of the key list, so copyMove is unaffected by the clear below. That clear
    // makes a second paste do nothing.
    const auto keys = core.draggedNodes();
    operations_.copyMove(keys, folder, sender, move);
    core.draggedNodes().clear();
    pasteboard().clearContents();
}

void TarvoCommandActions::uploadFromPasteboardToFolder(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender,
                                                       bool move)
{
    // Stored keys are dropped, so a later paste cannot reuse an earlier copy.
    TarvoWindowsCoreShared().draggedNodes().clear();
    TarvoColorString::clearMessageString();
    const auto folder = targetFolder(node);
    if (!folder)
        return;
    std::vector<std::string> paths;
    for (const QString &path : pasteboard().filePaths()) {
        TLogAction("Upload from pasterboard: %s", path.toUtf8().constData());
        paths.push_back(path.toStdString());
    }
    // The pasteboard is emptied only after its file paths have been read into paths.
    pasteboard().clearContents();
    // The upload starts only in the callback of the depth-0 read of the target folder. The lambda
    // captures paths, folder and sender by value, so they outlive this call.
    operations_.readFolder(folder, 0, false, false, std::string(TarvoexpandItem),
                           [this, paths, folder, sender, move] { operations_.upload(paths, folder, sender, move); });
}

void TarvoCommandActions::titleBackToRoot()
{
    if (!hooks_.changeWindowTitle)
        return;
    const auto root = TarvoWindowsCoreShared().rightRoot();
    // With no right root, the title hook is given nullopt.
    hooks_.changeWindowTitle(root ? std::optional<QString>(QString::fromStdString(root->path())) : std::nullopt);
}

void TarvoCommandActions::uploadDialog(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender)
{
    TarvoWindowsCoreShared().draggedNodes().clear();
    pasteboard().clearContents();
    TarvoColorString::clearMessageString();
    const auto folder = targetFolder(node);
    if (!folder)
        return;
    // The remembered directory is cleaned so it can be compared with the chosen paths below.
    const QString remembered = QDir::cleanPath(hooks_.lastPanelDirectory());
    if (hooks_.changeWindowTitle)
        hooks_.changeWindowTitle(QStringLiteral("Select items to upload"));
    halvane::gui::OpenPanel::Options options;
    options.canChooseFiles = true;
    options.canChooseDirectories = true;
    options.allowsMultipleSelection = true;
    options.prompt = QStringLiteral("Upload");
    options.directory = remembered;
    // The panel answers asynchronously. The completion first restores the window title, whatever
    // the answer.
    hooks_.runOpenPanel(options, [this, folder, sender, remembered](bool ok, const QStringList &chosen) {
        titleBackToRoot();
        if (!ok)
            return;
        // An answer that is only the starting directory counts as an empty choice. With remembered
        // "/Users/x/Docs" and chosen ["/Users/x/Docs/"], cleanPath makes them equal and the error
        // is posted.
        if (chosen.isEmpty() || (chosen.size() == 1 && QDir::cleanPath(chosen.front()) == remembered)) {
            TarvoColorString::postErrorString(std::string("Nothing selected to upload"));
            return;
        }
        TarvoColorString::postMessageString_color("Uploading " + std::to_string(chosen.size()) + " item(s) to " +
                                                      folder->path() + " ...",
                                                  std::string(TarvoColorBlue));
        std::vector<std::string> paths;
        for (const QString &path : chosen)
            paths.push_back(path.toStdString());
        // Dialog uploads never move, unlike uploads from the pasteboard.
        operations_.readFolder(folder, 0, false, false, std::string(TarvoexpandItem),
                               [this, paths, folder, sender] { operations_.upload(paths, folder, sender, false); });
    });
}

void TarvoCommandActions::downloadToFolder(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &sender)
{
    TarvoWindowsCoreShared().draggedNodes().clear();
    pasteboard().clearContents();
    if (keys.empty())
        return;
    TarvoColorString::clearMessageString();
    if (hooks_.changeWindowTitle)
        hooks_.changeWindowTitle(QStringLiteral("Select the download destination folder"));
    halvane::gui::OpenPanel::Options options;
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.allowsMultipleSelection = false;
    options.canCreateDirectories = true;
    options.prompt = QStringLiteral("Download");
    // The panel allows one directory only, and it may create new ones.
    hooks_.runOpenPanel(options, [this, keys, sender](bool ok, const QStringList &chosen) {
        titleBackToRoot();
        if (!ok || chosen.isEmpty())
            return;
        // Only the first chosen path is used as the destination.
        const std::string destination = chosen.front().toStdString();
        // The result gives the keys to download and the folders whose contents must be read first.
        // No keys means a silent return.
        const auto targets = TarvoPrepareDownloadTargets(destination, keys, false);
        if (targets.keys.empty())
            return;
        TarvoColorString::postMessageString_color("Downloading " + std::to_string(targets.keys.size()) +
                                                      " item(s) to " + destination + " ...",
                                                  std::string(TarvoColorBlue));
        // The folders are read at depth -1, and the download of the prepared keys waits for that
        // read's callback.
        operations_.readContent(targets.folders, -1, false, false, std::string(TarvoexpandItem),
                                [this, keys = targets.keys, sender] { operations_.download(keys, sender, false); });
    });
}

void TarvoCommandActions::createNewFolder(const TarvoSenderPtr &sender, const TarvoTreeNodePtr &node)
{
    if (!sender || !node)
        return;
    const auto folder = targetFolder(node);
    // New folders are never created directly in a root. For a file node, the folder is created in
    // the file's parent.
    if (!folder || folder->isRoot())
        return;
    // The base name "New Folder" is adjusted to a name the folder does not already use. If there
    // is no such name, nothing is created.
    const auto name = folder->getUntakenNameWith(std::string("New Folder"));
    if (!name)
        return;
    operations_.createFolder(tarvo_storage_path::child(folder->path(), *name), sender);
}

// Only asks the sender to start editing the node's name. No rename operation is sent from here.
void TarvoCommandActions::renameNode(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender)
{
    if (node && sender)
        sender->editNodeName(node);
}
