// The local pane's context menu and its commands: rename, new folder, the
// system trash, delete, copy for an upload and paste for a download.
#include "LeftOutlineViewController.h"
#include "TarvoWindowsCore.h"

#include "TarvoCommandActions.h"
#include "TarvoCore.h"
#include "TarvoFilesViewFrame.h"
#include "TarvoLocalPath.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"

#include "platform/dispatch.h"
#include "platform/guikit/file_icons.h"
#include "platform/guikit/pasteboard.h"
#include "TarvoMenuTitles.h"

#include <QAction>
#include <QDesktopServices>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include <algorithm>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace {

QString kindWord(const TarvoFileObject &object) { return object.isFile() ? "file" : "folder"; }

}  // namespace

std::vector<int> LeftOutlineViewController::selectedKeyRows() const
{
    std::vector<int> rows;
    if (const auto keys = TarvoWindowsCoreShared().selectedKeys())
        for (const auto key : *keys)
            rows.push_back(int(key));
    return rows;
}

QMenu *LeftOutlineViewController::rightClickMenu()
{
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return nullptr;
    const bool one = rows.size() == 1;
    const int tag = one ? rows.front() : 0;
    auto *menu = new QMenu(QStringLiteral("Right context menu"), outline_);
    const auto item = [this, menu](const QString &title, int itemTag, bool active, QMenu *into) {
        QAction *action = into->addAction(title);
        action->setData(itemTag);
        action->setEnabled(active);
        if (active)
            connect(action, &QAction::triggered, this, [this, title] {
                halvane::notify::UserInfo info;
                info["row"] = int64_t(0);
                info["title"] = title.toStdString();
                halvane::notify::Center::defaultCenter().post(TarvolocalViewContextMenu,
                                                              outline_ ? static_cast<const void *>(outline_.data())
                                                                       : static_cast<const void *>(this),
                                                              std::move(info));
            });
        (void)menu;
        return action;
    };
    item(QLatin1String(TarvoMenuTitle::kCopy), tag, true, menu);
    if (one && !TarvoWindowsCoreShared().draggedNodes().empty()) {
        QMenu *paste = menu->addMenu(QLatin1String(TarvoMenuTitle::kPaste));
        paste->setObjectName(QStringLiteral("Paste context menu"));
        item(QLatin1String(TarvoMenuTitle::kPasteCopy), tag, true, paste);
        item(QLatin1String(TarvoMenuTitle::kMoveItems), tag, true, paste);
    } else {
        item(QLatin1String(TarvoMenuTitle::kPaste), 0, false, menu);
    }
    menu->addSeparator();
    if (one) {
        item(QLatin1String(TarvoMenuTitle::kRename), tag, true, menu);
        item(QLatin1String(TarvoMenuTitle::kCreateFolder), tag, true, menu);
        menu->addSeparator();
    }
    const bool deleteActive = !(one && rows.front() == 0);
    item(QLatin1String(TarvoMenuTitle::kDelete), deleteActive && one ? tag : 0, deleteActive, menu);
    return menu;
}

void LeftOutlineViewController::localViewContextMenu(const QString &title)
{
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return;
    const int row = rows.front();
    TLogAction("Selected menu \"%s\" on row %ld", title.toUtf8().constData(), long(row));
    if (row < 0)
        return;
    if (title == QLatin1String(TarvoMenuTitle::kRename))
        localViewContextMenuRename();
    else if (title == QLatin1String(TarvoMenuTitle::kCreateFolder))
        localViewContextMenuNewFolder();
    else if (title == QLatin1String(TarvoMenuTitle::kDelete))
        localViewContextMenuTrashAlert();
    else if (title == QLatin1String(TarvoMenuTitle::kCopy))
        localViewContextMenuCopy();
    else if (title == QLatin1String(TarvoMenuTitle::kPasteCopy))
        localViewContextMenuPaste(false);
    else if (title == QLatin1String(TarvoMenuTitle::kMoveItems))
        localViewContextMenuPaste(true);
}

