/*
 * Builds the helper objects that sit around the storage pane and wires them together: navigation
 * history, confirmations, context-menu commands, the info popover, the local pane, the footer and
 * the network-operations drawer. Each part gets a Hooks struct of lambdas that reach back into the
 * AppDelegate and FilesViewController, which they capture by reference, so both must outlive this
 * object. Order matters: navigation and confirmations exist before the commands, which take
 * references to them, and the footer is appended to the layout after the local pane is set. The
 * storage pane's controller pointer serves as an identity key for menu notifications.
 */
#include "TarvoFilesViewParts.h"
#include "TarvoWindowsCore.h"

#include "AppDelegate.h"
#include "FilesViewController.h"
#include "FolderTreeViewController.h"
#include "LeftOutlineViewController.h"
#include "NetworkOperationsViewController.h"
#include "RightOutlineViewController.h"
#include "TarvoCommandActions.h"
#include "TarvoConfirmations.h"
#include "TarvoCore.h"
#include "TarvoDispatch.h"
#include "TarvoFileObject.h"
#include "TarvoFooter.h"
#include "TarvoInfoPopover.h"
#include "TarvoNavigation.h"
#include "TarvoTrashButton.h"

#include "platform/guikit/drawer.h"
#include "platform/guikit/file_icons.h"
#include "platform/metadata.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>

namespace {

// The controller pointer a pane's outline names in its menu notifications.
const void *controllerId(TarvoViewController *controller) { return static_cast<const void *>(controller); }

}  // namespace

