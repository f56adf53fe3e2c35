// The main files view: for now the storage outline alone (the storage
// root, its vaults and their folders); the local pane, the footer and the
// commands join it later.
#ifndef TARVO_FILES_VIEW_CONTROLLER_H
#define TARVO_FILES_VIEW_CONTROLLER_H

#include "TarvoViewController.h"

#include <optional>

class AppDelegate;
class TarvoOutlineView;
class TarvoWindowsCore;
class QLabel;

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

protected:
    QWidget *loadView() override;

private:
    void setStatus(const QString &text);

    AppDelegate &delegate_;
    TarvoWindowsCore &core_;
    TarvoOutlineView *outlineView_ = nullptr;
    QLabel *statusLine_ = nullptr;
};

#endif
