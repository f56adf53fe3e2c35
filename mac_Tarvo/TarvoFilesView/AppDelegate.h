// The application frame of `Vexlor Tarvo`: the main window with its menus,
// toolbar, drawers and shared icons, the start-up sequence, the hand-over
// between waiting for the key, authenticating and the files view, the view
// states and window frames, and the orderly end with a termination code.
#ifndef TARVO_APP_DELEGATE_H
#define TARVO_APP_DELEGATE_H

#include "HistoryCollection.h"
#include "TarvoDispatch.h"
#include "TarvoViewStates.h"
#include "TarvoWindowSettings.h"

#include "platform/guikit/drawer.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class AuthorizationController;
class FilesViewController;
class FolderTreeViewController;
class HistoryWindowController;
class PresentKeyView;
class QAction;
#include <QMainWindow>
class QMenu;
class QToolBar;
class TarvoViewController;
class TarvoWindowsCore;
class TarvoQtAlertAsker;

using TarvoFinalBlock = std::function<void()>;

// What the frame does to the process and the desktop: the application
// gives the real actions, the tests a recorder.
class TarvoAppShell {
public:
    virtual ~TarvoAppShell() = default;
    // Whether the settings are written back at exit.
    virtual void setSaveSettingsOnExit(bool save) = 0;
    // A critical alert with one button as a sheet on the window; done runs
    // when it is dismissed.
    virtual void showTerminationAlert(QWidget *window, const QString &title, const QString &text,
                                      std::function<void()> done) = 0;
    // Ends the event loop (the process then ends with the code).
    virtual void quit(int code) = 0;
    virtual bool openURL(const QUrl &url) = 0;
};

// The real shell over the settings, the GUI kit and the Qt application.
std::unique_ptr<TarvoAppShell> TarvoMakeAppShell();

// The termination status: code 0 none pending, else the code of the
// requested end; title and text of the alert; held while a timed loop runs.
struct TarvoTerminationState {
    int code = 0;
    QString errorString;
    QString messageString;
    bool blocked = false;
    // Set once the end is under way: later requests change nothing.
    bool terminating = false;
};

class AppDelegate : public QObject, public TarvoTerminationHooks, public halvane::gui::DrawerDelegate {
    Q_OBJECT
public:
    AppDelegate(TarvoWindowsCore &core, TarvoWindowSettings settings, TarvoAppShell &shell, QObject *parent = nullptr);
    ~AppDelegate() override;

    // ---- life cycle ----
    // The start-up sequence; isPrimaryInstance false ends this copy (code 1).
    void applicationDidFinishLaunching(bool isPrimaryInstance = true);
    void applicationWillTerminate();
    // Another copy started: the window comes to the front.
    void bringToFront();

    // ---- key and authentication hand-over ----
    void dispatch_waitToken(TarvoFinalBlock finalBlock);
    void startAuthorization();
    void runAuthorizationDialog(TarvoFinalBlock block);
    void startFileView();
    void cleanupAuthorization();

    // ---- termination ----
    void terminateWithCode_andAlert_andMessage(int code, const QString &title, const QString &text);
    void terminateWithAlert(const std::string &title) override;
    void terminateWithAlertTarvoviewError();
    // The normal end (code 0): Quit, the main window closed, Cancel in the retry alert.
    void terminateNormally();
    int terminationCode() override;
    void blockTermination(bool block) override;
    TarvoTerminationState terminationState() const;

    // ---- view states and frames ----
    int32_t nextViewStateFor(int32_t action);
    int32_t currentViewState();
    int32_t storedViewState() const { return currentViewState_; }
    int32_t currentViewAction() const { return currentViewAction_; }
    int32_t savedViewState() const { return savedViewState_; }
    void changeView_andRun(int32_t view, TarvoFinalBlock block);
    void changeWindowFrameFor(int32_t action);
    void actionFinished();
    void refreshTime();
    void saveCurrentViewState();
    void saveCurrentViewStateAndSetAction(int32_t action);
    void changeWindowTitle(const std::optional<QString> &text);
    void openDrawerFolderTreeView();
    void closeDrawerFolderTreeView();
    void openNetworkDrawer();
    void closeNetworkDrawer();
    bool isDrawerFolderTreeView() const;
    bool isNetworkOperationsView() const;
    void setViewDefaults();
    TarvoFrameTable &frames() { return frames_; }
    int ticsSaveViewState() const { return ticsSaveViewState_; }
    void drawerWillOpen(halvane::gui::Drawer *drawer) override;
    void drawerDidClose(halvane::gui::Drawer *drawer) override;
    QSizeF drawerWillResizeContents_toSize(halvane::gui::Drawer *drawer, QSizeF size) override;

    // ---- history window ----
    // Opens the history window for the core's selected keys (the first
    // time it is made); the menu and the toolbar clear them first so the
    // vault the storage pane shows is read, and close an open window.
    void openHistory();
    void clickMenuVaultHistory();
    void closeHistoryWindow();
    void releaseHistoryWindow();
    HistoryWindowController *historyWindowController() const { return historyWindowController_.get(); }
    const std::vector<halvane::history::TarvoHistoryRecord> *historyRecorsArray() const;
    std::optional<std::string> historyVaultName() const;
    // Where the history window reads (tests read elsewhere).
    void setHistoryReader(halvane::history::HistoryCollection::Reader reader) { historyReader_ = std::move(reader); }
    FolderTreeViewController *folderTreeController() const { return folderTreeController_.get(); }
    QAction *menuSubItemVaultHistoryView() const { return menuSubItemVaultHistoryView_; }
    QAction *toolBarItemHistory() const { return toolBarItemHistory_; }

