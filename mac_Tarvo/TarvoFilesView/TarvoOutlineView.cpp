/*
 * Implements a tree view over a TarvoTreeModel that counts "visible rows" by walking indexBelow
 * from the top row, remembers the last single-clicked node and forwards clicks to the handlers
 * given by initWithViewController. A slow second click on the only selected row becomes an
 * in-place rename: selectionChanged stamps when that row became selected, mousePressEvent arms
 * renameIndex_, mouseMoveEvent disarms it once the press turns into a drag, and mouseReleaseEvent
 * starts a single-shot timer whose handler opens the editor unless another press or a double click
 * stops it first. Drag and drop goes through the DragHooks callbacks: dropTargetAt picks the
 * target, validateDropAt answers drag moves, performDropAt carries out drops, and every drop is
 * reported to its source as a copy. Context-menu choices are posted as notifications carrying the
 * menu's object keys.
 */
#include "TarvoOutlineView.h"

#include "TarvoDragAndDropController.h"
#include "TarvoNotification.h"
#include "TarvoTreeModel.h"
#include "TarvoViewController.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>

TarvoOutlineView::TarvoOutlineView(QWidget *parent) : QTreeView(parent)
{
    // The model is parented to the view. treeModel() casts model() back with qobject_cast, so any
    // model of another type makes it return null, and most methods below dereference that result
    // without checking.
    setModel(new TarvoTreeModel(this));
    setUniformRowHeights(true);
    // A click on a selected row does not edit by itself: the rename comes on
    // a slow second click (below), on the Rename command or on the edit key.
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    renameTimer_ = new QTimer(this);
    renameTimer_->setSingleShot(true);
    // The handler clears renameIndex_ before doing anything else, so a later release cannot reuse
    // a stale target. It then checks the row again, because the model or the selection may have
    // changed while the timer ran.
    connect(renameTimer_, &QTimer::timeout, this, [this] {
        const QModelIndex index = renameIndex_;
        renameIndex_ = QPersistentModelIndex();
        const QModelIndex name = index.siblingAtColumn(0);
        // A persistent index turns invalid when its row is removed, so a deleted row never opens
        // an editor.
        if (index.isValid() && selectionModel()->isRowSelected(index.row(), index.parent()) &&
            (model()->flags(name) & Qt::ItemIsEditable))
            edit(name);
    });
}

// Pending only while the timer runs: from the release until the double-click interval ends or
// another press stops it.
bool TarvoOutlineView::renamePending() const { return renameTimer_->isActive(); }

TarvoTreeModel *TarvoOutlineView::treeModel() const { return qobject_cast<TarvoTreeModel *>(model()); }

void TarvoOutlineView::initWithViewController(TarvoViewController *controller, ClickHandler singleClick,
                                              ClickHandler doubleClick)
{
    // A null controller returns before the handlers are stored, so the view then keeps no click
    // handlers and no drag-and-drop settings.
    if (!controller)
        return;
    // Rows and columns keep a small gap between them.
    setStyleSheet(QStringLiteral("QTreeView::item { padding: 1px 3px; }"));
    viewController_ = controller;
    singleClick_ = std::move(singleClick);
    doubleClick_ = std::move(doubleClick);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
}

// Counts from the model's first row down through indexBelow, which only visits rows that are
// shown. For example, with the root at row 0 and an expanded folder at row 1, that folder's first
// child is row 2, while a child of a collapsed folder gives -1. The cost grows with the number of
// shown rows.
int TarvoOutlineView::visibleRowOf(const QModelIndex &index) const
{
    if (!index.isValid())
        return -1;
    // indexBelow walks column-0 indexes, so the target is moved to column 0 to make the comparison
    // match.
    const QModelIndex target = index.sibling(index.row(), 0);
    int row = 0;
    for (QModelIndex at = model()->index(0, 0); at.isValid(); at = indexBelow(at), ++row)
        if (at == target)
            return row;
    return -1;
}

int TarvoOutlineView::rowForNode(const TarvoTreeNodePtr &node) const
{
    const auto *m = treeModel();
    return node && m ? visibleRowOf(m->indexForNode(node)) : -1;
}

