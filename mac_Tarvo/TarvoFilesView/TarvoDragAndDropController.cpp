/*
 * Builds what a drag of pane rows carries and shows, decides which drops each pane accepts, and
 * turns an accepted drop into a transfer through the pane's operations. A storage drag writes its
 * keys to the shared dragged-node list when its data is built. The accept methods read that list
 * back, so the drag's data must be built here before its drop is accepted. mimeDataForFiles, a
 * drag of only local nodes and dragEnded clear the list. Transfers do not start at once: they run
 * later on timers owned by the controller, and uploads and downloads first wait for a folder read.
 */
#include "TarvoDragAndDropController.h"
#include "TarvoWindowsCore.h"

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoPasteboard.h"

#include "platform/guikit/pasteboard.h"

#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QPalette>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cctype>

namespace {

// Lengths are compared first, so std::equal never reads past the end of the other string;
// characters go through std::tolower as unsigned char, so "Move" and "MOVE" both match "move" but
// "moves" does not.
bool equalsIgnoringCase(const std::string &a, const char *b)
{
    const std::string other = b;
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The list belongs to the shared windows core, so every controller and pane sees the same dragged
// keys; the reference lets callers assign or clear it in place.
std::vector<TarvoObjectKey> &draggedNodes() { return TarvoWindowsCoreShared().draggedNodes(); }

}  // namespace

// The size is worked out before painting. Example with 9 rows: 6 are shown, a seventh line reads
// "and 3 more", the badge shows "9", and the height is 6 plus 7 line heights.
QPixmap TarvoDragPixmap(const std::vector<TarvoDragRow> &rows, const QFont &font)
{
    if (rows.empty())
        return {};
    const QFontMetrics metrics(font);
    constexpr int iconSize = 16;
    constexpr int gap = 4;
    constexpr int margin = 3;
    constexpr int maxNameWidth = 320;
    // Each line is at least as tall as the 16-pixel icon, plus 2 pixels of spacing.
    const int lineHeight = std::max(iconSize, metrics.height()) + 2;
    const int shown = std::min<int>(int(rows.size()), TarvoDragImageRows);
    const bool more = int(rows.size()) > shown;
    const QString moreText = more ? QStringLiteral("and %1 more").arg(rows.size() - size_t(shown)) : QString();
    const QString badgeText = rows.size() > 1 ? QString::number(rows.size()) : QString();
    // The badge is never narrower than one line is tall, so a single digit sits in a round pill;
    // longer numbers get 4 pixels on each side.
    const int badgeWidth = badgeText.isEmpty() ? 0 : std::max(lineHeight, metrics.horizontalAdvance(badgeText) + 8);

    // The text column is as wide as the widest shown name, capped at 320, or as wide as the "more"
    // line if that is wider.
    int textWidth = more ? metrics.horizontalAdvance(moreText) : 0;
    for (int i = 0; i < shown; ++i)
        textWidth = std::max(textWidth, std::min(maxNameWidth, metrics.horizontalAdvance(rows[size_t(i)].name)));
    const int width = margin + iconSize + gap + textWidth + margin + (badgeWidth ? gap + badgeWidth : 0);
    const int height = margin * 2 + lineHeight * (shown + (more ? 1 : 0));

    QPixmap pixmap(width, height);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette palette = QApplication::palette();
    QColor back = palette.color(QPalette::Base);
    // The base colour at alpha 200 of 255 lets the view below show faintly through the image.
    back.setAlpha(200);
    painter.setPen(Qt::NoPen);
    painter.setBrush(back);
    painter.drawRoundedRect(QRectF(0, 0, width, height), 4, 4);
    painter.setFont(font);
    painter.setPen(palette.color(QPalette::Text));
    for (int i = 0; i < shown; ++i) {
        const auto &row = rows[size_t(i)];
        const int top = margin + i * lineHeight;
        row.icon.paint(&painter, QRect(margin, top + (lineHeight - iconSize) / 2, iconSize, iconSize));
        const QRect textRect(margin + iconSize + gap, top, textWidth, lineHeight);
        // A name wider than the text column is cut in the middle, so its start and its extension
        // both stay visible.
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(row.name, Qt::ElideMiddle, textWidth));
    }
    if (more)
        painter.drawText(QRect(margin + iconSize + gap, margin + shown * lineHeight, textWidth, lineHeight),
                         Qt::AlignVCenter | Qt::AlignLeft, moreText);
    if (!badgeText.isEmpty()) {
        // The badge sits in the top right corner, level with the first row.
        const QRectF badge(width - margin - badgeWidth, margin, badgeWidth, lineHeight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette.color(QPalette::Highlight));
        painter.drawRoundedRect(badge, lineHeight / 2.0, lineHeight / 2.0);
        painter.setPen(palette.color(QPalette::HighlightedText));
        painter.drawText(badge, Qt::AlignCenter, badgeText);
    }
    return pixmap;
}

