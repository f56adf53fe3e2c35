/*
 * Decides and paints what the status cell of a storage node shows. TarvoCellInput::forNode gathers
 * the object's state, the node's trash location, settings and disk checks into a plain value.
 * TarvoCellStateFor maps that value to a TarvoCellState, and makeForObject chains the two. The
 * delegate asks stateForIndex on every paint, click and tool-tip event. It draws the item
 * background, then one thing: a progress bar, a spinning arc, an icon, or a button bevel. A click
 * on a cell with a button title emits buttonClicked with the key and that title.
 */
#include "ProgressIndicatorCellView.h"
#include "TarvoWindowsCore.h"

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoStatusButtonTitles.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <cstdio>

namespace {

// Replaces only the first "%@", with the path or with nothing when there is none, e.g. "Copied to
// %@" with "/a/b" → "Copied to /a/b".
std::string withPath(const char *format, const std::optional<std::string> &path)
{
    std::string out = format;
    const auto at = out.find("%@");
    if (at != std::string::npos)
        out.replace(at, 2, path.value_or(""));
    return out;
}

}  // namespace

// Returns nullopt for a null node or a node without an object. fileExists is read from the disk,
// and metaDataURLString is set only when checkMetaDataURL succeeds.
std::optional<TarvoCellInput> TarvoCellInput::forNode(const TarvoTreeNodePtr &node)
{
    if (!node)
        return std::nullopt;
    auto object = node->coreObject();
    if (!object)
        return std::nullopt;
    TarvoCellInput in;
    in.key = object->key();
    in.connectionStatus = object->connectionStatus;
    in.connectionProgress = object->connectionProgress;
    in.lastOperation = object->lastOperation;
    in.isFolder = object->isFolder();
    in.isVault = object->isVault();
    in.inTrash = node->isLocatedInTrash();
    in.sourcePath = object->sourcePath;
    in.fileURLPath = object->fileURLPath();
    in.fileExists = object->checkFileURL();
    if (object->checkMetaDataURL())
        in.metaDataURLString = object->metaDataURLString();
    in.showUploadDownloadIcons = TarvoWindowsCoreShared().showUploadDownloadIcons();
    // Expert view is on for any nonzero value of the "expertView" setting.
    in.expertView = TarvoConfig::sharedInstance().intForKey("expertView") != 0;
    return in;
}

// The checks run in priority order. An operation in process wins, then a trashed object with a
// source path, then the connection status.
TarvoCellState TarvoCellStateFor(const TarvoCellInput &in)
{
    TarvoCellState cell;
    cell.tag = in.key;
    const bool inProcess = in.connectionStatus == TarvoStatusInProcess;
    if (inProcess) {
        const bool transfer = in.lastOperation == TarvoOperationUpload || in.lastOperation == TarvoOperationDownload ||
            in.lastOperation == TarvoOperationCopy;
        // The bar is used only for upload, download or copy with progress above 1.0. A download at
        // 0.5 spins and one at 37 shows a bar at 37; any read always spins.
        if (in.connectionProgress > 1.0 && transfer) {
            cell.indicator = TarvoCellState::Indicator::Bar;
            cell.progress = in.connectionProgress;
        } else {
            cell.indicator = TarvoCellState::Indicator::Spinning;
        }
        cell.buttonTitle = TarvoStatusButtonTitle::kCancel;
        cell.toolTip = "Click on to quit retrieving information from server";
        return cell;
    }
    // A trashed object with a known source path gets Put Back whatever its status; without a
    // source path it falls through to the status.
    if (in.inTrash && in.sourcePath) {
        cell.image = "undoIcon";
        cell.imageShown = true;
        cell.toolTip = withPath("Click on this arrow to restore\n%@", in.sourcePath);
        cell.buttonTitle = TarvoStatusButtonTitle::kPutBack;
        return cell;
    }
    switch (in.connectionStatus) {
    case TarvoStatusDone:
        // A finished folder sets imageShown but no image or button, so the delegate draws only the
        // background; the tool tip remains.
        if (in.isFolder) {
            cell.imageShown = true;
            cell.toolTip = "Folder content successfully retrieved from server";
        } else if (in.showUploadDownloadIcons && in.lastOperation == TarvoOperationUpload) {
            cell.buttonTitle = TarvoStatusButtonTitle::kUploaded;
            if (in.fileURLPath) {
                cell.imageShown = true;
                // The black-and-white icon marks a local file that no longer exists.
                cell.image = in.fileExists ? "uploadIcon" : "uploadIconBW";
                // If the source file still exists the upload was a copy; otherwise the tool tip
                // calls it a move.
                cell.toolTip = withPath(in.fileExists ? "Copied from %@" : "Moved from %@", in.fileURLPath);
            } else {
                cell.toolTip = "File uploaded";
            }
        } else if (in.showUploadDownloadIcons && in.lastOperation == TarvoOperationDownload) {
            cell.buttonTitle = TarvoStatusButtonTitle::kDownloaded;
            if (in.fileURLPath) {
                cell.buttonTransparent = true;
                cell.imageShown = true;
                cell.image = in.fileExists ? "downloadIcon" : "downloadIconBW";
                cell.toolTip = withPath("Copied to %@", in.fileURLPath);
            } else {
                cell.toolTip = "File downloaded";
            }
        } else if (in.metaDataURLString) {
            cell.imageShown = true;
            cell.image = "localComputerIcon";
            cell.buttonTitle = TarvoStatusButtonTitle::kFinder;
            cell.toolTip = *in.metaDataURLString;
        } else {
            cell.imageShown = true;
        }
        return cell;
    case TarvoStatusFailed:
        // Outside expert view a failed object shows nothing; the cell carries only its key.
        if (!in.expertView)
            return cell;
        cell.imageShown = true;
        cell.image = "fileWarningIcon";
        cell.buttonTitle = TarvoStatusButtonTitle::kResume;
        if (in.isFolder)
            cell.toolTip = "Cancelled retrieving folder content from server";
        else if (in.lastOperation == TarvoOperationUpload)
            cell.toolTip = "Cancelled upload file to server";
        else if (in.lastOperation == TarvoOperationDownload)
            cell.toolTip = "Cancelled download file from server";
        else
            cell.toolTip = "Last operation was unfinished";
        return cell;
    default:
        // Every other status, for instance an object not read yet, shows a tool tip by kind; only
        // a vault gets an image.
        cell.imageShown = true;
        if (in.isVault) {
            cell.image = "questionIcon";
            cell.toolTip = "Vault content did not retrieved from server";
        } else if (in.isFolder) {
            cell.toolTip = "Folder content did not retrieved from server";
        } else {
            cell.toolTip = "File information did not retrieved from server";
        }
        return cell;
    }
}

