// The main files view: for now the storage outline alone (the storage
// root, its vaults and their folders); the local pane, the footer and the
// commands join it later.
#ifndef TARVO_FILES_VIEW_CONTROLLER_H
#define TARVO_FILES_VIEW_CONTROLLER_H

#include "TarvoViewController.h"

#include "platform/guikit/alert.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class AppDelegate;
class TarvoOutlineView;
class TarvoWindowsCore;
class QLabel;
class QProgressBar;
class QMenu;
class QPoint;
class TarvoTrashButton;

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
    // Selects the node's row when the storage pane shows it.
    void selectRightNode(const TarvoTreeNodePtr &node);
    void cleanup();
    void mainWindowWillClose() {}

    TarvoOutlineView *outlineView() const { return outlineView_; }
    TarvoTrashButton *trashButton() const { return trashButton_; }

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

    AppDelegate &delegate_;
    TarvoWindowsCore &core_;
    TarvoOutlineView *outlineView_ = nullptr;
    QLabel *statusLine_ = nullptr;
    TarvoTrashButton *trashButton_ = nullptr;
    QProgressBar *trashProgress_ = nullptr;
    std::shared_ptr<halvane::gui::Alert> nameAlert_;
};

#endif
