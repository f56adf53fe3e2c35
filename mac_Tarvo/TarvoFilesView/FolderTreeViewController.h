// The folder-tree drawer on the right edge of the main window: the storage
// root, its vaults and their folders, without files. Clicks in it drive the
// main files view, folder names can be edited in place (which renames the
// folder), selected folders go to the trash, and it answers the callbacks
// of the operations it started (expand, select, edit a node).
#ifndef TARVO_FOLDER_TREE_VIEW_CONTROLLER_H
#define TARVO_FOLDER_TREE_VIEW_CONTROLLER_H

#include "TarvoCoreOperationInfo.h"
#include "TarvoDragAndDropController.h"
#include "TarvoOutlineView.h"
#include "TarvoViewController.h"

#include "platform/notify.h"

#include <QIcon>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FolderTreeViewController;
class QMenu;

// The outline of the folder tree (and a base of the panes' outlines): a
// reload asked for while one runs does nothing.
class TarvoFolderTreeOutlineView : public TarvoOutlineView {
    Q_OBJECT
public:
    explicit TarvoFolderTreeOutlineView(QWidget *parent = nullptr) : TarvoOutlineView(parent) {}
    void reloadData();
    bool isReloading() const { return isReloading_; }

private:
    std::mutex reloadMutex_;
    bool isReloading_ = false;
};

class FolderTreeViewController : public TarvoFilesController {
    Q_OBJECT
public:
    // What the tree asks of the main files view and the frame; the
    // application gives the real ones, the tests recorders.
    struct Owner {
        // The main files view shows the node (its selection in the tree).
        std::function<void(const TarvoTreeNodePtr &node)> selectLeftItem;
        // The main files view's move to the trash with its question.
        std::function<void(const std::vector<TarvoObjectKey> &keys, FolderTreeViewController *sender,
                           bool deleteButton)>
            moveToTrash;
        // The end of an in-place edit goes through the files view's name
        // checks before it comes back to textDidEndRenameEditing.
        std::function<void(const QString &text, FolderTreeViewController *tree)> textDidEndEditing;
        // The frame after the view was added (window frame, pending action).
        std::function<void()> viewAdded;
        // The storage menu of a right click (none: no menu).
        std::function<QMenu *(TarvoOutlineView *outline, const QPoint &pos)> menuAt;
        std::function<QIcon(const TarvoTreeNode &node)> icon;
        // Where its renames and drops go, with the tree as their sender
        // (none: the files view's operations, or the core's without one).
        TarvoCommandOperations *operations = nullptr;
    };

    FolderTreeViewController(FilesViewController *owner, Owner hooks, QObject *parent = nullptr);
    ~FolderTreeViewController() override;

    void addToSuperview(QWidget *container) override;
    void controllerWillTerminate() override;
    void cleanup();

    // The reload: the first one that finds a root expands it.
    void refreshView();
    void expandNode(const TarvoTreeNodePtr &node);
    void selectNode(const TarvoTreeNodePtr &node);
    void editNodeName(const TarvoTreeNodePtr &node);
    void deleteSelectedItems();
    void textDidEndRenameEditing(const QString &name);
    // The text of a finished in-place edit, before the name checks.
    void textDidEndEditingInField(const QString &text);
    void actionWillRemoveObject(const TarvoTreeNodePtr &node);

    void doSingleClick();
    void doDoubleClick();
    // The storage menu for a right click at pos of the outline; none when
    // nothing there may be acted on. Sets the core's selected keys.
    QMenu *rightClickMenu(const QPoint &pos, bool developerKeys);

    TarvoFolderTreeOutlineView *outlineView() const { return outlineView_; }
    TarvoTreeNodePtr currentSelection() const { return currentSelection_; }
    TarvoDragAndDropController &dragAndDrop() { return *dragAndDrop_; }
    // The operations it starts (the owner's, the files view's or the core's).
    TarvoCommandOperations &operations();
    // The operations' callbacks of this controller.
    std::shared_ptr<TarvoCoreOperationsCallBacks> callbacks() const { return callbacks_; }

protected:
    QWidget *loadView() override;

private:
    void awakeFromNib();
    TarvoTreeNodePtr nodeOfNotification(const halvane::notify::Notification &n) const;

    Owner hooks_;
    TarvoFolderTreeOutlineView *outlineView_ = nullptr;
    TarvoTreeNodePtr currentSelection_;
    std::shared_ptr<TarvoCoreOperationsCallBacks> callbacks_;
    std::unique_ptr<TarvoDragAndDropController> dragAndDrop_;
};

#endif