TarvoTreeNodePtr TarvoOutlineView::nodeAtRow(int row) const
{
    if (row < 0)
        return nullptr;
    // Steps down row times from the top row, so row 0 is the top row.
    QModelIndex at = model()->index(0, 0);
    for (int r = 0; at.isValid() && r < row; ++r)
        at = indexBelow(at);
    return treeModel()->nodeForIndex(at);
}

void TarvoOutlineView::doTarvoSingleClick(int clickedRow)
{
    // Only the most recently clicked node may stay editable: when the click moves to another node,
    // the previous node's editable flag is cleared. A click below the rows (row -1) clears
    // clickedNode_ as well.
    const TarvoTreeNodePtr previous = clickedNode_;
    clickedNode_ = clickedRow >= 0 ? nodeAtRow(clickedRow) : nullptr;
    if (previous && previous != clickedNode_)
        cellForNode_setEditable(previous, false);
    // The handler runs after clickedNode_ is updated, so it can read the new node through
    // clickedNode().
    if (singleClick_)
        singleClick_(this);
}

void TarvoOutlineView::doTarvoDoubleClick(int)
{
    if (doubleClick_)
        doubleClick_(this);
}

void TarvoOutlineView::mousePressEvent(QMouseEvent *event)
{
    // Any press ends a rename that was waiting for the double-click time.
    renameTimer_->stop();
    renameIndex_ = QPersistentModelIndex();
    const QModelIndex pressed = indexAt(event->pos());
    // The rename checks run before the base handler, because that handler may change the
    // selection, and selectionChanged would then reset selectedRow_ and selectedSince_.
    const QModelIndex row = pressed.isValid() ? pressed.siblingAtColumn(0) : QModelIndex();
    // A second click counts as a rename only on the one selected row, with
    // no modifier, and once the row has been selected longer than a double
    // click takes (a quicker one is the double click's first half).
    const auto selected = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // For example, with a 500 ms double-click interval and a row selected at time 0, a press at
    // 300 ms is not armed, but a press at 800 ms arms the rename.
    if (event->button() == Qt::LeftButton && event->modifiers() == Qt::NoModifier && row.isValid() &&
        selected.size() == 1 && selected.front() == row && QPersistentModelIndex(row) == selectedRow_ &&
        now - selectedSince_ >= QApplication::doubleClickInterval()) {
        renameIndex_ = row;
        renamePressPos_ = event->pos();
    }
    QTreeView::mousePressEvent(event);
    if (event->button() == Qt::LeftButton)
        doTarvoSingleClick(visibleRowOf(indexAt(event->pos())));
}

void TarvoOutlineView::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    // When the one selected row became so: a second click counts as slow
    // only measured from there.
    const auto rows = selectionModel()->selectedRows();
    // Selecting the same single row again keeps the old timestamp; otherwise the click on it would
    // restart the clock and never count as slow.
    if (rows.size() == 1 && QPersistentModelIndex(rows.front()) == selectedRow_)
        return;
    // A selection of zero rows or of several rows leaves no tracked row, so no later press can arm
    // a rename.
    selectedRow_ = rows.size() == 1 ? QPersistentModelIndex(rows.front()) : QPersistentModelIndex();
    selectedSince_ = QDateTime::currentMSecsSinceEpoch();
}

// For example, with a start-drag distance of 10, a move of (6, 5) from the press has a Manhattan
// length of 11 and disarms the rename.
void TarvoOutlineView::mouseMoveEvent(QMouseEvent *event)
{
    // A press that becomes a drag is no rename.
    if (renameIndex_.isValid() &&
        (event->pos() - renamePressPos_).manhattanLength() >= QApplication::startDragDistance())
        renameIndex_ = QPersistentModelIndex();
    QTreeView::mouseMoveEvent(event);
}

void TarvoOutlineView::mouseReleaseEvent(QMouseEvent *event)
{
    // The timer starts only when the release lands on the same row that was pressed. start()
    // restarts a timer that is already running.
    QTreeView::mouseReleaseEvent(event);
    // The editor opens after the double-click time, unless a double click
    // (or any other press) comes first.
    if (event->button() == Qt::LeftButton && renameIndex_.isValid() &&
        indexAt(event->pos()).siblingAtColumn(0) == QModelIndex(renameIndex_))
        renameTimer_->start(QApplication::doubleClickInterval());
    else
        renameIndex_ = QPersistentModelIndex();
}

