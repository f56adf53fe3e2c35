// The local pane: the computer's own folders beside the storage. Its top
// row is the folder shown (at first the home folder) with that folder's
// entries below it; folders open in place. Renaming, new folders, the
// system trash, delete, copy for an upload and paste of stored objects (a
// download) run from its context menu.
#ifndef LEFT_OUTLINE_VIEW_CONTROLLER_H
#define LEFT_OUTLINE_VIEW_CONTROLLER_H

#include "TarvoCommandOperations.h"
#include "TarvoDragAndDropController.h"
#include "TarvoFileObject.h"
#include "TarvoLeftOutlineView.h"
#include "TarvoLocalTreeModel.h"

#include "platform/guikit/alert.h"

#include <QAbstractItemModel>
#include <QObject>
#include <QPointer>
#include <QTreeView>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class QDrag;
class QMimeData;
class QWidget;

class LeftOutlineViewController : public QObject, public TarvoCoreOperationsCallBacks {
    Q_OBJECT
public:
    struct Hooks {
        std::function<QWidget *()> mainWindow;
        // Opens a file with its application.
        std::function<void(const QString &path)> openFile;
        // Runs a critical alert (message, informative text) modally.
        std::function<void(const QString &, const QString &)> criticalAlert;
        // Milliseconds between the read of pasted folders and the download.
        int downloadDelay = 100;
    };

    LeftOutlineViewController(Hooks hooks, TarvoCommandOperations &operations, const std::string &home,
                              QObject *parent = nullptr);
    ~LeftOutlineViewController() override;

    QWidget *view();
    QTreeView *outlineView() const { return outline_; }
    TarvoLocalTreeModel *model() const { return model_.get(); }
    const TarvoFileNode::Ptr &leftRoot() const { return leftRoot_; }
    TarvoSenderPtr sender() const { return proxy_; }

    // ---- rows (row 0 is the top row; the rows of expanded folders follow) ----
    std::vector<TarvoFileNode::Ptr> visibleNodes() const;
    TarvoFileNode::Ptr nodeAtRow(int row) const;
    int rowForNode(const TarvoFileNode *node) const;

    // ---- the shown folder, refreshes ----
    void setLocalRoot(const std::optional<QString> &path, bool hasUserInfo = true);
    void moveLocalRootUp();
    // A click on a row (or outside the rows, -1) tells the files view.
    void doSingleClick(int row);
    void doDoubleClick(int row);
    void refreshView();
    void reloadLocalView();
    void refreshLocalView();
    void expandLocal(const TarvoFileNode::Ptr &node);
    void collapseLocal(const TarvoFileNode::Ptr &node);
    void selectRow(int row);
    // Opens the name of a row for editing (never the top row); the edit ends in textDidEndRenameEditing.
    bool editRow(int row);
    void textDidEndRenameEditing(const QString &name);
    int selectedRow() const { return selectedRow_; }

    // ---- TarvoCoreOperationsCallBacks ----
    void selectNode(const TarvoTreeNodePtr &) override {}
    void editNodeName(const TarvoTreeNodePtr &) override {}
    void deleteSelectedItems() override;
    void expandNode(const TarvoTreeNodePtr &) override {}

    // ---- context menu and commands ----
    // The menu for the rows in the core's selected keys (row numbers).
    QMenu *rightClickMenu();
    void localViewContextMenu(const QString &title);
    void localViewContextMenuRename();
    void localViewContextMenuNewFolder();
    void localViewContextMenuTrashAlert();
    void trashAlertDidEnd(int answer);
    void localViewContextMenuTrash(bool toTrash);
    void localViewContextMenuCopy();
    void localViewContextMenuPaste(bool move);
    void updateSelectedRowsArray();
    // Rows selected in the outline, in order.
    std::vector<int> selectedRows() const;
    halvane::gui::Alert *lastAlert() const { return alert_.get(); }

    // ---- drag and drop ----
    // The folder a drop at a point of the outline's viewport goes to: the
    // row under the point, or the top row where there is none.
    TarvoFileNode::Ptr dropTargetAt(const QPoint &pos) const;
    // Only storage objects dragged from the storage pane or the folder
    // tree, and only onto a folder (the top row included): a download.
    Qt::DropAction validateDrop(const TarvoFileNode::Ptr &target, const QMimeData *data, bool fromOutline) const;
    // Starts the download of an acceptable drop; false when it is refused.
    bool acceptDrop(const TarvoFileNode::Ptr &target, const QMimeData *data, bool fromOutline, bool copyHeld);
    // What a drag of the selected rows carries (none without a selection).
    std::unique_ptr<QMimeData> dragDataForSelection();
    // The drag of the selected rows, with their files and an image of the
    // rows (none: no drag); the caller runs it.
    QDrag *makeDragForSelection();
    void dragEnded();
    TarvoDragAndDropController &dragAndDrop() { return *dragAndDrop_; }

private:
    std::vector<int> selectedKeyRows() const;
    // The folder of the first selected row: the row itself, or its parent for a file.
    TarvoFileNode::Ptr selectedFolderNode() const;
    // The selected rows that hold a file, in the order the pane shows them.
    QModelIndexList selectedFileRows() const;
    void fillVisible(const TarvoFileNode::Ptr &node, std::vector<TarvoFileNode::Ptr> &out) const;
    void applyExpansion();
    void later(int ms, std::function<void()> fn);
    void critical(const QString &message);

    Hooks hooks_;
    TarvoCommandOperations &operations_;
    TarvoFileNode::Ptr leftRoot_;
    std::unique_ptr<TarvoLocalTreeModel> model_;
    // Owned by the pane it is shown in, else by this controller.
    QPointer<QTreeView> outline_;
    std::shared_ptr<TarvoCallbackProxy> proxy_;
    std::unique_ptr<TarvoDragAndDropController> dragAndDrop_;
    std::shared_ptr<halvane::gui::Alert> alert_;
    int selectedRow_ = -1;
    int editingRow_ = -1;
    bool isReloading_ = false;
};

#endif
