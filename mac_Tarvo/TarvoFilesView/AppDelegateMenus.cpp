// The application's menus and toolbar, what their items do, and the
// folder-tree drawer and history window they open.
#include "AppDelegate.h"

#include "AuthorizationController.h"
#include "FilesViewController.h"
#include "FolderTreeViewController.h"
#include "HistoryWindowController.h"
#include "PresentKeyView.h"
#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCommandActions.h"
#include "TarvoCoreOparations.h"
#include "TarvoFilesViewParts.h"
#include "TarvoHistoryOperations.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoQtAlertAsker.h"
#include "TarvoWindowsCore.h"

#include "platform/dispatch.h"
#include "platform/guikit/alert.h"
#include "platform/guikit/file_icons.h"
#include "TarvoMenuTitles.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QStyle>
#include <QToolBar>
#include <QWindow>

#include <cmath>

namespace dispatch = halvane::dispatch;

// Builds the menu bar of the main window, so window_ must already exist. Each top menu's
// menuAction is kept so that hideAllMenuItems can later hide the whole menu at once.
void AppDelegate::buildMenus()
{
    QMenuBar *bar = window_->menuBar();
    QMenu *tarvo = bar->addMenu(QStringLiteral("Tarvo"));
    menuItemTarvo_ = tarvo->menuAction();
    QAction *quit = tarvo->addAction(QStringLiteral("Quit Vexlor Tarvo"));
    // Spelt out: the platform theme's standard quit key can be empty.
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    // Quit and the history window's switch answer from every window of the
    // application, the history window included, not only from the main one.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    // Quit runs the normal end with code 0. It does not close the window directly.
    connect(quit, &QAction::triggered, this, [this] { terminateNormally(); });

    QMenu *file = bar->addMenu(QStringLiteral("File"));
    menuItemFile_ = file->menuAction();
    QAction *refresh = file->addAction(icon("refreshIcon"), QStringLiteral("Refresh All Views"));
    connect(refresh, &QAction::triggered, this, [this] { clickMenuRefreshAllViews(); });

    QMenu *view = bar->addMenu(QStringLiteral("View"));
    menuItemView_ = view->menuAction();
    menuSubItemTarvoTreeView_ = view->addAction(QStringLiteral("Folder Tree"));
    menuSubItemTarvoTreeView_->setCheckable(true);
    // The Folders toolbar button triggers this same action, so the menu and the toolbar take one
    // path. openDrawerFolderTreeView sets the check itself, and closeDrawerFolderTreeView clears
    // it only when no termination is pending.
    connect(menuSubItemTarvoTreeView_, &QAction::triggered, this, [this](bool on) {
        // The item has already flipped: its state before the click decides.
        menuSubItemTarvoTreeView_->setChecked(!on);
        on ? openDrawerFolderTreeView() : closeDrawerFolderTreeView();
    });
    menuSubItemNetworkOperationsView_ = view->addAction(QStringLiteral("Network Operations"));
    menuSubItemNetworkOperationsView_->setCheckable(true);
    // The same pattern as the folder tree item: the check goes back to its old state, and
    // openNetworkDrawer or closeNetworkDrawer sets it once the drawer action has passed its
    // guards.
    connect(menuSubItemNetworkOperationsView_, &QAction::triggered, this, [this](bool on) {
        menuSubItemNetworkOperationsView_->setChecked(!on);
        on ? openNetworkDrawer() : closeNetworkDrawer();
    });
    menuSubItemVaultHistoryView_ = view->addAction(QStringLiteral("Vault History"));
    menuSubItemVaultHistoryView_->setData(53);
    menuSubItemVaultHistoryView_->setCheckable(true);
    menuSubItemVaultHistoryView_->setShortcut(QKeySequence(QStringLiteral("Ctrl+H")));
    menuSubItemVaultHistoryView_->setShortcutContext(Qt::ApplicationShortcut);
    // The shortcut works while the menu bar hides the View menu too.
    window_->addAction(menuSubItemVaultHistoryView_);
    connect(menuSubItemVaultHistoryView_, &QAction::triggered, this, [this] { clickMenuVaultHistory(); });
    view->addSeparator();
    menuSubItemShowHiddenItems_ = view->addAction(QStringLiteral("Show Hidden Items"));
    menuSubItemShowHiddenItems_->setCheckable(true);
    // clickMenuShowHiddenItems flips the check itself, so the flip is undone here first. For
    // example, an unchecked item is clicked: Qt checks it, this line unchecks it, and the handler
    // checks it again, which is one net flip.
    connect(menuSubItemShowHiddenItems_, &QAction::triggered, this, [this](bool on) {
        menuSubItemShowHiddenItems_->setChecked(!on);
        clickMenuShowHiddenItems();
    });
    menuSubItemExpand_ = view->addAction(QLatin1String(TarvoMenuTitle::kExpandAll));
    connect(menuSubItemExpand_, &QAction::triggered, this, [this] { clickMenuExpandSubfolders(); });
    menuSubItemExpandAll_ = view->addAction(QLatin1String(TarvoMenuTitle::kExpandAllRecursively));
    connect(menuSubItemExpandAll_, &QAction::triggered, this, [this] { clickMenuExpandAllRecursively(); });
    menuSubItemShowToolbar_ = view->addAction(QStringLiteral("Show Toolbar"));
    menuSubItemShowToolbar_->setData(51);
    menuSubItemShowToolbar_->setCheckable(true);
    connect(menuSubItemShowToolbar_, &QAction::triggered, this, [this] { clickMenuShowToolbar(); });
    // The check marks of tags 51 and 53 follow the toolbar and the history window.
    connect(view, &QMenu::aboutToShow, this, [this] {
        menuSubItemShowToolbar_->setChecked(toolBar_ && toolBar_->isVisible());
        menuSubItemVaultHistoryView_->setChecked(historyWindowController_ && historyWindowController_->isOpened());
    });

    QMenu *windowMenu = bar->addMenu(QStringLiteral("Window"));
    menuItemWindow_ = windowMenu->menuAction();
    QAction *minimize = windowMenu->addAction(QStringLiteral("Minimize"));
    // Minimize goes straight to the window's own slot and does not pass through this object.
    connect(minimize, &QAction::triggered, window_, &QWidget::showMinimized);

    QMenu *help = bar->addMenu(QStringLiteral("Help"));
    menuItemHelp_ = help->menuAction();
    QAction *helpItem = help->addAction(QStringLiteral("Vexlor Tarvo Help"));
    connect(helpItem, &QAction::triggered, this, [this] { clickMenuHelp(); });
}