TarvoFilesViewParts::TarvoFilesViewParts(FilesViewController &files, AppDelegate &delegate, QVBoxLayout *layout,
                                         TarvoCommandOperations &operations)
{
    RightOutlineViewController *pane = files.storagePane();
    // Computed once so that storagePaneController and senderFor compare against the very same
    // pointer value.
    const void *paneController = controllerId(pane);

    TarvoNavigation::Hooks nav;
    // These navigation hooks are reused as is by the confirmations and the commands, so all three
    // change the title and buttons the same way.
    nav.changeWindowTitle = [&delegate](const std::optional<QString> &title) { delegate.changeWindowTitle(title); };
    nav.enableBackForward = [&delegate](bool back, bool forward) {
        delegate.toolBarItemTarvoBackward()->setEnabled(back);
        delegate.toolBarItemTarvoForward()->setEnabled(forward);
    };
    nav.showRoot = [&files](const TarvoTreeNodePtr &root) { files.setRightRoot(root); };
    nav.refreshTrashButton = [&files] {
        if (files.trashButton())
            files.trashButton()->refresh();
    };
    // Must exist before the Back/Forward connections fire and before commands_ is given a
    // reference to it.
    navigation_ = std::make_unique<TarvoNavigation>(nav, operations);
    connect(delegate.toolBarItemTarvoBackward(), &QAction::triggered, this,
            [this] { navigation_->remoteViewBackward(); });
    connect(delegate.toolBarItemTarvoForward(), &QAction::triggered, this,
            [this] { navigation_->remouteViewForward(); });

    TarvoConfirmations::Hooks conf;
    conf.mainWindow = [&delegate] { return static_cast<QWidget *>(delegate.mainWindow()); };
    // The lambda holds the pane by raw pointer; it is valid only while the files view keeps its
    // storage pane.
    conf.storagePane = [pane] { return pane->sender(); };
    conf.changeWindowTitle = nav.changeWindowTitle;
    // Posts with this object as sender; the footer reuses this same hook to refresh after transfer
    // progress.
    conf.refreshTarvoViews = [this] {
        TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, this, std::nullopt);
    };
    conf.runAuthorizationDialog = [&delegate](std::function<void()> accepted) {
        delegate.runAuthorizationDialog(std::move(accepted));
    };
    // observe() is called separately, once the object is fully built.
    confirmations_ = std::make_unique<TarvoConfirmations>(conf, operations);
    confirmations_->observe();

    // Vault is tested before folder, so a node that answers true to both gets the vault icon; a
    // file node without a core object gets the icon for an empty name.
    popover_ = std::make_unique<TarvoInfoPopover>(operations, [&delegate](const TarvoTreeNodePtr &node) -> QIcon {
        if (node->isVault())
            return delegate.icon("vaultStorageIcon");
        if (node->isFolder())
            return delegate.icon("genericFolderIcon");
        const auto object = node->coreObject();
        return halvane::gui::iconForFileName(object ? QString::fromStdString(object->name()) : QString());
    });

    TarvoCommandActions::Hooks cmd;
    cmd.storagePaneController = [paneController] { return paneController; };
    // The folder tree is made after the files view: asked for when a command comes.
    cmd.folderTreeController = [&delegate] { return controllerId(delegate.folderTreeController()); };
    // Maps a controller identity back to the object that receives its commands; an unknown
    // controller, or the folder tree before it exists, yields nullptr.
    cmd.senderFor = [paneController, pane, &delegate](const void *controller) -> TarvoSenderPtr {
        if (controller == paneController)
            return pane->sender();
        if (FolderTreeViewController *tree = delegate.folderTreeController(); tree && controller == controllerId(tree))
            return tree->callbacks();
        return nullptr;
    };
    // Only the storage outline and the folder tree's outline get a popover; a click from any other
    // view is ignored.
    cmd.showPopoverInfo = [this, pane, &delegate](const void *view, const TarvoTreeNodePtr &node) {
        if (view == static_cast<const void *>(pane->outlineView())) {
            popover_->showPopoverInfo(pane->outlineView(), TarvoInfoPopover::Pane::Storage, node);
            return;
        }
        FolderTreeViewController *tree = delegate.folderTreeController();
        if (tree && tree->outlineView() && view == static_cast<const void *>(tree->outlineView()))
            popover_->showPopoverInfo(tree->outlineView(), TarvoInfoPopover::Pane::FolderTree, node);
    };
    cmd.openHistory = [&delegate] { delegate.openHistory(); };
    cmd.dumpCore = [] { TarvoWindowsCoreShared().dump(); };
    cmd.dumpDispatch = [] { TarvoDispatch::dump(); };
    cmd.mainWindow = conf.mainWindow;
    cmd.changeWindowTitle = nav.changeWindowTitle;
    commands_ = std::make_unique<TarvoCommandActions>(cmd, operations, *navigation_, *confirmations_);
    commands_->observe();

    LeftOutlineViewController::Hooks local;
    local.mainWindow = conf.mainWindow;
    // Set before the local pane is built, so it starts with the delegate's hidden-items setting
    // already in place.
    TarvoFileObject::setShowHiddenItems(delegate.showHiddenItems());
    localPane_ = std::make_unique<LeftOutlineViewController>(local, operations, halvane::metadata::homeFolder());
    files.setLocalPane(localPane_->view());

    TarvoFooter::Hooks foot;
    foot.refreshTarvoViews = conf.refreshTarvoViews;
    foot.isNetworkOperationsView = [&delegate] { return delegate.isNetworkOperationsView(); };
    // The footer derives from QObject with the layout's parent widget as parent, so Qt owns and
    // deletes it; footer_ is a plain pointer for that reason.
    footer_ = new TarvoFooter(layout->parentWidget(), foot);
    layout->addWidget(footer_->widget());
    // The footer's status line shows the messages in their colours; the
    // plain one of the files view would only repeat them.
    if (auto *plain = layout->parentWidget()->findChild<QLabel *>(QStringLiteral("statusLine")))
        plain->hide();
    // Starts the session clock only after the footer's widgets are in the layout.
    footer_->startTimer();

    drawer_ = std::make_unique<NetworkOperationsViewController>(operations);
    drawer_->setIconProvider([&delegate](const std::string &name) { return delegate.icon(name); });
    // Without this menu item the drawer is made but never opened.
    if (QAction *item = delegate.menuSubItemNetworkOperationsView())
        connect(item, &QAction::toggled, this, [this, &delegate](bool open) {
            if (open) {
                // On opening, the drawer's view is placed into the bottom drawer before being
                // attached; on closing it is only detached, and the drawer object stays.
                delegate.bottomDrawer()->setWidget(drawer_->view());
                drawer_->addToSuperview(nullptr);
            } else {
                drawer_->removeFromSuperview();
            }
        });
}

// The files view gives the local pane's outline back before its parts go.
TarvoFilesViewParts::~TarvoFilesViewParts() = default;
