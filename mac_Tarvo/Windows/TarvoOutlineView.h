// The outline view of the panes: a tree view over a model of the storage
// tree, which remembers the node of the last single click, calls its
// controller's click handlers, lets names be edited in place only where
// allowed, and reports context-menu choices on the notification bus.
#ifndef TARVO_OUTLINE_VIEW_H
#define TARVO_OUTLINE_VIEW_H

#include "TarvoCoreObject.h"

#include <QTreeView>

#include <functional>
#include <optional>
#include <vector>

class QAction;
class QMenu;
class TarvoTreeModel;
class TarvoViewController;

// The private drag format of storage objects inside the panes.
constexpr const char *TarvoCustomOutlineViewPboardType = "TarvoCustomOutlineViewPboardType";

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

    // A context-menu item: no action when inactive.
    static QAction *title_tag_active(const QString &title, int tag, bool active, QMenu *menu);
    // Posts "TarvocontextMenu" for the chosen item.
    void menuAction(QAction *item);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    bool isEligible(const TarvoTreeNodePtr &node) const;
    int visibleRowOf(const QModelIndex &index) const;

    TarvoViewController *viewController_ = nullptr;
    TarvoTreeNodePtr clickedNode_;
    ClickHandler singleClick_;
    ClickHandler doubleClick_;
};

#endif