// The toolbar starts hidden with Delete disabled, and toolBarIsVisible_ keeps its false default
// until clickMenuShowToolbar runs.
void AppDelegate::buildToolBar()
{
    toolBar_ = window_->addToolBar(QStringLiteral("Toolbar"));
    toolBar_->setObjectName(QStringLiteral("toolBar"));
    toolBar_->setMovable(false);
    QStyle *style = QApplication::style();
    toolBarItemTarvoBackward_ = toolBar_->addAction(style->standardIcon(QStyle::SP_ArrowBack), QStringLiteral("Back"));
    toolBarItemTarvoForward_ =
        toolBar_->addAction(style->standardIcon(QStyle::SP_ArrowForward), QStringLiteral("Forward"));
    toolBar_->addSeparator();
    QAction *tree = toolBar_->addAction(icon("blackFolderIcon"), QStringLiteral("Folders"));
    // Folders and Network trigger the View menu items instead of calling the drawer methods. This
    // keeps the menu check marks and the drawer state in step.
    connect(tree, &QAction::triggered, this, [this] { menuSubItemTarvoTreeView_->trigger(); });
    QAction *network = toolBar_->addAction(icon("cloudIcon"), QStringLiteral("Network"));
    connect(network, &QAction::triggered, this, [this] { menuSubItemNetworkOperationsView_->trigger(); });
    toolBarItemHistory_ =
        toolBar_->addAction(style->standardIcon(QStyle::SP_FileDialogDetailedView), QStringLiteral("History"));
    // History shares the menu item's handler, so a second click closes an open history window.
    connect(toolBarItemHistory_, &QAction::triggered, this, [this] { clickMenuVaultHistory(); });
    toolBarItemDelete_ = toolBar_->addAction(style->standardIcon(QStyle::SP_TrashIcon), QStringLiteral("Delete"));
    toolBarItemDelete_->setEnabled(false);
    toolBar_->hide();
}

// ---- menus -----------------------------------------------------------------

void AppDelegate::menuItem_hide(QAction *item, bool hide)
{
    // A null item is ignored, so this can be called before the menus are built.
    if (!item)
        return;
    // Disabling as well as hiding keeps the shortcuts of a hidden item from firing.
    item->setVisible(!hide);
    item->setEnabled(!hide);
}

void AppDelegate::hideAllMenuItems()
{
    // Hides the Tarvo, File, View and Help menus. The Window menu is explicitly left visible and
    // enabled, so it is the only top menu still reachable.
    for (QAction *item : {menuItemTarvo_, menuItemFile_, menuItemView_, menuItemHelp_})
        menuItem_hide(item, true);
    menuItem_hide(menuItemWindow_, false);
}

// The menu check is the single store of this setting; nothing else caches it.
bool AppDelegate::showHiddenItems() const { return menuSubItemShowHiddenItems_->isChecked(); }

// The order matters here. The check flips first, then the tree nodes' shared flag takes the new
// value, and then the root refills its index paths. Only after that are the reload notifications
// posted, so the views rebuild from paths that already reflect the new setting.
void AppDelegate::clickMenuShowHiddenItems()
{
    menuSubItemShowHiddenItems_->setChecked(!menuSubItemShowHiddenItems_->isChecked());
    TarvoTreeNode::setShowHiddenItems(menuSubItemShowHiddenItems_->isChecked());
    // With no root loaded yet, only the flag and the notifications take effect.
    if (const auto root = core_.tarvoRoot())
        root->fillIndexPath();
    TarvoNotification::postNotification_object_key(TarvoreloadFileView, this, std::nullopt);
    TarvoNotification::postNotification_object_key(TarvoreloadLocalView, this, std::nullopt);
}

