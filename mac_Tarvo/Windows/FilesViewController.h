// The main files view: two panes side by side (the local pane on the left,
// the storage pane on the right), the status line and the trash button.
// The local pane is handed in by whoever builds it (setLocalPane); until
// then a placeholder holds its place.
#ifndef TARVO_FILES_VIEW_CONTROLLER_H
#define TARVO_FILES_VIEW_CONTROLLER_H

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

    // The storage pane shows the node (none: nothing); the trash button follows.
    void setRightRoot(const TarvoTreeNodePtr &node);
    // Storage objects to the trash, or deleted, after the confirmation the
    // setting asks for; roots and vaults are dropped from the keys.
    void moveToTrash(const std::vector<TarvoObjectKey> &keys, bool deleteButton);
    // The toolbar's Delete: the pane clicked last deletes its selection.
    void deleteSelectedItems();
    bool storagePaneIsActive() const { return storageActive_; }
    // "Empty Trash": asks first when the trash holds anything.
    void emptyTrashAlertStart();
    // The alert of the last trash or empty-trash question while it shows.
    halvane::gui::Alert *questionAlert() const { return questionAlert_.get(); }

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
    void setStatus(const QString &text);

    void trashAlertDidEnd(int answer, const std::vector<TarvoObjectKey> &keys);

    AppDelegate &delegate_;
    TarvoWindowsCore &core_;
    std::unique_ptr<RightOutlineViewController> storagePane_;
    QSplitter *splitter_ = nullptr;
    QWidget *localPlaceholder_ = nullptr;
    QPointer<QWidget> localPane_;
    bool storageActive_ = false;
    std::shared_ptr<halvane::gui::Alert> questionAlert_;
    TarvoOutlineView *outlineView_ = nullptr;
    QLabel *statusLine_ = nullptr;
    TarvoTrashButton *trashButton_ = nullptr;
    QProgressBar *trashProgress_ = nullptr;
    std::shared_ptr<halvane::gui::Alert> nameAlert_;
    // Last: goes first, after the destructor gave the local pane back.
    std::unique_ptr<TarvoFilesViewParts> parts_;
};

#endif