void TarvoOutlineView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Stopping here keeps a double click from also opening the editor once the interval runs out.
    renameTimer_->stop();
    renameIndex_ = QPersistentModelIndex();
    QTreeView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        doTarvoDoubleClick(visibleRowOf(indexAt(event->pos())));
}

bool TarvoOutlineView::cellForNode_setEditable(const TarvoTreeNodePtr &node, bool editable)
{
    if (!node)
        return false;
    // A vault or the root is always forced to non-editable, so this call can clear their flag but
    // never set it. It still returns true, because the flag was written.
    if (node->isVault() || node->isRoot())
        editable = false;
    // A node that is not shown (for example, under a collapsed folder) is left untouched and gives
    // false.
    if (rowForNode(node) < 0)
        return false;
    treeModel()->setEditableNode(node.get(), editable);
    return true;
}

bool TarvoOutlineView::clickedNodeSetEditable(bool editable)
{
    return clickedNode_ ? cellForNode_setEditable(clickedNode_, editable) : false;
}

bool TarvoOutlineView::startEditNodeName(const TarvoTreeNodePtr &node)
{
    if (!node || node->isRoot() || node->isVault())
        return false;
    // A result of <= 0 refuses both hidden nodes and the top row (row 0).
    if (rowForNode(node) <= 0)
        return false;
    const QModelIndex index = treeModel()->indexForNode(node);
    // The node's row becomes the only selected row and the current index. It is marked editable
    // before edit(), because edit() opens an editor only for items whose flags include
    // Qt::ItemIsEditable.
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    setCurrentIndex(index);
    treeModel()->setEditableNode(node.get(), true);
    edit(index);
    return true;
}

bool TarvoOutlineView::isEligible(const TarvoTreeNodePtr &node) const
{
    if (!node)
        return false;
    if (!node->coreObject())
        return false;
    // Rows whose node has no core object, is still in process, or is the root are left out of the
    // selected rows, the drag data and the drag image.
    return !node->isInProcess() && !node->isRoot();
}

std::optional<std::vector<int>> TarvoOutlineView::selectedRowsArray() const
{
    const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows(0) : QModelIndexList{};
    // std::nullopt means nothing is selected. A selection with no eligible rows gives an empty
    // vector instead.
    if (rows.isEmpty())
        return std::nullopt;
    std::vector<int> out;
    for (const QModelIndex &index : rows)
        if (isEligible(treeModel()->nodeForIndex(index)))
            out.push_back(visibleRowOf(index));
    // Sorted so callers get ascending rows whatever order the selection model reports them in.
    std::sort(out.begin(), out.end());
    return out;
}

QAction *TarvoOutlineView::title_tag_active(const QString &title, int tag, bool active, QMenu *menu)
{
    // The action is parented to the menu. With a null menu it has no parent, and the caller owns
    // it.
    auto *item = new QAction(title, menu);
    item->setData(tag);
    item->setEnabled(active);
    if (menu)
        menu->addAction(item);
    return item;
}

void TarvoOutlineView::menuAction(QAction *item, const std::vector<TarvoObjectKey> &keys)
{
    if (!item || !viewController_)
        return;
    halvane::notify::UserInfo info;
    // The tag that title_tag_active stored as the action's data is posted as "key".
    info["key"] = int64_t(item->data().toLongLong());
    info["title"] = item->text().toStdString();
    info["controller"] = static_cast<const void *>(viewController_);
    info[TarvoContextMenuKeysInfo] = keys;
    halvane::notify::Center::defaultCenter().post(TarvocontextMenu, this, std::move(info));
}

std::pair<TarvoTreeNodePtr, int> TarvoOutlineView::dropTargetAt(const QPoint &pos) const
{
    const QModelIndex index = indexAt(pos);
    if (index.isValid())
        return {treeModel()->nodeForIndex(index.siblingAtColumn(0)), -1};
    const auto root = treeModel()->root();
    return {nullptr, root ? treeModel()->listedChildCount(root.get()) : 0};
}