void LeftOutlineViewController::localViewContextMenuRename()
{
    const auto rows = selectedKeyRows();
    if (rows.empty() || !nodeAtRow(rows.front()))
        return;
    const int row = rows.front();
    later(0, [this, row] {
        TarvoNotification::postNotification_object_key(TarvolocalViewSelectItem, this, row);
        TarvoNotification::postNotification_object_key(TarvolocalViewEditItem, this, row);
    });
}

TarvoFileNode::Ptr LeftOutlineViewController::selectedFolderNode() const
{
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return nullptr;
    auto folder = nodeAtRow(rows.front());
    if (!folder || !folder->fileObject())
        return nullptr;
    if (folder->fileObject()->isFile())
        folder = folder->parentNode();
    return folder;
}

void LeftOutlineViewController::localViewContextMenuNewFolder()
{
    const auto folder = selectedFolderNode();
    if (!folder)
        return;
    TLogAction("Create new subfolder for \"%s\"", folder->fileObject()->path().c_str());
    expandLocal(folder);
    if (const auto name = folder->fileObject()->newFolderName()) {
        const std::string path = tarvo_local_path::child(folder->fileObject()->path(), *name);
        std::error_code error;
        std::filesystem::create_directories(path, error);
        if (error) {
            critical(QStringLiteral("Unable to create folder: \"%1\"").arg(QString::fromStdString(path)));
        } else {
            TLogMsg("Created folder: %s", path.c_str());
            TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
            if (const auto created = folder->findNodeWithName(*name)) {
                const int row = rowForNode(created.get());
                later(0, [this, row] {
                    TarvoNotification::postNotification_object_key(TarvolocalViewSelectItem, this, row);
                    TarvoNotification::postNotification_object_key(TarvolocalViewEditItem, this, row);
                });
            }
        }
    }
    TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
}

void LeftOutlineViewController::updateSelectedRowsArray()
{
    std::vector<TarvoObjectKey> kept;
    for (const int row : selectedKeyRows())
        if (row > 0)
            kept.push_back(TarvoObjectKey(row));
    TarvoWindowsCoreShared().setSelectedKeys(kept);
}

void LeftOutlineViewController::localViewContextMenuTrashAlert()
{
    updateSelectedRowsArray();
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return;
    TLogAction("trash: %ld objects", long(rows.size()));
    auto alert = std::make_shared<halvane::gui::Alert>();
    alert->setStyle(halvane::gui::Alert::Style::Warning);
    alert->addButtonWithTitle(QStringLiteral("Cancel"));
    alert->addButtonWithTitle(QStringLiteral("Move to trash"));
    if (rows.size() == 1) {
        const auto node = nodeAtRow(rows.front());
        if (!node)
            return;
        const TarvoFileObject &object = *node->fileObject();
        alert->addButtonWithTitle(QStringLiteral("Delete this %1").arg(kindWord(object)));
        alert->setMessageText(QStringLiteral("Delete/Move to trash?"));
        alert->setInformativeText(
            QStringLiteral("%1 \"%2\"").arg(kindWord(object), QString::fromStdString(object.path())));
    } else {
        alert->addButtonWithTitle(QStringLiteral("Delete all %1 objects").arg(rows.size()));
        alert->setMessageText(QStringLiteral("Delete/Move to trash %1 objects?").arg(rows.size()));
        QStringList lines;
        for (const int row : rows) {
            if (const auto node = nodeAtRow(row))
                lines << QString::fromStdString(node->fileObject()->path());
            if (lines.size() == 10) {
                lines << QStringLiteral("............................");
                break;
            }
        }
        alert->setInformativeText(lines.join('\n'));
    }
    alert_ = alert;
    alert->beginSheetModalForWindow(hooks_.mainWindow ? hooks_.mainWindow() : nullptr,
                                    [this, alert](int answer, const std::any &) { trashAlertDidEnd(answer); });
}

void LeftOutlineViewController::trashAlertDidEnd(int answer)
{
    if (answer == halvane::gui::kAlertFirstButtonReturn) {
        TLogAction("trashAlert:Cancel");
    } else if (answer == halvane::gui::kAlertSecondButtonReturn) {
        TLogAction("trashAlert:trash");
        localViewContextMenuTrash(true);
    } else {
        TLogAction("trashAlert:delete");
        localViewContextMenuTrash(false);
    }
}

