/*
 * Decides and carries out drag and drop between the storage pane, the local pane and the file
 * manager. The free functions are rules without state: whether a drop moves or copies, whether it
 * is accepted, and where a downloaded name lands locally. When a drag starts, the controller
 * builds its mime data and keeps storage keys in the core's shared draggedNodes list. A storage
 * drag is marked by an empty payload under a private type. When a drop is accepted, its transfer
 * is handed, after a timer delay, to a TarvoDropOperations. TarvoCommandDropOperations forwards
 * each such call to the storage operations together with a fixed sender.
 */
#include "TarvoDragAndDropController.h"

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoPasteboard.h"

#include "platform/guikit/pasteboard.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cctype>

namespace {

// Compares byte by byte after tolower, and the lengths must match: "Move" equals "move", but
// "moved" does not.
bool equalsIgnoringCase(const std::string &a, const char *b)
{
    const std::string other = b;
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The dragged keys live in the core so that other code, such as the storage menu, can read them.
std::vector<TarvoObjectKey> &draggedNodes() { return TarvoCore::sharedInstance().draggedNodes(); }

}  // namespace

// For example, StorageToStorage with the setting "Move" and no modifier gives true, and with copy
// held gives false. Any other setting, empty included, copies unless copy is held. StorageToLocal
// ignores the setting, and a drag to the file manager always copies.
bool TarvoDropMoveFlag(TarvoDropKind kind, bool copyHeld, const std::string &setting)
{
    switch (kind) {
    case TarvoDropKind::StorageToStorage:
    case TarvoDropKind::FilesToStorage:
        // The setting names what a plain drag does; the copy modifier inverts it.
        return copyHeld != equalsIgnoringCase(setting, "move");
    case TarvoDropKind::StorageToLocal:
        return copyHeld;
    case TarvoDropKind::StorageToFileManager:
        return false;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

QString TarvoStorageDragType() { return halvane::gui::privatePasteboardType(TarvoCustomOutlineViewPboardType); }

bool TarvoDragIsLocal(bool sourceIsOutline, const std::vector<TarvoObjectKey> &draggedKeys, const QMimeData *data)
{
    // All three are needed: the drag starts in an outline, keys are recorded, and the data carries
    // the private type.
    return sourceIsOutline && !draggedKeys.empty() && data && data->hasFormat(TarvoStorageDragType());
}

Qt::DropAction TarvoValidateStorageDrop(const TarvoTreeNodePtr &item, const TarvoTreeNodePtr &paneRoot, int childIndex,
                                        bool storageDrag, const std::vector<TarvoObjectKey> &draggedKeys)
{
    // With no item the drop goes to the pane's root. Files, busy nodes and the storage root are
    // refused.
    const TarvoTreeNodePtr target = item ? item : paneRoot;
    if (!target || target->isFile() || target->isInProcess() || target->isRoot())
        return Qt::IgnoreAction;
    // Onto the top row itself; between the rows under it is allowed.
    if (childIndex == -1 && target == paneRoot)
        return Qt::IgnoreAction;
    // A drop that is not a storage drag is an upload, accepted into any folder that passed the
    // checks above.
    if (!storageDrag)
        return Qt::MoveAction;  // files to upload
    Qt::DropAction answer = Qt::IgnoreAction;
    const auto targetPath = target->indexPath();
    // answer starts as Ignore, and stale keys are skipped. Dragging two files that already sit in
    // the target gives Ignore; adding one from elsewhere gives Move.
    for (const auto key : draggedKeys) {
        const auto node = TarvoTreeNode::objectForKey(key);
        if (!node)
            continue;
        // Into itself or something inside it.
        if (targetPath.isDescendantOfIndexPath(node->indexPath()))
            return Qt::IgnoreAction;
        // Only objects that would change their folder make the drop worth it.
        if (node->parentNode() != target)
            answer = Qt::MoveAction;
    }
    return answer;
}

Qt::DropAction TarvoValidateLocalDrop(bool targetIsFile, bool storageDrag)
{
    // Only storage drags onto something other than a file are accepted locally.
    return storageDrag && !targetIsFile ? Qt::MoveAction : Qt::IgnoreAction;
}

std::optional<std::string> TarvoLocalTargetPath(const std::string &folder, const std::string &name)
{
    // Empty input, "." and "..", and names containing '/' or NUL are refused before any join.
    if (folder.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    const QString base = QDir::cleanPath(QString::fromStdString(folder));
    const QString joined = QDir::cleanPath(QDir(base).filePath(QString::fromStdString(name)));
    const QString prefix = base.endsWith('/') ? base : base + '/';
    // The cleaned result must lie strictly below the folder. Folder "/tmp/x" with name "a" gives
    // "/tmp/x/a", which starts with the prefix "/tmp/x/". A joined path equal in length to the
    // prefix is refused.
    if (!joined.startsWith(prefix) || joined.size() == prefix.size())
        return std::nullopt;
    return joined.toStdString();
}

void TarvoCommandDropOperations::copyMove(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &target,
                                          bool move)
{
    // Each forwarder adds the sender_ it was built with.
    operations_.copyMove(keys, target, sender_, move);
}

void TarvoCommandDropOperations::upload(const std::vector<std::string> &paths, const TarvoTreeNodePtr &target,
                                        bool move)
{
    operations_.upload(paths, target, sender_, move);
}

void TarvoCommandDropOperations::download(const std::vector<TarvoObjectKey> &keys, bool move)
{
    operations_.download(keys, sender_, move);
}

void TarvoCommandDropOperations::readFolder(const TarvoTreeNodePtr &folder, std::function<void()> done)
{
    // Passes the TarvoexpandItem name, which FilesViewController observes to open a folder in the
    // storage pane and the folder tree.
    operations_.readFolder(folder, 0, false, false, std::string(TarvoexpandItem), std::move(done));
}

void TarvoCommandDropOperations::readAll(const std::vector<TarvoObjectKey> &keys, std::function<void()> done)
{
    operations_.readContent(keys, -1, false, false, std::string(TarvoexpandItem), std::move(done));
}

std::string TarvoCommandDropOperations::setting(const std::string &key)
{
    // A missing setting reads as an empty string, which TarvoDropMoveFlag treats as not "move".
    return TarvoConfig::sharedInstance().stringForKey(key).value_or(std::string());
}

TarvoDragAndDropController::TarvoDragAndDropController(TarvoDropOperations &operations) : operations_(operations) {}

void TarvoDragAndDropController::later(int ms, std::function<void()> fn)
{
    // Runs fn once on the event loop after ms milliseconds.
    QTimer::singleShot(ms, [fn = std::move(fn)] { fn(); });
}

std::unique_ptr<QMimeData> TarvoDragAndDropController::mimeDataForNodes(const std::vector<TarvoTreeNodePtr> &nodes)
{
    auto data = std::make_unique<QMimeData>();
    std::vector<TarvoObjectKey> keys;
    QList<QUrl> urls;
    // Each local node sets storage to false and each storage node sets it to true. So it ends true
    // only when the last node with a core object is a storage object.
    bool storage = false;
    for (const auto &node : nodes) {
        const auto object = node ? node->coreObject() : nullptr;
        if (!object)
            continue;
        if (object->connectionStatus == TarvoStatusLocal) {
            // A local file of the local pane.
            storage = false;
            if (object->fileURL)
                urls.push_back(QUrl::fromLocalFile(QString::fromStdString(*object->fileURL)));
            continue;
        }
        storage = true;
        keys.push_back(object->key());
        // Downloaded files whose copy is still there can go to the file manager.
        if (object->isFile() && object->fileURL && object->checkFileURL())
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString(*object->fileURL)));
    }
    if (storage) {
        // Keys are recorded for the drop. The private type with an empty payload is what
        // TarvoDragIsLocal looks for.
        draggedNodes() = keys;
        data->setData(TarvoStorageDragType(), QByteArray());
    } else {
        draggedNodes().clear();
    }
    if (!urls.isEmpty())
        data->setUrls(urls);
    return data;
}

std::unique_ptr<QMimeData> TarvoDragAndDropController::mimeDataForFiles(const QStringList &paths)
{
    // A file drag clears old storage keys, so its drop is never taken for a storage drag.
    draggedNodes().clear();
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString &path : paths)
        if (!path.isEmpty())
            urls.push_back(QUrl::fromLocalFile(path));
    if (!urls.isEmpty())
        data->setUrls(urls);
    return data;
}

void TarvoDragAndDropController::acceptStorageDrop(const TarvoTreeNodePtr &target, bool storageDrag,
                                                   const QMimeData *data, bool copyHeld)
{
    if (!target)
        return;
    if (storageDrag) {
        // The keys are copied at drop time, so dragEnded clearing the shared list later does not
        // touch this transfer.
        const auto keys = draggedNodes();
        if (keys.empty()) {
            TLogError("performLocalMoveWithDragInfo: Internal error: draggedNodes should be valid");
            return;
        }
        TarvoTreeNodePtr destination = target;
        // A drop between the rows under a shown folder goes to its parent.
        if (shownRootDropsGoToParent && !destination->isVault() && !destination->isRoot() &&
            destination == TarvoCore::sharedInstance().rightRoot() && destination->parentNode())
            destination = destination->parentNode();
        const bool move =
            TarvoDropMoveFlag(TarvoDropKind::StorageToStorage, copyHeld, operations_.setting("defaulDragAndDropAction"));
        TLogAction(move ? "Move objects into %s" : "Copy objects into %s", destination->path().c_str());
        std::vector<TarvoObjectKey> collected;
        // Stale keys are logged and skipped. When none stay valid, nothing is queued.
        for (const auto key : keys) {
            if (!TarvoTreeNode::objectForKey(key)) {
                TLogError("Internal error: draggedNode %u is not valid", key);
                continue;
            }
            collected.push_back(key);
        }
        if (collected.empty())
            return;
        later(transferDelay, [this, collected, destination, move] { operations_.copyMove(collected, destination, move); });
        return;
    }
    // Files from the local pane or the file manager: read the folder, then upload.
    const QStringList files = halvane::gui::filePathsFrom(data);
    std::vector<std::string> paths;
    for (const auto &file : files) {
        if (!QFileInfo(file).isAbsolute()) {
            TLogError("Internal error: external object should be valid");
            continue;
        }
        paths.push_back(file.toStdString());
    }
    operations_.readFolder(target, [this, target, paths, copyHeld] {
        const bool move =
            TarvoDropMoveFlag(TarvoDropKind::FilesToStorage, copyHeld, operations_.setting("defaulUploadAction"));
        TLogAction(move ? "Move objects into %s" : "Copy objects into %s", target->path().c_str());
        later(transferDelay, [this, paths, target, move] { operations_.upload(paths, target, move); });
    });
}

void TarvoDragAndDropController::acceptLocalDrop(const std::string &folder, bool copyHeld)
{
    // As with the storage drop, the keys are copied at entry, and an empty list is an error.
    const auto keys = draggedNodes();
    if (keys.empty()) {
        TLogError("performDownloadWithDragInfo: Internal error: draggedNodes should be valid");
        return;
    }
    const bool move = TarvoDropMoveFlag(TarvoDropKind::StorageToLocal, copyHeld, {});
    TLogAction(move ? "Move objects into %s" : "Copy objects into %s", folder.c_str());
    std::vector<TarvoObjectKey> collected;
    std::vector<TarvoObjectKey> folders;
    for (const auto key : keys) {
        const auto node = TarvoTreeNode::objectForKey(key);
        if (!node) {
            TLogError("Internal error: draggedNode %u is not valid", key);
            continue;
        }
        const auto object = node->coreObject();
        // Busy objects and roots are skipped without a log.
        if (!object || object->isInProcess() || object->isRoot())
            continue;
        // Names come from the server: one that would leave the chosen
        // folder is refused and nothing is written for it.
        const auto target = TarvoLocalTargetPath(folder, object->name());
        if (!target) {
            TLogError("Refused to download \"%s\": the name is not a plain file name", object->name().c_str());
            continue;
        }
        collected.push_back(key);
        // fileURL is set to the local target before the download. preExist records whether
        // something was already there, and a folder that was missing is created now.
        object->fileURL = *target;
        const QFileInfo info(QString::fromStdString(*target));
        if (object->isFolder()) {
            folders.push_back(key);
            if (!info.exists()) {
                QDir().mkdir(info.filePath());
                object->preExist = false;
            } else {
                object->preExist = true;
            }
        } else {
            object->preExist = info.exists();
        }
    }
    if (collected.empty())
        return;
    // Only the folders have their content read first. After downloadDelay every collected object
    // is downloaded; with no folders, readAll gets an empty list.
    operations_.readAll(folders, [this, collected, move] {
        later(downloadDelay, [this, collected, move] { operations_.download(collected, move); });
    });
}

// Clears the shared keys once the drag is over; the accept methods have already copied what they
// need.
void TarvoDragAndDropController::dragEnded() { draggedNodes().clear(); }