Qt::DropAction TarvoOutlineView::validateDropAt(const QPoint &pos, const QMimeData *data, bool fromOutline) const
{
    if (!dragHooks_.validateDrop || !data)
        return Qt::IgnoreAction;
    const auto [item, childIndex] = dropTargetAt(pos);
    return dragHooks_.validateDrop(item, childIndex, data, fromOutline);
}

bool TarvoOutlineView::performDropAt(const QPoint &pos, const QMimeData *data, bool fromOutline, bool copyHeld)
{
    // The drop is validated again, so it is refused in exactly the cases where the drag-over
    // answer would refuse it.
    if (validateDropAt(pos, data, fromOutline) == Qt::IgnoreAction || !dragHooks_.acceptDrop)
        return false;
    const auto [item, childIndex] = dropTargetAt(pos);
    dragHooks_.acceptDrop(item, childIndex, data, fromOutline, copyHeld);
    // The transfer reads the folder dropped on and opens it: a folder row
    // that was closed shows what goes into it. The folder's read only
    // announces new content, so a folder known already is opened here.
    if (item && childIndex == -1 && item->isFolder()) {
        const QModelIndex index = treeModel()->indexForNode(item);
        if (index.isValid() && !isExpanded(index))
            expand(index);
    }
    return true;
}

std::unique_ptr<QMimeData> TarvoOutlineView::dragDataForSelection()
{
    // Without a data hook or a selection there is no drag. The same happens when no selected node
    // is eligible.
    if (!dragHooks_.mimeDataForNodes || !selectionModel())
        return nullptr;
    std::vector<TarvoTreeNodePtr> nodes;
    for (const QModelIndex &index : selectionModel()->selectedRows(0))
        if (auto node = treeModel()->nodeForIndex(index); isEligible(node))
            nodes.push_back(std::move(node));
    if (nodes.empty())
        return nullptr;
    return dragHooks_.mimeDataForNodes(nodes);
}

QDrag *TarvoOutlineView::makeDragForSelection()
{
    auto data = dragDataForSelection();
    if (!data)
        return nullptr;
    QModelIndexList indexes = selectionModel()->selectedRows(0);
    // Sorting by shown row gives the drag image in top-to-bottom order. Each comparison walks the
    // shown rows twice.
    std::sort(indexes.begin(), indexes.end(),
              [this](const QModelIndex &x, const QModelIndex &y) { return visibleRowOf(x) < visibleRowOf(y); });
    QModelIndexList rows;
    for (const QModelIndex &index : indexes)
        if (isEligible(treeModel()->nodeForIndex(index)))
            rows << index;
    return TarvoMakeRowsDrag(this, std::move(data), rows);
}

void TarvoOutlineView::startDrag(Qt::DropActions)
{
    QDrag *drag = makeDragForSelection();
    if (!drag)
        return;
    // Whatever the target answers, the dragged objects stay where they are:
    // a move is carried out by the target's own transfer.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
    // dragEnded runs after exec returns, whatever the drop's outcome.
    if (dragHooks_.dragEnded)
        dragHooks_.dragEnded();
}

void TarvoOutlineView::dragEnterEvent(QDragEnterEvent *event)
{
    // Every drag is looked at: the answer may change from row to row.
    event->accept();
}

void TarvoOutlineView::dragMoveEvent(QDragMoveEvent *event)
{
    // fromOutline is true for a drag from any outline view, this one included.
    const bool fromOutline = qobject_cast<TarvoOutlineView *>(event->source()) != nullptr;
    if (validateDropAt(event->pos(), event->mimeData(), fromOutline) == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    // Copy is chosen whenever the source allows it; otherwise the proposed action is used.
    event->setDropAction(event->possibleActions() & Qt::CopyAction ? Qt::CopyAction : event->proposedAction());
    event->accept();
}

void TarvoOutlineView::dropEvent(QDropEvent *event)
{
    const bool fromOutline = qobject_cast<TarvoOutlineView *>(event->source()) != nullptr;
    const bool copyHeld = event->keyboardModifiers() & Qt::ControlModifier;
    if (!performDropAt(event->pos(), event->mimeData(), fromOutline, copyHeld)) {
        event->ignore();
        return;
    }
    // The source is told of a copy, so that no source removes its files.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}
