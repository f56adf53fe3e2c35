/*
 * Ties the main window, its drawers, menus and toolbar to the core and the view controllers, and
 * carries the application from launch through authorization to its end. The constructor builds
 * icons, the window and the controllers, and installs itself as termination hooks and as the
 * operations' alert and replace asker; the destructor undoes those registrations before deleting
 * the window. Launch shows the files view or the key-wait view depending on the token status, and
 * losing the token saves the view state so that startFileView can reopen the drawers after
 * authorization. Termination state sits behind terminationMutex_: a request records a code and
 * texts, and terminateNow runs the end only once, showing an alert first when there is a title and
 * a nonzero code. Blocks posted through runOnMainQueue are skipped once the delegate is destroyed,
 * because they check the alive_ flag they captured.
 */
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

// The images are built into the library that holds the windows.
static void initArt() { Q_INIT_RESOURCE(TarvoArt); }

namespace {

// Used by terminateNow when an end has a title but no message text.
constexpr const char *kDefaultTerminationText = "Tarvo Safe Storage will be closed";

// A window whose close is the application's normal end.
class TarvoMainWindow : public QMainWindow {
public:
    // Left empty, closing the window does nothing beyond the base handling.
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        // The callback runs after the base handling without checking whether the event was
        // accepted.
        QMainWindow::closeEvent(event);
        if (willClose)
            willClose();
    }
};

}  // namespace

AppDelegate::AppDelegate(TarvoWindowsCore &core, TarvoWindowSettings settings, TarvoAppShell &shell, QObject *parent)
    : QObject(parent), core_(core), settings_(std::move(settings)), shell_(shell)
{
    // Set-up: icons, the window and its parts, the frame table, the controllers.
    initArt();
    toolBarIsVisible_ = false;
    // Icons must load before buildWindow, which asks for "vaultStorageImage"; otherwise icon()
    // would return an empty QIcon for the window.
    loadIcons();
    buildWindow();
    setViewDefaults();
    currentViewState_ = currentViewAction_ = TarvoViewNone;
    // The controllers are created after the window and currentView_ exist, because launch attaches
    // their views to currentView_.
    authorizationController_ = std::make_unique<AuthorizationController>(*this, core_, settings_);
    viewPresentKey_ = std::make_unique<PresentKeyView>(*this, core_, settings_);
    viewFilesController_ = std::make_unique<FilesViewController>(*this, core_);
    makeFolderTree();
    authFinalBlock_ = nullptr;
    rootKeyForFilesView_.reset();
    // Both drawers already exist at this point, because buildWindow created them.
    rightDrawer_->setDelegate(this);
    bottomDrawer_->setDelegate(this);
    // The destructor clears this registration again.
    TarvoDispatch::setTerminationHooks(this);
    // The operations' alerts and replace questions become window alerts.
    // Before a question the application comes to the front as it stands:
    // a window the user made large keeps its size.
    alertAsker_ = std::make_unique<TarvoQtAlertAsker>([window = window_] {
        // The window pointer is captured by value, so it is checked at call time rather than when
        // the lambda is created.
        if (!window)
            return;
        if (window->isMinimized())
            window->showNormal();
        window->raise();
        window->activateWindow();
    });
    // Both askers are the same object; the destructor clears each one only if it still points
    // here.
    TarvoCoreOparations::setAlertAsker(alertAsker_.get());
    TarvoCoreOparations::setReplaceAsker(alertAsker_.get());
}

AppDelegate::~AppDelegate()
{
    *alive_ = false;
    // The history window goes before the hooks and askers are cleared.
    historyWindowController_.reset();
    TarvoDispatch::setTerminationHooks(nullptr);
    // Clears the asker only if it is still ours, so an asker installed by someone else stays in
    // place.
    if (TarvoCoreOparations::alertAsker() == alertAsker_.get())
        TarvoCoreOparations::setAlertAsker(nullptr);
    if (TarvoCoreOparations::replaceAsker() == alertAsker_.get())
        TarvoCoreOparations::setReplaceAsker(nullptr);
    TarvoNotification::removeObserver(this, TarvorefreshTime);
    // The controllers' views live in the window; the window goes first.
    if (currentViewController_)
        currentViewController_->removeFromSuperview(currentView_);
    // The window goes last; currentView_, the drawers and folderTreeContainer_ were created as its
    // children and are deleted with it.
    delete window_.data();
}

void AppDelegate::runOnMainQueue(TarvoFinalBlock block)
{
    // The flag is captured by value, so a block queued before destruction finds it false and does
    // nothing instead of touching a dead delegate.
    dispatch::mainQueue()->async([alive = alive_, block = std::move(block)] {
        if (*alive)
            block();
    });
}