void AppDelegate::clickMenuHelp()
{
    // Only an https page, opened by the desktop, never through a shell.
    shell_.openURL(TarvoHelpURL(settings_.helpURL));
}

void AppDelegate::clickMenuShowToolbar()
{
    // The toolbar's real visibility is the source of truth. The stored flag copies it afterwards
    // rather than being toggled on its own.
    toolBar_->setVisible(!toolBar_->isVisible());
    toolBarIsVisible_ = toolBar_->isVisible();
}

void AppDelegate::clickMenuRefreshAllViews()
{
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
}

void AppDelegate::clickMenuExpandSubfolders() { expandRightRootSubfolders(false); }

void AppDelegate::clickMenuExpandAllRecursively() { expandRightRootSubfolders(true); }

void AppDelegate::expandRightRootSubfolders(bool all)
{
    // Before the files view has built its parts there is nothing to expand, so the call does
    // nothing.
    TarvoFilesViewParts *parts = viewFilesController_->parts();
    if (!parts)
        return;
    // The target follows the folder tree item's check mark, not whether the drawer widget is
    // actually shown.
    parts->commands().expandRightRootSubfoldersRecursively(
        all, isDrawerFolderTreeView() ? TarvoexpandFolderTreeItem : TarvoexpandRightItem);
}

// ---- folder tree -------------------------------------------------------------

void AppDelegate::makeFolderTree()
{
    // The callbacks capture viewFilesController_, which must already exist and must outlive the
    // tree controller.
    FolderTreeViewController::Owner owner;
    // The files view's move to the trash, with its question.
    owner.moveToTrash = [this](const std::vector<TarvoObjectKey> &keys, FolderTreeViewController *, bool deleteButton) {
        viewFilesController_->moveToTrash(keys, deleteButton);
    };
    // The files view performs the rename. The name it settles on is handed back to the tree that
    // started the edit, converted to a QString.
    owner.textDidEndEditing = [this](const QString &text, FolderTreeViewController *tree) {
        viewFilesController_->textDidEndEditing(
            text, [tree](const std::string &name) { tree->textDidEndRenameEditing(QString::fromStdString(name)); });
    };
    // The checks run in order, root first, then vault, so a node that is both gets the root icon.
    // Every other node is a black or a generic folder.
    owner.icon = [this](const TarvoTreeNode &node) -> QIcon {
        if (node.isRoot())
            return icon("rootNetworkIcon");
        if (node.isVault())
            return icon("vaultStorageIcon");
        return node.isBlackFolder() ? icon("blackFolderIcon") : icon("genericFolderIcon");
    };
    // Its clicks are routed by the files view, as the other panes' are.
    folderTreeController_ = std::make_unique<FolderTreeViewController>(viewFilesController_.get(), std::move(owner));
}

// ---- history window ----------------------------------------------------------

void AppDelegate::openHistory()
{
    // The controller is made only on the first open. The reader is taken at that moment: an
    // injected one if set, else the default one. A reader set later is not used until
    // releaseHistoryWindow discards this controller.
    if (!historyWindowController_) {
        auto reader = historyReader_ ? historyReader_ : halvane::history::TarvoHistoryOperations::historyReader();
        historyWindowController_ = std::make_unique<HistoryWindowController>(
            std::move(reader), TarvoConfig::sharedInstance().intForKey("defaultHistoryDepth"));
    }
    historyWindowController_->showWindow();
}

void AppDelegate::clickMenuVaultHistory()
{
    // The history window works as a toggle: while it is open, the same command closes it.
    if (historyWindowController_ && historyWindowController_->isOpened()) {
        closeHistoryWindow();
        return;
    }
    // The history of the vault the storage pane shows.
    TarvoWindowsCoreShared().setSelectedKeys(std::nullopt);
    openHistory();
}

void AppDelegate::closeHistoryWindow()
{
    if (historyWindowController_)
        historyWindowController_->closeHistory();
}

void AppDelegate::releaseHistoryWindow()
{
    // Closing happens before the reset so the window is taken down by its controller. The next
    // openHistory then builds a new one.
    closeHistoryWindow();
    historyWindowController_.reset();
}

const std::vector<halvane::history::TarvoHistoryRecord> *AppDelegate::historyRecorsArray() const
{
    // Null until the history window has been opened once, and again after releaseHistoryWindow.
    return historyWindowController_ ? historyWindowController_->historyRecorsArray() : nullptr;
}

std::optional<std::string> AppDelegate::historyVaultName() const
{
    return historyWindowController_ ? historyWindowController_->historyVaultName() : std::nullopt;
}