void LeftOutlineViewController::localViewContextMenuTrash(bool toTrash)
{
    // Taken before anything changes: the refresh after each item renumbers rows.
    // With each entry, the folder it was listed in as it was then.
    std::vector<std::pair<std::shared_ptr<TarvoFileObject>, std::optional<TarvoLocalIdentity>>> entries;
    for (const int row : selectedKeyRows()) {
        const auto node = nodeAtRow(row);
        if (!node || !node->fileObject())
            break;
        const auto parent = node->parentNode();
        entries.emplace_back(node->fileObject(),
                             parent && parent->fileObject() ? parent->fileObject()->identity : std::nullopt);
    }
    for (const auto &[object, listedIn] : entries) {
        const QString path = QString::fromStdString(object->path());
        if (toTrash) {
            // Into the desktop's trash (files and info records under the
            // user's data folder), so the file manager can put it back.
            // The home trash lives in the data folder, which a fresh account may lack.
            QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
            if (QFile::moveToTrash(path)) {
                TLogMsg("Trashed: %s", object->path().c_str());
                TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
            } else {
                critical(QStringLiteral("Unable to trash item: \"%1\"").arg(path));
            }
        } else {
            // Removed from within the folder it was listed in, by
            // descriptors all the way down, no link followed: when the
            // folder's path leads elsewhere now (the folder was swapped for
            // a link), nothing is removed.
            const auto target = TarvoLocalTarget::chosenItem(object->path());
            const bool sameFolder = target && (!listedIn || target->folder()->identity() == listedIn);
            if (sameFolder && target->removeAll())
                TLogMsg("Deleted: %s", object->path().c_str());
            else
                critical(QStringLiteral("Unable to delete item: \"%1\"").arg(path));
        }
    }
    TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
}

void LeftOutlineViewController::deleteSelectedItems()
{
    const auto rows = selectedRows();
    if (rows.empty()) {
        TLogTest("localFiles: deleteSelectedItems: NO");
        TarvoWindowsCoreShared().setSelectedKeys(std::nullopt);
        return;
    }
    TLogTest("localFiles: deleteSelectedItems: %ld", long(rows.size()));
    TarvoWindowsCoreShared().setSelectedKeys(std::vector<TarvoObjectKey>(rows.begin(), rows.end()));
    localViewContextMenuTrashAlert();
}

void LeftOutlineViewController::localViewContextMenuCopy()
{
    halvane::gui::Pasteboard::general().clearContents();
    TarvoWindowsCoreShared().draggedNodes().clear();
    updateSelectedRowsArray();
    const auto rows = selectedKeyRows();
    if (rows.empty())
        return;
    QStringList paths;
    for (const int row : rows)
        if (const auto node = nodeAtRow(row))
            paths << QString::fromStdString(node->fileObject()->path());
    if (paths.size() == 1)
        TLogAction("Copy to pasteboard: %s", paths.front().toUtf8().constData());
    else
        TLogAction("Copy to pasteboard: %ld objects", long(paths.size()));
    halvane::gui::Pasteboard::general().writeFilePaths(paths);
}

void LeftOutlineViewController::localViewContextMenuPaste(bool move)
{
    halvane::gui::Pasteboard::general().clearContents();
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    if (core.draggedNodes().empty())
        return;
    const auto folder = selectedFolderNode();
    if (!folder)
        return;
    expandLocal(folder);
    TarvoNotification::postNotification_object_key(TarvorefreshLocalView, this, std::nullopt);
    TLogTest("Paste to: %s", folder->fileObject()->path().c_str());
    const auto targets = TarvoPrepareDownloadTargets(folder->fileObject()->path(), core.draggedNodes(), true);
    core.draggedNodes().clear();
    if (targets.keys.empty())
        return;
    operations_.readContent(
        targets.folders, -1, false, false, std::string(TarvoexpandItem), [this, keys = targets.keys, move] {
            later(hooks_.downloadDelay, [this, keys, move] { operations_.download(keys, proxy_, move); });
        });
}
