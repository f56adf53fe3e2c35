// The main files view: two panes side by side (the local pane on the left,
// the storage pane on the right), the status line and the trash button.
// The local pane is handed in by whoever builds it (setLocalPane); until
// then a placeholder holds its place.
#ifndef TARVO_FILES_VIEW_CONTROLLER_H
#define TARVO_FILES_VIEW_CONTROLLER_H

#include "TarvoFilesViewFrame.h"
#include "TarvoViewController.h"

#include "platform/guikit/alert.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

class AppDelegate;
class TarvoOutlineView;
class TarvoWindowsCore;
class QLabel;
class QProgressBar;
class QMenu;
class QPoint;
class TarvoTrashButton;
class QSplitter;
class RightOutlineViewController;
class TarvoFilesViewParts;
class TarvoCommandOperations;

// Which rows a right click outside the selection acts on: in the storage
// pane a click on the top row or below the rows means the pane's root; in
// the folder tree only the clicked row, never the storage root.
enum class TarvoMenuRows { PaneRootBelowRows, ClickedRowOnly };

// The storage menu for a right click at pos of a storage outline (the
// storage pane's or the folder tree's); none when nothing there may be
// acted on. Sets the core's selected keys to the objects it acts on.
QMenu *TarvoStorageMenuAt(TarvoOutlineView *outline, const QPoint &pos, bool developerKeys, TarvoMenuRows rule);

class FilesViewController : public TarvoViewController {
    Q_OBJECT
public:
    FilesViewController(AppDelegate &delegate, TarvoWindowsCore &core);
    ~FilesViewController() override;

    void addToSuperview(QWidget *container) override;
    void removeFromSuperview(QWidget *container) override;
    void controllerWillTerminate() override;
    // Shows the storage from the node of the key (none: the root).
    void reloadFileView(std::optional<int64_t> key);
    // The menus and the toolbar of the files view shown, Back, Forward and
    // Delete enabled as they apply, the focus on the storage pane.
    void activateView();
    void cleanup();
    void mainWindowWillClose() {}

    TarvoOutlineView *outlineView() const { return outlineView_; }
    TarvoTrashButton *trashButton() const { return trashButton_; }
    RightOutlineViewController *storagePane() const { return storagePane_.get(); }
    // The left-hand pane: the widget takes the placeholder's place (nullptr
    // puts the placeholder back). The files view does not own it.
    void setLocalPane(QWidget *pane);
    QWidget *localPane() const;
    QSplitter *splitter() const { return splitter_; }
    // The local pane, footer, drawer, navigation, commands and popover.
    TarvoFilesViewParts *parts() const { return parts_.get(); }
    // Where the storage work of the panes and the parts goes (the core's
    // operations unless set before the view is loaded): one set for the
    // storage pane, the local pane, the folder tree and the commands.
    void setCommandOperations(TarvoCommandOperations *operations);
    TarvoCommandOperations &commandOperations();

    // The storage pane shows the node (none: nothing); the trash button follows.
    void setRightRoot(const TarvoTreeNodePtr &node);
    // Storage objects to the trash, or deleted, after the confirmation the
    // setting asks for; roots and vaults are dropped from the keys.
    void moveToTrash(const std::vector<TarvoObjectKey> &keys, bool deleteButton);
    // The toolbar's Delete: the pane clicked last (storage, local or folder
    // tree) deletes its own selection in its own way.
    void deleteSelectedItems();
    std::optional<TarvoPaneKind> activePane() const { return activePane_; }
    bool storagePaneIsActive() const { return activePane_ == TarvoPaneKind::Storage; }
    // "Empty Trash": asks first when the trash holds anything.
    void emptyTrashAlertStart();
    // The alert of the last delete, trash or empty-trash question.
    halvane::gui::Alert *questionAlert() const;

    // The end of an in-place name edit: an empty name is dropped, a name
    // with "/" is refused with an alert; any other goes to rename.
    void textDidEndEditing(const QString &text, const std::function<void(const std::string &)> &rename);
    // The storage menu for a right click at pos of the outline (none when
    // nothing there may be acted on); sets the core's selected keys.
    QMenu *storageMenuAt(const QPoint &pos, bool developerKeys);
    // The alert of the last refused name while it shows.
    halvane::gui::Alert *nameAlert() const { return nameAlert_.get(); }

protected:
    QWidget *loadView() override;

private:
    // The four menus (and File) shown; the toolbar as the user left it.
    void activateMenu();
    void setStatus(const QString &text);
    // Which pane posted a click (none: not one of ours).
    std::optional<TarvoPaneKind> paneOf(const void *object) const;
    void followClick(const TarvoClickRoute &route);

    AppDelegate &delegate_;
    TarvoWindowsCore &core_;
    std::unique_ptr<RightOutlineViewController> storagePane_;
    QSplitter *splitter_ = nullptr;
    QWidget *localPlaceholder_ = nullptr;
    QPointer<QWidget> localPane_;
    std::optional<TarvoPaneKind> activePane_;
    TarvoOutlineView *outlineView_ = nullptr;
    QLabel *statusLine_ = nullptr;
    TarvoTrashButton *trashButton_ = nullptr;
    QProgressBar *trashProgress_ = nullptr;
    std::shared_ptr<halvane::gui::Alert> nameAlert_;
    TarvoCommandOperations *commandOperations_ = nullptr;
    // Last: goes first, after the destructor gave the local pane back.
    std::unique_ptr<TarvoFilesViewParts> parts_;
};

#endif