std::optional<TarvoCellState> makeForObject(const TarvoTreeNodePtr &node)
{
    auto in = TarvoCellInput::forNode(node);
    if (!in)
        return std::nullopt;
    return TarvoCellStateFor(*in);
}

ProgressIndicatorCellDelegate::ProgressIndicatorCellDelegate(StateFn stateForIndex, IconFn iconForName, QObject *parent)
    : QStyledItemDelegate(parent), stateForIndex_(std::move(stateForIndex)), iconForName_(std::move(iconForName))
{}

// The base item is drawn with its text and icon removed, so only the background and selection show
// under the indicator.
void ProgressIndicatorCellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                          const QModelIndex &index) const
{
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    base.text.clear();
    base.icon = QIcon();
    QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);

    const auto state = stateForIndex_ ? stateForIndex_(index) : std::nullopt;
    if (!state)
        return;
    // A centred square 4 pixels smaller than the cell's short side, e.g. a 23×18 cell gives 14×14.
    const int side = std::min(option.rect.width(), option.rect.height()) - 4;
    const QRect box(option.rect.center().x() - side / 2, option.rect.center().y() - side / 2, side, side);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (state->indicator == TarvoCellState::Indicator::Bar) {
        QStyleOptionProgressBar bar;
        // Insets top and bottom by half the height minus 3, leaving a bar about 6 pixels tall,
        // e.g. height 18 → 6 off each side.
        bar.rect = option.rect.adjusted(1, option.rect.height() / 2 - 3, -1, -(option.rect.height() / 2 - 3));
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = static_cast<int>(std::clamp(state->progress, 0.0, 100.0));
        bar.state = QStyle::State_Enabled;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    } else if (state->indicator == TarvoCellState::Indicator::Spinning) {
        // A turning arc; the views repaint rows on every progress refresh.
        const int turn = static_cast<int>((QDateTime::currentMSecsSinceEpoch() / 80) % 12);
        painter->setPen(QPen(option.palette.color(QPalette::Highlight), 2));
        // Qt arc angles are in 1/16 degree: twelve 30° steps, one every 80 ms, drawing a 270° arc.
        painter->drawArc(box.adjusted(2, 2, -2, -2), -turn * 30 * 16, 270 * 16);
    } else if (state->imageShown && !state->image.empty() && iconForName_) {
        iconForName_(state->image).paint(painter, box);
    } else if (!state->buttonTitle.empty() && !state->buttonTransparent) {
        QStyleOptionButton button;
        button.rect = box;
        button.state = QStyle::State_Enabled | QStyle::State_Raised;
        style->drawControl(QStyle::CE_PushButtonBevel, &button, painter, option.widget);
    }
    painter->restore();
}

QSize ProgressIndicatorCellDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // Only the width is fixed, to kColumnWidth; the height stays the style's.
    size.setWidth(kColumnWidth);
    return size;
}

bool ProgressIndicatorCellDelegate::editorEvent(QEvent *event, QAbstractItemModel *model,
                                                const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Only a left-button release inside the cell counts, and the state is read fresh for the
        // click.
        if (mouse->button() == Qt::LeftButton && option.rect.contains(mouse->pos()) && stateForIndex_) {
            const auto state = stateForIndex_(index);
            // A button without a title offers no command.
            if (state && state->buttonEnabled && !state->buttonTitle.empty()) {
                // Sends the title along so the receiver can tell Cancel, Resume, Put Back and the
                // others apart. The click is consumed even when an icon is painted instead of a
                // bevel.
                emit buttonClicked(state->tag, QString::fromStdString(state->buttonTitle));
                return true;
            }
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool ProgressIndicatorCellDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view,
                                              const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (event->type() == QEvent::ToolTip && stateForIndex_) {
        const auto state = stateForIndex_(index);
        // A state with an empty tool tip falls back to the base delegate's tool tip.
        if (state && !state->toolTip.empty()) {
            QToolTip::showText(event->globalPos(), QString::fromStdString(state->toolTip), view);
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}
