// The outline view of the panes: a tree view over a model of the storage
// tree, which remembers the node of the last single click, calls its
// controller's click handlers, lets names be edited in place only where
// allowed, and reports context-menu choices on the notification bus.
#ifndef TARVO_OUTLINE_VIEW_H
#define TARVO_OUTLINE_VIEW_H

#include "TarvoCoreObject.h"
// The private drag format of storage objects inside the panes
// (TarvoCustomOutlineViewPboardType) comes with the pasteboard.
#include "TarvoPasteboard.h"

#include <QPersistentModelIndex>
#include <QTreeView>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QAction;
class QDrag;
class QMimeData;
class QMenu;
class QTimer;
class TarvoTreeModel;
class TarvoViewController;

class TarvoOutlineView : public QTreeView {
    Q_OBJECT
public:
    using ClickHandler = std::function<void(TarvoOutlineView *)>;

    explicit TarvoOutlineView(QWidget *parent = nullptr);

    // Configures the view for its controller; a missing controller leaves it
    // as it is. A missing handler only tracks the clicks.
    void initWithViewController(TarvoViewController *controller, ClickHandler singleClick, ClickHandler doubleClick);
    TarvoViewController *viewController() const { return viewController_; }
    TarvoTreeModel *treeModel() const;

    // The row of a node counted over the shown rows (the pane root is row
    // 0); -1 when the node is not shown.
    int rowForNode(const TarvoTreeNodePtr &node) const;
    TarvoTreeNodePtr nodeAtRow(int row) const;

    TarvoTreeNodePtr clickedNode() const { return clickedNode_; }
    // The click handlers (the view's mouse events come here).
    void doTarvoSingleClick(int clickedRow);
    void doTarvoDoubleClick(int clickedRow);

    bool cellForNode_setEditable(const TarvoTreeNodePtr &node, bool editable);
    bool clickedNodeSetEditable(bool editable);
    bool startEditNodeName(const TarvoTreeNodePtr &node);
    // Selected eligible rows in ascending order; none without a selection.
    std::optional<std::vector<int>> selectedRowsArray() const;

    // Drag and drop of the pane: what a drag of the selected rows carries,
    // and the answer to and the acceptance of a drop. The item is the row
    // dropped on (none: the pane's top row), the child index -1 for a drop
    // onto the row, else the position between its children.
    struct DragHooks {
        std::function<std::unique_ptr<QMimeData>(const std::vector<TarvoTreeNodePtr> &)> mimeDataForNodes;
        std::function<Qt::DropAction(const TarvoTreeNodePtr &item, int childIndex, const QMimeData *data,
                                     bool fromOutline)>
            validateDrop;
        std::function<void(const TarvoTreeNodePtr &item, int childIndex, const QMimeData *data, bool fromOutline,
                           bool copyHeld)>
            acceptDrop;
        std::function<void()> dragEnded;
    };
    void setDragHooks(DragHooks hooks) { dragHooks_ = std::move(hooks); }
    // Where a drop at a point of the viewport goes: onto the row under it,
    // or below the rows into the pane root's content.
    std::pair<TarvoTreeNodePtr, int> dropTargetAt(const QPoint &pos) const;
    // The answer for a drop at a point (what the drag-over events use).
    Qt::DropAction validateDropAt(const QPoint &pos, const QMimeData *data, bool fromOutline) const;
    // A drop at a point; false when it is refused.
    bool performDropAt(const QPoint &pos, const QMimeData *data, bool fromOutline, bool copyHeld);
    // The data a drag of the selected rows would carry (none: no drag).
    std::unique_ptr<QMimeData> dragDataForSelection();
    // The drag of the selected rows, with their data and an image of them
    // (none: no drag); the caller runs it.
    QDrag *makeDragForSelection();

    // A context-menu item: no action when inactive.
    static QAction *title_tag_active(const QString &title, int tag, bool active, QMenu *menu);
    // Posts "TarvocontextMenu" for the chosen item, with the object keys
    // the menu was opened for.
    void menuAction(QAction *item, const std::vector<TarvoObjectKey> &keys);

    // The in-place rename a slow second click on the one selected row asks
    // for: pending from the release until the double-click interval has
    // passed without another click.
    bool renamePending() const;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void startDrag(Qt::DropActions supported) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    bool isEligible(const TarvoTreeNodePtr &node) const;
    int visibleRowOf(const QModelIndex &index) const;

    TarvoViewController *viewController_ = nullptr;
    TarvoTreeNodePtr clickedNode_;
    ClickHandler singleClick_;
    ClickHandler doubleClick_;
    DragHooks dragHooks_;
    // Slow second click: the row pressed while it was already the only
    // selected one (invalid: none), where the press was, and the timer that
    // opens the editor after the release.
    QPersistentModelIndex renameIndex_;
    QPoint renamePressPos_;
    QTimer *renameTimer_ = nullptr;
    qint64 selectedSince_ = 0;
    QPersistentModelIndex selectedRow_;
};

#endif