// Icons and names are read from each index's decoration and display data in the order given. The
// drag takes ownership of the data and is parented to the source widget. The negative hot spot
// places the image below and to the right of the pointer.
QDrag *TarvoMakeRowsDrag(QWidget *source, std::unique_ptr<QMimeData> data, const QModelIndexList &rows)
{
    std::vector<TarvoDragRow> images;
    for (const QModelIndex &index : rows)
        images.push_back({index.data(Qt::DecorationRole).value<QIcon>(), index.data(Qt::DisplayRole).toString()});
    auto *drag = new QDrag(source);
    drag->setMimeData(data.release());
    drag->setPixmap(TarvoDragPixmap(images, source->font()));
    drag->setHotSpot(QPoint(-12, -12));
    return drag;
}

// Example: with the setting "Move", a plain drag moves and Ctrl copies; with any other value,
// empty included, a plain drag copies and Ctrl moves. A download into a local folder ignores the
// setting: it copies unless Ctrl is held. A drag to the file manager always copies.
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
    // Reached only for a value outside the enumeration.
    return false;
}

QString TarvoStorageDragType() { return halvane::gui::privatePasteboardType(TarvoCustomOutlineViewPboardType); }

bool TarvoDragIsLocal(bool sourceIsOutline, const std::vector<TarvoObjectKey> &draggedKeys, const QMimeData *data)
{
    // All three must hold. The format alone is not enough, because the key list may already have
    // been cleared by dragEnded or by a drag of files.
    return sourceIsOutline && !draggedKeys.empty() && data && data->hasFormat(TarvoStorageDragType());
}

Qt::DropAction TarvoValidateStorageDrop(const TarvoTreeNodePtr &item, const TarvoTreeNodePtr &paneRoot, int childIndex,
                                        bool storageDrag, const std::vector<TarvoObjectKey> &draggedKeys)
{
    // A drop outside any row means the pane's top row. Files, objects with work in progress and
    // the storage root never take a drop.
    const TarvoTreeNodePtr target = item ? item : paneRoot;
    if (!target || target->isFile() || target->isInProcess() || target->isRoot())
        return Qt::IgnoreAction;
    // Onto the top row itself; between the rows under it is allowed.
    if (childIndex == -1 && target == paneRoot)
        return Qt::IgnoreAction;
    // Files from outside are accepted without looking at the dragged keys.
    if (!storageDrag)
        return Qt::MoveAction;  // files to upload
    Qt::DropAction answer = Qt::IgnoreAction;
    const auto targetPath = target->indexPath();
    // Keys whose node is gone are skipped, and a single drop into a dragged folder refuses the
    // whole drop. Example: dragging A and B, both already in F, onto F gives Ignore; adding C from
    // another folder gives Move.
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
    return storageDrag && !targetIsFile ? Qt::MoveAction : Qt::IgnoreAction;
}

TarvoDragAndDropController::TarvoDragAndDropController(Operations operations, TarvoSenderPtr sender)
    : operations_(std::move(operations)), sender_(std::move(sender)), timers_(std::make_unique<QObject>())
{}

// The getter captures a reference, so these operations must outlive the controller.
TarvoDragAndDropController::TarvoDragAndDropController(TarvoCommandOperations &operations, TarvoSenderPtr sender)
    : TarvoDragAndDropController([&operations]() -> TarvoCommandOperations & { return operations; }, std::move(sender))
{}

TarvoDragAndDropController::~TarvoDragAndDropController() = default;

void TarvoDragAndDropController::later(int ms, std::function<void()> fn)
{
    // Bound to this controller: a transfer still waiting when its pane goes
    // is dropped instead of reaching a controller that no longer exists.
    QTimer::singleShot(ms, timers_.get(), [fn = std::move(fn)] { fn(); });
}