    // ---- menus ----
    void menuItem_hide(QAction *item, bool hide);
    void hideAllMenuItems();
    bool showHiddenItems() const;
    void clickMenuShowHiddenItems();
    void clickMenuHelp();
    void clickMenuShowToolbar();
    void clickMenuRefreshAllViews();
    // Reads the folders below the storage pane's root, one level or all;
    // they open in the folder tree while its drawer is open, else in the pane.
    void clickMenuExpandSubfolders();
    void clickMenuExpandAllRecursively();
    bool toolBarIsVisible() const { return toolBarIsVisible_; }
    void setToolBarIsVisible(bool visible) { toolBarIsVisible_ = visible; }

    // ---- accessors ----
    QMainWindow *mainWindow() const { return window_; }
    QWidget *currentView() const { return currentView_; }
    TarvoViewController *currentViewController() const { return currentViewController_; }
    PresentKeyView *viewPresentKey() const { return viewPresentKey_.get(); }
    FilesViewController *viewFilesController() const { return viewFilesController_.get(); }
    AuthorizationController *authorizationController() const { return authorizationController_.get(); }
    halvane::gui::Drawer *rightDrawer() const { return rightDrawer_; }
    halvane::gui::Drawer *bottomDrawer() const { return bottomDrawer_; }
    QToolBar *toolBar() const { return toolBar_; }
    QAction *menuItemTarvo() const { return menuItemTarvo_; }
    QAction *menuItemFile() const { return menuItemFile_; }
    QAction *menuItemView() const { return menuItemView_; }
    QAction *menuItemWindow() const { return menuItemWindow_; }
    QAction *menuItemHelp() const { return menuItemHelp_; }
    QAction *menuSubItemShowHiddenItems() const { return menuSubItemShowHiddenItems_; }
    QAction *menuSubItemTarvoTreeView() const { return menuSubItemTarvoTreeView_; }
    QAction *menuSubItemNetworkOperationsView() const { return menuSubItemNetworkOperationsView_; }
    QAction *menuSubItemExpand() const { return menuSubItemExpand_; }
    QAction *menuSubItemExpandAll() const { return menuSubItemExpandAll_; }
    QAction *toolBarItemTarvoBackward() const { return toolBarItemTarvoBackward_; }
    QAction *toolBarItemTarvoForward() const { return toolBarItemTarvoForward_; }
    QAction *toolBarItemDelete() const { return toolBarItemDelete_; }
    const TarvoWindowSettings &settings() const { return settings_; }
    TarvoWindowsCore &core() const { return core_; }
    // The shared icons by property name ("vaultStorageIcon", ...).
    QIcon icon(const std::string &name) const;
    QString applicationName() const { return applicationName_; }

private:
    void buildWindow();
    void buildMenus();
    void buildToolBar();
    void loadIcons();
    void makeFolderTree();
    void expandRightRootSubfolders(bool all);
    void terminateNow();
    void applyFrame(int32_t state);
    void storeWindowFrameFor(int32_t state);
    // Queues the block on the main queue; it runs only while this frame
    // still exists (a block queued just before the end must not reach a
    // frame that is gone).
    void runOnMainQueue(TarvoFinalBlock block);

    // False from the start of the destructor on; shared with queued blocks.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TarvoWindowsCore &core_;
    TarvoWindowSettings settings_;
    TarvoAppShell &shell_;
    QString applicationName_ = QStringLiteral("Vexlor Tarvo");

    std::unique_ptr<PresentKeyView> viewPresentKey_;
    std::unique_ptr<FilesViewController> viewFilesController_;
    std::unique_ptr<AuthorizationController> authorizationController_;
    std::unique_ptr<FolderTreeViewController> folderTreeController_;
    std::unique_ptr<HistoryWindowController> historyWindowController_;
    halvane::history::HistoryCollection::Reader historyReader_;
    QAction *toolBarItemHistory_ = nullptr;
    QWidget *folderTreeContainer_ = nullptr;

    mutable std::mutex terminationMutex_;
    TarvoTerminationState appTerminationStatus_;

    TarvoFinalBlock authFinalBlock_;
    std::optional<int64_t> rootKeyForFilesView_;
    int ticsSaveViewState_ = 0;
    bool savedShowHiddenItems_ = false;
    int32_t savedViewState_ = TarvoViewFiles;
    int32_t currentViewState_ = TarvoViewNone;
    int32_t currentViewAction_ = TarvoActionNone;
    TarvoFrameTable frames_;
    bool toolBarIsVisible_ = false;

    QPointer<QMainWindow> window_;
    QWidget *currentView_ = nullptr;
    TarvoViewController *currentViewController_ = nullptr;
    halvane::gui::Drawer *rightDrawer_ = nullptr;
    halvane::gui::Drawer *bottomDrawer_ = nullptr;
    QToolBar *toolBar_ = nullptr;
    QAction *toolBarItemDelete_ = nullptr;
    QAction *toolBarItemTarvoBackward_ = nullptr;
    QAction *toolBarItemTarvoForward_ = nullptr;
    QAction *menuItemTarvo_ = nullptr;
    QAction *menuItemFile_ = nullptr;
    QAction *menuItemView_ = nullptr;
    QAction *menuItemWindow_ = nullptr;
    QAction *menuItemHelp_ = nullptr;
    QAction *menuSubItemTarvoTreeView_ = nullptr;
    QAction *menuSubItemVaultHistoryView_ = nullptr;
    QAction *menuSubItemNetworkOperationsView_ = nullptr;
    QAction *menuSubItemShowHiddenItems_ = nullptr;
    QAction *menuSubItemExpand_ = nullptr;
    QAction *menuSubItemExpandAll_ = nullptr;
    QAction *menuSubItemShowToolbar_ = nullptr;
    std::map<std::string, QIcon> icons_;
    std::unique_ptr<TarvoQtAlertAsker> alertAsker_;
};

#endif
