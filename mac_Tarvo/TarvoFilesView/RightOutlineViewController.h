// The storage pane: the outline of the storage below the pane's root (the
// core's right root), a footer line and a busy indicator. It only shows the
// core's tree and starts the core's operations; it follows their results
// through notifications and through the operation callbacks it implements.
#ifndef TARVO_RIGHT_OUTLINE_VIEW_CONTROLLER_H
#define TARVO_RIGHT_OUTLINE_VIEW_CONTROLLER_H

#include "TarvoCoreOperationInfo.h"
#include "TarvoDragAndDropController.h"
#include "TarvoOutlineView.h"
#include "TarvoViewController.h"

#include <QElapsedTimer>
#include <QIcon>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QLabel;
class QProgressBar;

// The outline of the storage pane: a reload asked for while one runs is
// dropped; a reload keeps the expanded folders, the selection and an open
// name editor.
class TarvoRightOutlineView : public TarvoOutlineView {
    Q_OBJECT
public:
    explicit TarvoRightOutlineView(QWidget *parent = nullptr);
    bool isReloading() const { return isReloading_; }
    void setIsReloading(bool reloading) { isReloading_ = reloading; }
    void reloadData();

private:
    bool isReloading_ = false;
};

class RightOutlineViewController : public TarvoFilesController {
    Q_OBJECT
public:
    // What the pane asks of the files view and the application.
    struct Hooks {
        std::function<QIcon(const std::string &)> icon;
        std::function<void()> bringToFront;
        std::function<void()> saveCurrentViewState;
        // The toolbar's Delete on this pane: the keys go to the trash (or are
        // deleted) after the files view's confirmation.
        std::function<void(const std::vector<TarvoObjectKey> &)> moveToTrash;
        // The end of an in-place name edit, judged by the files view, which
        // hands an acceptable name back to textDidEndRenameEditing.
        std::function<void(const QString &)> textDidEndEditing;
    };

    // Without operations the pane starts the core's own.
    RightOutlineViewController(FilesViewController *owner, Hooks hooks, TarvoCommandOperations *operations = nullptr);
    ~RightOutlineViewController() override;

    void addToSuperview(QWidget *container) override;
    void removeFromSuperview(QWidget *container) override;
    void controllerWillTerminate() override;
    void cleanup();
    TarvoTreeNodePtr root() override;
    bool isTrashView() override { return trashView_; }

    void reloadData();
    // The full refresh: the pane's root, the trash-view decision, the rows.
    void refreshView();
    // A refresh asked for by "TarvorefreshFileView": requests that arrive
    // while one is pending merge into it, and refreshes run at most once per
    // refreshInterval milliseconds, so a transfer's progress steps cost the
    // main thread a bounded share of its time whatever their rate.
    void setNeedsRefresh();
    int refreshInterval = 100;
    bool refreshPending() const { return refreshPending_; }
    int refreshCount() const { return refreshCount_; }

    bool isNodeEditable(const TarvoTreeNodePtr &node) const;
    bool isNodeExpanded(const TarvoTreeNodePtr &node) const;
    void startFooterProgressIndicator();
    void stopFooterProgressIndicator();
    // The end of an in-place rename of the selected row.
    void textDidEndRenameEditing(const std::string &newName);
    void statusLittleHiddenButtonClick(TarvoObjectKey key, const QString &title);

    // The operation callbacks (the operations this pane starts call them).
    void selectNode(const TarvoTreeNodePtr &node);
    void editNodeName(const TarvoTreeNodePtr &node);
    void deleteSelectedItems();
    void reloadNode(const TarvoTreeNodePtr &node);
    void expandNode(const TarvoTreeNodePtr &node);
    // The sender handed to the operations: it calls back while the pane lives.
    std::shared_ptr<TarvoCoreOperationsCallBacks> sender() const { return sender_; }

    // A click on a column header: the sort code of the rows changes.
    void outlineView_didClickTableColumn(const QString &identifier);
    int sortingView() const { return sortingView_; }
    void doSingleClick(TarvoOutlineView *view);
    void doDoubleClick(TarvoOutlineView *view);
    // A node is about to leave the tree.
    void actionWillRemoveObject(std::optional<int64_t> key);
    void refreshViewFooter();

    TarvoRightOutlineView *outlineView();
    QLabel *footerTextField() const { return footer_; }
    QProgressBar *authProgressIndicator() const { return indicator_; }
    TarvoDragAndDropController &dragAndDrop() { return *dragAndDrop_; }
    TarvoCommandOperations &operations() { return *operations_; }
    // Another set of operations (nullptr: the core's own again).
    void setOperations(TarvoCommandOperations *operations);

protected:
    QWidget *loadView() override;

private:
    void awakeFromNib();
    void observe(bool on);
    int selectedRow() const;

    Hooks hooks_;
    std::shared_ptr<TarvoCoreOperationsCallBacks> sender_;
    TarvoCommandOperations *operations_;
    std::unique_ptr<TarvoDragAndDropController> dragAndDrop_;
    TarvoRightOutlineView *outlineView_ = nullptr;
    QLabel *footer_ = nullptr;
    QProgressBar *indicator_ = nullptr;
    int sortingView_ = TarvoSortByName;
    bool trashView_ = false;
    bool observing_ = false;
    bool refreshPending_ = false;
    int refreshCount_ = 0;
    QElapsedTimer sinceRefresh_;
};

#endif