// A node without a core object is skipped. A storage node's key goes to the list even when the
// node has no local copy to offer as a URL.
std::unique_ptr<QMimeData> TarvoDragAndDropController::mimeDataForNodes(const std::vector<TarvoTreeNodePtr> &nodes)
{
    auto data = std::make_unique<QMimeData>();
    std::vector<TarvoObjectKey> keys;
    QList<QUrl> urls;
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
        draggedNodes() = keys;
        // Only the presence of the format counts; the keys travel in the shared list, not in the
        // data.
        data->setData(TarvoStorageDragType(), QByteArray());
    } else {
        // Emptying the list keeps keys from an earlier drag from being taken for these local files
        // at the drop.
        draggedNodes().clear();
    }
    if (!urls.isEmpty())
        data->setUrls(urls);
    return data;
}

// Empty paths are dropped; when none are left, the data carries no URL list at all.
std::unique_ptr<QMimeData> TarvoDragAndDropController::mimeDataForFiles(const QStringList &paths)
{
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
        // The list is copied, so a dragEnded that clears it before the delayed transfer runs does
        // not change what is moved.
        const auto keys = draggedNodes();
        if (keys.empty()) {
            TLogError("performLocalMoveWithDragInfo: Internal error: draggedNodes should be valid");
            return;
        }
        TarvoTreeNodePtr destination = target;
        // A drop between the rows under a shown folder goes to its parent.
        if (shownRootDropsGoToParent && !destination->isVault() && !destination->isRoot() &&
            destination == TarvoWindowsCoreShared().rightRoot() && destination->parentNode())
            destination = destination->parentNode();
        // The setting is read from the operations current at the drop, not at the drag's start.
        const bool move = TarvoDropMoveFlag(TarvoDropKind::StorageToStorage, copyHeld,
                                            operations_().setting("defaulDragAndDropAction"));
        TLogAction(move ? "Move objects into %s" : "Copy objects into %s", destination->path().c_str());
        std::vector<TarvoObjectKey> collected;
        for (const auto key : keys) {
            if (!TarvoTreeNode::objectForKey(key)) {
                TLogError("Internal error: draggedNode %u is not valid", key);
                continue;
            }
            collected.push_back(key);
        }
        if (collected.empty())
            return;
        // The timer's context is timers_, so the copy or move is dropped if the controller is
        // destroyed within the delay.
        later(transferDelay,
              [this, collected, destination, move] { operations_().copyMove(collected, destination, sender_, move); });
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
    // The road of the menu's upload: the folder's content is read first.
    operations_().readFolder(
        target, 0, false, false, std::string(TarvoexpandItem),
        [this, alive = QPointer<QObject>(timers_.get()), target, paths, copyHeld] {
            if (!alive)
                return;
            const bool move =
                TarvoDropMoveFlag(TarvoDropKind::FilesToStorage, copyHeld, operations_().setting("defaulUploadAction"));
            TLogAction(move ? "Move objects into %s" : "Copy objects into %s", target->path().c_str());
            later(transferDelay, [this, paths, target, move] { operations_().upload(paths, target, sender_, move); });
        });
}

void TarvoDragAndDropController::acceptLocalDrop(const std::string &folder, bool copyHeld)
{
    const auto keys = draggedNodes();
    if (keys.empty()) {
        TLogError("performDownloadWithDragInfo: Internal error: draggedNodes should be valid");
        return;
    }
    // Downloads never use the setting, so an empty one is passed.
    const bool move = TarvoDropMoveFlag(TarvoDropKind::StorageToLocal, copyHeld, {});
    TLogAction(move ? "Move objects into %s" : "Copy objects into %s", folder.c_str());
    // The same preparation as the download command: names from the server
    // and links in the chosen folder never lead a file out of it.
    auto targets = TarvoPrepareDownloadTargets(folder, keys, true);
    // When the preparation leaves no key, nothing is read and nothing is downloaded.
    if (targets.keys.empty())
        return;
    std::vector<TarvoObjectKey> collected = std::move(targets.keys);
    const std::vector<TarvoObjectKey> folders = std::move(targets.folders);
    // The returned folders are read first; the download of the prepared keys follows after
    // downloadDelay, with the same check that the controller still exists.
    operations_().readContent(folders, -1, false, false, std::string(TarvoexpandItem),
                              [this, alive = QPointer<QObject>(timers_.get()), collected, move] {
                                  if (!alive)
                                      return;
                                  later(downloadDelay,
                                        [this, collected, move] { operations_().download(collected, sender_, move); });
                              });
}

void TarvoDragAndDropController::dragEnded() { draggedNodes().clear(); }
