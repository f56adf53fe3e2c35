// Drags from the local pane and drops onto it.
#include "LeftOutlineViewController.h"
#include "TarvoWindowsCore.h"

#include "TarvoCore.h"
#include "TarvoDragAndDropController.h"
#include "TarvoLog.h"

#include <QDrag>
#include <QMimeData>

TarvoFileNode::Ptr LeftOutlineViewController::dropTargetAt(const QPoint &pos) const
{
    if (!outline_)
        return leftRoot_;
    const QModelIndex index = outline_->indexAt(pos);
    if (!index.isValid())
        return leftRoot_;
    return nodeAtRow(rowForNode(model_->nodeForIndex(index.siblingAtColumn(0))));
}

Qt::DropAction LeftOutlineViewController::validateDrop(const TarvoFileNode::Ptr &target, const QMimeData *data,
                                                       bool fromOutline) const
{
    if (!target || !target->fileObject() || !data)
        return Qt::IgnoreAction;
    // Files from this pane or from the file manager are refused here: the
    // pane only takes storage objects to download.
    const bool storageDrag = TarvoDragIsLocal(fromOutline, TarvoWindowsCoreShared().draggedNodes(), data);
    return TarvoValidateLocalDrop(target->fileObject()->isFile(), storageDrag);
}

bool LeftOutlineViewController::acceptDrop(const TarvoFileNode::Ptr &target, const QMimeData *data, bool fromOutline,
                                           bool copyHeld)
{
    if (validateDrop(target, data, fromOutline) == Qt::IgnoreAction) {
        TLogAction("Drop refused: %s", target && target->fileObject() ? target->fileObject()->path().c_str() : "");
        return false;
    }
    dragAndDrop_->acceptLocalDrop(target->fileObject()->path(), copyHeld);
    return true;
}

QModelIndexList LeftOutlineViewController::selectedFileRows() const
{
    QModelIndexList out;
    if (!outline_ || !outline_->selectionModel())
        return out;
    std::vector<std::pair<int, QModelIndex>> selected;
    for (const QModelIndex &index : outline_->selectionModel()->selectedRows())
        if (const auto *node = model_->nodeForIndex(index); node && node->fileObject())
            selected.emplace_back(rowForNode(node), index);
    std::sort(selected.begin(), selected.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    for (const auto &entry : selected)
        out << entry.second;
    return out;
}

QDrag *LeftOutlineViewController::makeDragForSelection()
{
    auto data = dragDataForSelection();
    if (!data)
        return nullptr;
    return TarvoMakeRowsDrag(outline_, std::move(data), selectedFileRows());
}

std::unique_ptr<QMimeData> LeftOutlineViewController::dragDataForSelection()
{
    QStringList paths;
    for (const QModelIndex &index : selectedFileRows())
        paths << QString::fromStdString(model_->nodeForIndex(index)->fileObject()->path());
    if (paths.isEmpty())
        return nullptr;
    return dragAndDrop_->mimeDataForFiles(paths);
}

void LeftOutlineViewController::dragEnded() { dragAndDrop_->dragEnded(); }