// ---- set-up ----------------------------------------------------------------

void AppDelegate::loadIcons()
{
    // For example, art("tarvo.png") loads ":/art/tarvo.png" from the resources registered by
    // initArt.
    const auto art = [](const char *name) { return QIcon(QStringLiteral(":/art/") + QLatin1String(name)); };
    QStyle *style = QApplication::style();
    icons_["vaultStorageIcon"] = art("tarvo.png");
    icons_["vaultStorageImage"] = art("tarvo.png");
    icons_["rootStorageIcon"] = art("share.png");
    icons_["rootNetworkIcon"] = art("network.png");
    icons_["localComputerIcon"] = art("computer.png");
    icons_["blackFolderIcon"] = art("black_folder.png");
    icons_["blackFolderImage"] = art("black_folder.png");
    icons_["genericFolderIcon"] = halvane::gui::folderIcon();
    icons_["fileWarningIcon"] = art("file_warning.png");
    icons_["questionIcon"] = art("question.png");
    icons_["cloudIcon"] = art("cloud.png");
    icons_["refreshIcon"] = art("refresh.png");
    icons_["undoIcon"] = art("arrow_undo.png");
    icons_["downloadIcon"] = art("download.png");
    icons_["downloadIconBW"] = art("download_bw.png");
    icons_["uploadIcon"] = art("upload.png");
    icons_["uploadIconBW"] = art("upload_bw.png");
    icons_["trashBlack"] = art("trash_onyx.png");
    icons_["trashEmpty"] = art("trash_empty.png");
    icons_["trashFull"] = art("trash_full.png");
    // Without an application style, the service file icon stays empty.
    icons_["serviceFileIcon"] = style ? style->standardIcon(QStyle::SP_FileDialogDetailedView) : QIcon();
}

QIcon AppDelegate::icon(const std::string &name) const
{
    const auto it = icons_.find(name);
    // An unknown name yields an empty icon and adds nothing to the map.
    return it == icons_.end() ? QIcon() : it->second;
}

void AppDelegate::buildWindow()
{
    auto *window = new TarvoMainWindow;
    window->setObjectName(QStringLiteral("TarvoMainWindow"));
    window->setWindowIcon(icon("vaultStorageImage"));
    // The files controller hears of the close first, and then terminateNormally runs the shutdown
    // and quits with code 0.
    window->willClose = [this] {
        if (viewFilesController_)
            viewFilesController_->mainWindowWillClose();
        // Closing the main window is the normal end.
        terminateNormally();
    };
    window_ = window;
    // Controllers add their views into this widget, and the destructor removes them from it.
    currentView_ = new QWidget(window);
    currentView_->setObjectName(QStringLiteral("currentView"));
    window->setCentralWidget(currentView_);
    folderTreeContainer_ = new QWidget(window);
    folderTreeContainer_->setObjectName(QStringLiteral("folderTreeContainer"));
    rightDrawer_ = new halvane::gui::Drawer(window, halvane::gui::Drawer::Edge::Right, folderTreeContainer_);
    rightDrawer_->setObjectName(QStringLiteral("rightDrawer"));
    bottomDrawer_ = new halvane::gui::Drawer(window, halvane::gui::Drawer::Edge::Bottom,
                                             new QLabel(QStringLiteral("Network operations"), window));
    bottomDrawer_->setObjectName(QStringLiteral("bottomDrawer"));
    buildMenus();
    buildToolBar();
    changeWindowTitle(std::nullopt);
}

// ---- life cycle ------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching(bool isPrimaryInstance)
{
    // 1-2: every top-level item hidden; the window out of sight.
    hideAllMenuItems();
    menuItem_hide(menuItemWindow_, true);
    window_->hide();
    // 3
    TarvoNotification::addObserver(this, TarvorefreshTime,
                                   [this](const halvane::notify::Notification &) { refreshTime(); });
    // 4
    core_.inittarvo();
    window_->show();
    window_->raise();
    window_->activateWindow();
    hideAllMenuItems();
    // 5
    if (core_.tokenStatus()) {
        currentViewController_ = viewFilesController_.get();
        viewFilesController_->addToSuperview(currentView_);
        // The key is copied now, so the queued reload posts this value, and the stored key is
        // cleared only after the reload has been posted.
        const auto key = rootKeyForFilesView_;
        runOnMainQueue([this, key] {
            TarvoNotification::postNotification_object_key(TarvoreloadFileView, this, key);
            rootKeyForFilesView_.reset();
        });
    } else {
        currentViewController_ = viewPresentKey_.get();
        viewPresentKey_->addToSuperview(currentView_);
        runOnMainQueue([this] { viewPresentKey_->waitTessivo(); });
    }
    // 6: one instance per user.
    if (!isPrimaryInstance) {
        // A second instance records code 1 with a title; since nothing blocks it yet, terminateNow
        // shows the alert, and the return skips the rest of the set-up.
        terminateWithCode_andAlert_andMessage(
            1, QStringLiteral("Another instance of %1 is already running.").arg(applicationName_),
            QStringLiteral("This new copy will now quit."));
        return;
    }
    // 8 (the operating system's version test) has no counterpart here.
    // 9
    menuItem_hide(menuItemView_, true);
    menuItem_hide(menuItemWindow_, false);
    // Any nonzero setting makes the toolbar visible.
    if (settings_.showToolBar != 0)
        toolBarIsVisible_ = true;
    toolBarItemTarvoBackward_->setEnabled(false);
    toolBarItemTarvoForward_->setEnabled(false);
    menuSubItemShowHiddenItems_->setChecked(savedShowHiddenItems_);
    TLogNotice("authorization started ===>");
    runOnMainQueue([this] { viewPresentKey_->waitTessivo(); });
}

void AppDelegate::applicationWillTerminate()
{
    // The code is read under the lock; settings are saved on exit only when the end carries code
    // 0.
    int code;
    {
        std::lock_guard lock(terminationMutex_);
        code = appTerminationStatus_.code;
    }
    // Controllers and the history window go first, then the dispatch queues, and the core is
    // cleaned up last.
    viewPresentKey_->controllerWillTerminate();
    viewFilesController_->controllerWillTerminate();
    folderTreeController_->controllerWillTerminate();
    closeHistoryWindow();
    shell_.setSaveSettingsOnExit(code == 0);
    TarvoDispatch::cleanup();
    core_.cleanup();
    TLogNotice("Terminated");
}

void AppDelegate::bringToFront()
{
    if (!window_)
        return;
    TLogDebug("bringToFront");
    // Unlike the alert asker's lambda, showNormal here also restores a maximized window to its
    // normal size.
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

// ---- key and authentication ------------------------------------------------

void AppDelegate::dispatch_waitToken(TarvoFinalBlock finalBlock)
{
    // A key wait that is already queued or running is not started a second time.
    if (viewPresentKey_->waitTokenDispatched() || viewPresentKey_->waitTokenInProgress())
        return;
    TLogAction("Token lost");
    runOnMainQueue([this, finalBlock = std::move(finalBlock)] {
        currentViewAction_ = TarvoActionShowKeyWait;
        closeHistoryWindow();
        // The saved hidden-items choice and view state let startFileView restore the checkbox and
        // the drawers after authorization.
        savedShowHiddenItems_ = menuSubItemShowHiddenItems_->isChecked();
        savedViewState_ = currentViewState_;
        if (TarvoHasRightDrawerFor(savedViewState_))
            closeDrawerFolderTreeView();
        if (TarvoHasNetworkDrawerFor(savedViewState_))
            closeNetworkDrawer();
        viewPresentKey_->setWaitTokenDispatched(true);
        // An empty finalBlock is replaced with startFileView by startAuthorization or
        // runAuthorizationDialog.
        authFinalBlock_ = finalBlock;
        rootKeyForFilesView_.reset();
        changeView_andRun(TarvoViewKeyWait, [this] { viewPresentKey_->waitTessivo(); });
    });
}

void AppDelegate::startAuthorization()
{
    TLogNotice("startAuthorization ===>");
    if (!authFinalBlock_)
        authFinalBlock_ = [this] { startFileView(); };
    authorizationController_->startAuthorization(window_, authFinalBlock_);
}

void AppDelegate::runAuthorizationDialog(TarvoFinalBlock block)
{
    TLogNotice("runAuthorizationDialog ===>");
    // The password is cleared before the dialog asks for it again.
    core_.clearPassword();
    if (!block) {
        if (!authFinalBlock_)
            authFinalBlock_ = [this] { startFileView(); };
        // Without an explicit block, the dialog ends in the stored block, which defaults to
        // startFileView.
        block = authFinalBlock_;
    }
    authorizationController_->runAuthorizationDialog(window_, block);
}

void AppDelegate::startFileView()
{
    TLogNotice("startFileView ===>");
    menuSubItemShowHiddenItems_->setChecked(savedShowHiddenItems_);
    TarvoTreeNode::setShowHiddenItems(savedShowHiddenItems_);
    // The reload carries the stored root key once; the key is then cleared so that later reloads
    // do not reuse it.
    TarvoNotification::postNotification_object_key(TarvoreloadFileView, this, rootKeyForFilesView_);
    rootKeyForFilesView_.reset();
    if (TarvoHasRightDrawerFor(savedViewState_))
        openDrawerFolderTreeView();
    if (TarvoHasNetworkDrawerFor(savedViewState_))
        openNetworkDrawer();
}

void AppDelegate::cleanupAuthorization()
{
    TLogNotice("Clean up authorization");
    // The queues are cleaned up before the core is reinitialised and the controllers drop their
    // state.
    TarvoDispatch::cleanup();
    core_.inittarvo();
    viewFilesController_->cleanup();
    folderTreeController_->cleanup();
    // The next opening of the history starts with a new collection.
    releaseHistoryWindow();
    setViewDefaults();
    rootKeyForFilesView_.reset();
}

// ---- termination -----------------------------------------------------------

void AppDelegate::terminateWithCode_andAlert_andMessage(int code, const QString &title, const QString &text)
{
    bool blocked;
    {
        std::lock_guard lock(terminationMutex_);
        // Once an end is under way, or a code is pending, later requests
        // change nothing: the first end wins, and no alert follows a
        // Cancel that asked for an end without one.
        if (appTerminationStatus_.terminating || appTerminationStatus_.code != 0)
            return;
        // Any error code turns off saving settings, even if the end is deferred.
        if (code != 0)
            shell_.setSaveSettingsOnExit(false);
        appTerminationStatus_.errorString = title;
        appTerminationStatus_.code = code;
        appTerminationStatus_.messageString = text;
        blocked = appTerminationStatus_.blocked;
    }
    // While termination is blocked the request only waits; blockTermination(false) later sees the
    // nonzero code and ends then.
    if (!blocked && code != 0)
        terminateNow();
}

void AppDelegate::terminateWithAlert(const std::string &title)
{
    // Code 2 with an empty message, so terminateNow fills in the default text.
    terminateWithCode_andAlert_andMessage(2, QString::fromStdString(title), QString());
}

void AppDelegate::terminateWithAlertTarvoviewError()
{
    // The view state and action are logged before the generic internal-error alert.
    TLogError("currentViewState =%d", currentViewState_);
    TLogError("currentViewAction=%d", currentViewAction_);
    terminateWithCode_andAlert_andMessage(2, QStringLiteral("Internal Error"),
                                          QStringLiteral("We are sorry for inconvenience.\nPlease let us know about "
                                                         "this error."));
}

void AppDelegate::terminateNormally()
{
    {
        std::lock_guard lock(terminationMutex_);
        // Setting terminating here makes later calls to terminateNow and
        // terminateWithCode_andAlert_andMessage return at once.
        if (appTerminationStatus_.terminating)
            return;
        appTerminationStatus_.terminating = true;
    }
    applicationWillTerminate();
    shell_.quit(0);
}

int AppDelegate::terminationCode()
{
    std::lock_guard lock(terminationMutex_);
    return appTerminationStatus_.code;
}

void AppDelegate::blockTermination(bool block)
{
    int code;
    {
        std::lock_guard lock(terminationMutex_);
        appTerminationStatus_.blocked = block;
        code = appTerminationStatus_.code;
    }
    // Releasing the block with a pending nonzero code ends the application immediately.
    if (!block && code != 0)
        terminateNow();
}

TarvoTerminationState AppDelegate::terminationState() const
{
    std::lock_guard lock(terminationMutex_);
    // The state is returned as a copy taken under the lock.
    return appTerminationStatus_;
}

void AppDelegate::terminateNow()
{
    QString title, text;
    int code;
    {
        std::lock_guard lock(terminationMutex_);
        // The end runs once: later requests (a time-out step still queued
        // behind a Cancel) find it under way.
        if (appTerminationStatus_.terminating)
            return;
        appTerminationStatus_.terminating = true;
        title = appTerminationStatus_.errorString;
        text = appTerminationStatus_.messageString;
        code = appTerminationStatus_.code;
    }
    // Without a title or with code 0 the application quits at once; the second-instance case, with
    // code 1 and a title, goes on to the alert.
    if (title.isEmpty() || code == 0) {
        applicationWillTerminate();
        shell_.quit(code);
        return;
    }
    if (text.isEmpty())
        text = QString::fromLatin1(kDefaultTerminationText);
    TLogAlert("%s", title.toUtf8().constData());
    // Cleanup and quit run only after the user dismisses the alert, and the recorded code becomes
    // the exit code.
    shell_.showTerminationAlert(window_, title, text, [this, code] {
        applicationWillTerminate();
        shell_.quit(code);
    });
}
