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
static void initArt()
{
    Q_INIT_RESOURCE(TarvoArt);
}

namespace {

constexpr const char *kDefaultTerminationText = "Tarvo Safe Storage will be closed";

class QtAppShell final : public TarvoAppShell {
public:
    void setSaveSettingsOnExit(bool save) override { TarvoConfig::sharedInstance().saveOnExit(save); }
    void showTerminationAlert(QWidget *window, const QString &title, const QString &text,
                              std::function<void()> done) override
    {
        alert_ = std::make_unique<halvane::gui::Alert>();
        alert_->setStyle(halvane::gui::Alert::Style::Critical);
        alert_->setMessageText(title);
        alert_->setInformativeText(text);
        alert_->beginSheetModalForWindow(window, [done](int, const std::any &) {
            if (done)
                done();
        });
    }
    void quit(int code) override { QCoreApplication::exit(code); }
    bool openURL(const QUrl &url) override { return QDesktopServices::openUrl(url); }

private:
    std::unique_ptr<halvane::gui::Alert> alert_;
};

// A window whose close is the application's normal end.
class TarvoMainWindow : public QMainWindow {
public:
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        QMainWindow::closeEvent(event);
        if (willClose)
            willClose();
    }
};

}  // namespace

std::unique_ptr<TarvoAppShell> TarvoMakeAppShell()
{
    return std::make_unique<QtAppShell>();
}

AppDelegate::AppDelegate(TarvoWindowsCore &core, TarvoWindowSettings settings, TarvoAppShell &shell, QObject *parent)
    : QObject(parent), core_(core), settings_(std::move(settings)), shell_(shell)
{
    // Set-up: icons, the window and its parts, the frame table, the controllers.
    initArt();
    toolBarIsVisible_ = false;
    loadIcons();
    buildWindow();
    setViewDefaults();
    currentViewState_ = currentViewAction_ = TarvoViewNone;
    authorizationController_ = std::make_unique<AuthorizationController>(*this, core_, settings_);
    viewPresentKey_ = std::make_unique<PresentKeyView>(*this, core_, settings_);
    viewFilesController_ = std::make_unique<FilesViewController>(*this, core_);
    makeFolderTree();
    authFinalBlock_ = nullptr;
    rootKeyForFilesView_.reset();
    rightDrawer_->setDelegate(this);
    bottomDrawer_->setDelegate(this);
    TarvoDispatch::setTerminationHooks(this);
    // The operations' alerts become window alerts.
    alertAsker_ = std::make_unique<TarvoQtAlertAsker>();
    TarvoCoreOparations::setAlertAsker(alertAsker_.get());
}

AppDelegate::~AppDelegate()
{
    historyWindowController_.reset();
    TarvoDispatch::setTerminationHooks(nullptr);
    if (TarvoCoreOparations::alertAsker() == alertAsker_.get())
        TarvoCoreOparations::setAlertAsker(nullptr);
    TarvoNotification::removeObserver(this, "TarvorefreshTime");
    // The controllers' views live in the window; the window goes first.
    if (currentViewController_)
        currentViewController_->removeFromSuperview(currentView_);
    delete window_.data();
}

// ---- set-up ----------------------------------------------------------------

void AppDelegate::loadIcons()
{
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
    icons_["serviceFileIcon"] = style ? style->standardIcon(QStyle::SP_FileDialogDetailedView) : QIcon();
}

QIcon AppDelegate::icon(const std::string &name) const
{
    const auto it = icons_.find(name);
    return it == icons_.end() ? QIcon() : it->second;
}

void AppDelegate::buildWindow()
{
    auto *window = new TarvoMainWindow;
    window->setObjectName(QStringLiteral("TarvoMainWindow"));
    window->setWindowIcon(icon("vaultStorageImage"));
    window->willClose = [this] {
        if (viewFilesController_)
            viewFilesController_->mainWindowWillClose();
        // Closing the main window is the normal end.
        terminateNormally();
    };
    window_ = window;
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
    connect(quit, &QAction::triggered, this, [this] { terminateNormally(); });

    QMenu *file = bar->addMenu(QStringLiteral("File"));
    menuItemFile_ = file->menuAction();
    QAction *refresh = file->addAction(icon("refreshIcon"), QStringLiteral("Refresh All Views"));
    connect(refresh, &QAction::triggered, this, [this] { clickMenuRefreshAllViews(); });

    QMenu *view = bar->addMenu(QStringLiteral("View"));
    menuItemView_ = view->menuAction();
    menuSubItemTarvoTreeView_ = view->addAction(QStringLiteral("Folder Tree"));
    menuSubItemTarvoTreeView_->setCheckable(true);
    connect(menuSubItemTarvoTreeView_, &QAction::triggered, this, [this](bool on) {
        // The item has already flipped: its state before the click decides.
        menuSubItemTarvoTreeView_->setChecked(!on);
        on ? openDrawerFolderTreeView() : closeDrawerFolderTreeView();
    });
    menuSubItemNetworkOperationsView_ = view->addAction(QStringLiteral("Network Operations"));
    menuSubItemNetworkOperationsView_->setCheckable(true);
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
    connect(menuSubItemShowHiddenItems_, &QAction::triggered, this, [this](bool on) {
        menuSubItemShowHiddenItems_->setChecked(!on);
        clickMenuShowHiddenItems();
    });
    menuSubItemExpand_ = view->addAction(QStringLiteral("Expand all subfolders"));
    connect(menuSubItemExpand_, &QAction::triggered, this, [this] { clickMenuExpandSubfolders(); });
    menuSubItemExpandAll_ = view->addAction(QStringLiteral("Expand all subfolders recursively"));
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
    connect(minimize, &QAction::triggered, window_, &QWidget::showMinimized);

    QMenu *help = bar->addMenu(QStringLiteral("Help"));
    menuItemHelp_ = help->menuAction();
    QAction *helpItem = help->addAction(QStringLiteral("Vexlor Tarvo Help"));
    connect(helpItem, &QAction::triggered, this, [this] { clickMenuHelp(); });
}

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
    connect(tree, &QAction::triggered, this, [this] { menuSubItemTarvoTreeView_->trigger(); });
    QAction *network = toolBar_->addAction(icon("cloudIcon"), QStringLiteral("Network"));
    connect(network, &QAction::triggered, this, [this] { menuSubItemNetworkOperationsView_->trigger(); });
    toolBarItemHistory_ =
        toolBar_->addAction(style->standardIcon(QStyle::SP_FileDialogDetailedView), QStringLiteral("History"));
    connect(toolBarItemHistory_, &QAction::triggered, this, [this] { clickMenuVaultHistory(); });
    toolBarItemDelete_ = toolBar_->addAction(style->standardIcon(QStyle::SP_TrashIcon), QStringLiteral("Delete"));
    toolBarItemDelete_->setEnabled(false);
    toolBar_->hide();
}

// ---- life cycle ------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching(bool isPrimaryInstance)
{
    // 1-2: every top-level item hidden; the window out of sight.
    hideAllMenuItems();
    menuItem_hide(menuItemWindow_, true);
    window_->hide();
    // 3
    TarvoNotification::addObserver(this, "TarvorefreshTime", [this](const halvane::notify::Notification &) {
        refreshTime();
    });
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
        const auto key = rootKeyForFilesView_;
        dispatch::mainQueue()->async([this, key] {
            TarvoNotification::postNotification_object_key(TarvoreloadFileView, this, key);
            rootKeyForFilesView_.reset();
        });
    } else {
        currentViewController_ = viewPresentKey_.get();
        viewPresentKey_->addToSuperview(currentView_);
        dispatch::mainQueue()->async([this] { viewPresentKey_->waitTessivo(); });
    }
    // 6: one instance per user.
    if (!isPrimaryInstance) {
        terminateWithCode_andAlert_andMessage(1,
                                              QStringLiteral("Another instance of %1 is already running.")
                                                  .arg(applicationName_),
                                              QStringLiteral("This new copy will now quit."));
        return;
    }
    // 8 (the operating system's version test) has no counterpart here.
    // 9
    menuItem_hide(menuItemView_, true);
    menuItem_hide(menuItemWindow_, false);
    if (settings_.showToolBar != 0)
        toolBarIsVisible_ = true;
    toolBarItemTarvoBackward_->setEnabled(false);
    toolBarItemTarvoForward_->setEnabled(false);
    menuSubItemShowHiddenItems_->setChecked(savedShowHiddenItems_);
    TLogNotice("authorization started ===>");
    dispatch::mainQueue()->async([this] { viewPresentKey_->waitTessivo(); });
}

void AppDelegate::applicationWillTerminate()
{
    int code;
    {
        std::lock_guard lock(terminationMutex_);
        code = appTerminationStatus_.code;
    }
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
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

// ---- key and authentication ------------------------------------------------

void AppDelegate::dispatch_waitToken(TarvoFinalBlock finalBlock)
{
    if (viewPresentKey_->waitTokenDispatched() || viewPresentKey_->waitTokenInProgress())
        return;
    TLogAction("Token lost");
    dispatch::mainQueue()->async([this, finalBlock = std::move(finalBlock)] {
        currentViewAction_ = TarvoActionShowKeyWait;
        closeHistoryWindow();
        savedShowHiddenItems_ = menuSubItemShowHiddenItems_->isChecked();
        savedViewState_ = currentViewState_;
        if (TarvoHasRightDrawerFor(savedViewState_))
            closeDrawerFolderTreeView();
        if (TarvoHasNetworkDrawerFor(savedViewState_))
            closeNetworkDrawer();
        viewPresentKey_->setWaitTokenDispatched(true);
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
    core_.clearPassword();
    if (!block) {
        if (!authFinalBlock_)
            authFinalBlock_ = [this] { startFileView(); };
        block = authFinalBlock_;
    }
    authorizationController_->runAuthorizationDialog(window_, block);
}

void AppDelegate::startFileView()
{
    TLogNotice("startFileView ===>");
    menuSubItemShowHiddenItems_->setChecked(savedShowHiddenItems_);
    TarvoTreeNode::setShowHiddenItems(savedShowHiddenItems_);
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
        if (code != 0)
            shell_.setSaveSettingsOnExit(false);
        appTerminationStatus_.errorString = title;
        appTerminationStatus_.code = code;
        appTerminationStatus_.messageString = text;
        blocked = appTerminationStatus_.blocked;
    }
    if (!blocked && code != 0)
        terminateNow();
}

void AppDelegate::terminateWithAlert(const std::string &title)
{
    terminateWithCode_andAlert_andMessage(2, QString::fromStdString(title), QString());
}

void AppDelegate::terminateWithAlertTarvoviewError()
{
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
    if (!block && code != 0)
        terminateNow();
}

TarvoTerminationState AppDelegate::terminationState() const
{
    std::lock_guard lock(terminationMutex_);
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
    if (title.isEmpty() || code == 0) {
        applicationWillTerminate();
        shell_.quit(code);
        return;
    }
    if (text.isEmpty())
        text = QString::fromLatin1(kDefaultTerminationText);
    TLogAlert("%s", title.toUtf8().constData());
    shell_.showTerminationAlert(window_, title, text, [this, code] {
        applicationWillTerminate();
        shell_.quit(code);
    });
}

// ---- view states -----------------------------------------------------------

int32_t AppDelegate::nextViewStateFor(int32_t action)
{
    return TarvoNextViewState(currentViewState_, action);
}

int32_t AppDelegate::currentViewState()
{
    if (currentViewController_ && currentViewController_ == viewPresentKey_.get()) {
        currentViewState_ = TarvoViewKeyWait;
    } else {
        const bool network = isNetworkOperationsView();
        const bool tree = isDrawerFolderTreeView();
        currentViewState_ = network && tree ? TarvoViewFilesBoth
                            : network       ? TarvoViewFilesNetwork
                            : tree          ? TarvoViewFilesTree
                                            : TarvoViewFiles;
    }
    return currentViewState_;
}

bool AppDelegate::isDrawerFolderTreeView() const
{
    return menuSubItemTarvoTreeView_->isChecked();
}

bool AppDelegate::isNetworkOperationsView() const
{
    return menuSubItemNetworkOperationsView_->isChecked();
}

void AppDelegate::changeView_andRun(int32_t view, TarvoFinalBlock block)
{
    currentViewState();
    TarvoViewController *next = nullptr;
    if (view == TarvoViewKeyWait) {
        if (currentViewController_ != viewPresentKey_.get())
            next = viewPresentKey_.get();
    } else if (currentViewController_ == viewFilesController_.get()) {
        viewFilesController_->activateView();
    } else {
        next = viewFilesController_.get();
    }
    if (next) {
        if (currentViewController_)
            currentViewController_->removeFromSuperview(currentView_);
        hideAllMenuItems();
        currentViewController_ = next;
        next->addToSuperview(currentView_);
    }
    if (block)
        dispatch::mainQueue()->async(std::move(block));
}

void AppDelegate::applyFrame(int32_t state)
{
    if (!window_ || state < 0 || state > 5)
        return;
    const QScreen *primary = QGuiApplication::primaryScreen();
    const int primaryHeight = primary ? primary->geometry().height() : 0;
    // The table's origin is where the whole window goes, the title bar and
    // borders the window manager adds included (setGeometry would put the
    // client area there and push the title bar above the screen's top);
    // its size is the client area's, as the window's content wants it.
    const QRect placed = TarvoGeometryForFrame(frames_.mainFrame[size_t(state)], primaryHeight);
    window_->resize(placed.size());
    window_->move(placed.topLeft());
    window_->update();
}

void AppDelegate::changeWindowFrameFor(int32_t action)
{
    const int32_t next = nextViewStateFor(action);
    if (next == currentViewState_)
        return;
    if (next == TarvoViewError)
        return terminateWithAlertTarvoviewError();
    applyFrame(next);
}

void AppDelegate::actionFinished()
{
    currentViewState();
    currentViewAction_ = TarvoActionNone;
    ticsSaveViewState_ = 0;
}

void AppDelegate::refreshTime()
{
    ++ticsSaveViewState_;
}

void AppDelegate::saveCurrentViewState()
{
    saveCurrentViewStateAndSetAction(TarvoActionNone);
}

void AppDelegate::storeWindowFrameFor(int32_t state)
{
    const QScreen *primary = QGuiApplication::primaryScreen();
    const int primaryHeight = primary ? primary->geometry().height() : 0;
    // Where the whole window stands, with the client area's size: what
    // applyFrame places, so a view left and shown again does not creep
    // down by the title bar's height.
    const TarvoFrame now = TarvoFrameFromGeometry(QRect(window_->pos(), window_->size()), primaryHeight);
    auto &f = frames_.mainFrame;
    switch (state) {
    case TarvoViewKeyWait:
        f[1].x = now.x;
        f[1].y = now.y;
        break;
    case TarvoViewFiles:
        f[2] = now;
        f[3].y = now.y;
        f[3].height = now.height;
        break;
    case TarvoViewFilesTree: {
        f[3] = now;
        f[2].y = now.y;
        f[2].height = now.height;
        const double width = rightDrawer_->contentSize().width();
        if (std::fabs(width - frames_.rightDrawerSize) > 1.0) {
            frames_.rightDrawerSize = float(width);
            TLogDebug("saveCurrentViewState:%d: origin=(%.0f, %.0f)  size=(%.0f, %.0f) : rightDrawer=%.0f", state,
                      now.x, now.y, now.width, now.height, width);
        }
        break;
    }
    case TarvoViewFilesNetwork:
    case TarvoViewFilesBoth: {
        f[size_t(state)] = now;
        const double height = bottomDrawer_->contentSize().height();
        if (std::fabs(height - frames_.networkDrawerSize) > 1.0) {
            frames_.networkDrawerSize = float(height);
            TLogDebug("saveCurrentViewState:%d: origin=(%.0f, %.0f)  size=(%.0f, %.0f) : networkDrawer=%.0f", state,
                      now.x, now.y, now.width, now.height, height);
        }
        break;
    }
    default:
        break;
    }
}

void AppDelegate::saveCurrentViewStateAndSetAction(int32_t action)
{
    currentViewAction_ = action;
    if (TarvoNextViewState(currentViewState_, action) == TarvoViewError)
        return terminateWithAlertTarvoviewError();
    if (ticsSaveViewState_ <= 0 || !window_)
        return;
    storeWindowFrameFor(currentViewState_);
}

void AppDelegate::changeWindowTitle(const std::optional<QString> &text)
{
    if (window_)
        window_->setWindowTitle(text ? QStringLiteral("Vexlor Tarvo Storage: %1").arg(*text)
                                     : QStringLiteral("Vexlor Tarvo Storage"));
    saveCurrentViewStateAndSetAction(TarvoActionNone);
}

void AppDelegate::setViewDefaults()
{
    TLogDebug("setViewDefaults");
    savedShowHiddenItems_ = settings_.showHiddenItems != 0;
    savedViewState_ = settings_.drawerFolderTreeViewState != 0 ? TarvoViewFilesTree : TarvoViewFiles;
    ticsSaveViewState_ = 0;
    TarvoFrame screen;
    const QScreen *primary = QGuiApplication::primaryScreen();
    const QScreen *own = window_ && window_->windowHandle() ? window_->windowHandle()->screen() : primary;
    if (own && primary)
        screen = TarvoFrameFromScreen(own->availableGeometry(), primary->geometry().height());
    TLogDebug("ScreenFrame.origin=(%.0f, %.0f)  size=(%.0f, %.0f)", screen.x, screen.y, screen.width, screen.height);
    frames_.setViewDefaults(settings_.layout, screen);
}

void AppDelegate::openDrawerFolderTreeView()
{
    saveCurrentViewStateAndSetAction(TarvoActionOpenTree);
    menuSubItemTarvoTreeView_->setChecked(true);
    if (folderTreeController_->view()->parentWidget() != folderTreeContainer_)
        folderTreeController_->addToSuperview(folderTreeContainer_);
    else
        folderTreeController_->refreshView();
    rightDrawer_->open();
    changeWindowFrameFor(TarvoActionOpenTree);
    actionFinished();
}

void AppDelegate::closeDrawerFolderTreeView()
{
    saveCurrentViewStateAndSetAction(TarvoActionCloseTree);
    if (terminationCode() != 0)
        return;
    menuSubItemTarvoTreeView_->setChecked(false);
    rightDrawer_->close();
}

void AppDelegate::openNetworkDrawer()
{
    if (TarvoHasNetworkDrawerFor(currentViewState_))
        return;
    saveCurrentViewStateAndSetAction(TarvoActionOpenNetwork);
    menuSubItemNetworkOperationsView_->setChecked(true);
    bottomDrawer_->open();
    changeWindowFrameFor(TarvoActionOpenNetwork);
    actionFinished();
}

void AppDelegate::closeNetworkDrawer()
{
    if (!TarvoHasNetworkDrawerFor(currentViewState_))
        return;
    saveCurrentViewStateAndSetAction(TarvoActionCloseNetwork);
    menuSubItemNetworkOperationsView_->setChecked(false);
    bottomDrawer_->close();
}

void AppDelegate::drawerWillOpen(halvane::gui::Drawer *drawer)
{
    if (TarvoNextViewState(currentViewState_, currentViewAction_) == TarvoViewError)
        return terminateWithAlertTarvoviewError();
    if (currentViewAction_ == TarvoActionOpenTree && drawer == rightDrawer_) {
        frames_.setRightDrawerSize();
        drawer->setContentSize({frames_.rightDrawerSize, drawer->contentSize().height()});
    } else if (currentViewAction_ == TarvoActionOpenNetwork && drawer == bottomDrawer_) {
        frames_.setNetworkDrawerSizeFor(currentViewState_);
        drawer->setContentSize({drawer->contentSize().width(), frames_.networkDrawerSize});
    }
}

void AppDelegate::drawerDidClose(halvane::gui::Drawer *drawer)
{
    if (currentViewAction_ == TarvoActionCloseNetwork && drawer == bottomDrawer_) {
        drawer->setContentSize({drawer->contentSize().width(), frames_.bottomDrawerMinSize});
        actionFinished();
    } else if (currentViewAction_ == TarvoActionCloseTree && drawer == rightDrawer_) {
        drawer->setContentSize({frames_.rightDrawerMinSize, drawer->contentSize().height()});
        actionFinished();
    }
    currentViewAction_ = TarvoActionNone;
    applyFrame(currentViewState_);
}

QSizeF AppDelegate::drawerWillResizeContents_toSize(halvane::gui::Drawer *drawer, QSizeF size)
{
    ticsSaveViewState_ = -6;
    if (drawer == rightDrawer_ && size.width() < frames_.rightDrawerMinSize)
        closeDrawerFolderTreeView();
    else if (drawer == bottomDrawer_ && size.height() < frames_.bottomDrawerMinSize)
        closeNetworkDrawer();
    return size;
}

// ---- menus -----------------------------------------------------------------

void AppDelegate::menuItem_hide(QAction *item, bool hide)
{
    if (!item)
        return;
    item->setVisible(!hide);
    item->setEnabled(!hide);
}

void AppDelegate::hideAllMenuItems()
{
    for (QAction *item : {menuItemTarvo_, menuItemFile_, menuItemView_, menuItemHelp_})
        menuItem_hide(item, true);
    menuItem_hide(menuItemWindow_, false);
}

bool AppDelegate::showHiddenItems() const
{
    return menuSubItemShowHiddenItems_->isChecked();
}

void AppDelegate::clickMenuShowHiddenItems()
{
    menuSubItemShowHiddenItems_->setChecked(!menuSubItemShowHiddenItems_->isChecked());
    TarvoTreeNode::setShowHiddenItems(menuSubItemShowHiddenItems_->isChecked());
    if (const auto root = core_.tarvoRoot())
        root->fillIndexPath();
    TarvoNotification::postNotification_object_key(TarvoreloadFileView, this, std::nullopt);
    TarvoNotification::postNotification_object_key("TarvoreloadLocalView", this, std::nullopt);
}

void AppDelegate::clickMenuHelp()
{
    // Only an https page, opened by the desktop, never through a shell.
    shell_.openURL(TarvoHelpURL(settings_.helpURL));
}

void AppDelegate::clickMenuShowToolbar()
{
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
    TarvoFilesViewParts *parts = viewFilesController_->parts();
    if (!parts)
        return;
    parts->commands().expandRightRootSubfoldersRecursively(
        all, isDrawerFolderTreeView() ? TarvoexpandFolderTreeItem : TarvoexpandRightItem);
}

// ---- folder tree -------------------------------------------------------------

void AppDelegate::makeFolderTree()
{
    FolderTreeViewController::Owner owner;
    // The files view's move to the trash, with its question.
    owner.moveToTrash = [this](const std::vector<TarvoObjectKey> &keys, FolderTreeViewController *, bool deleteButton) {
        viewFilesController_->moveToTrash(keys, deleteButton);
    };
    owner.textDidEndEditing = [this](const QString &text, FolderTreeViewController *tree) {
        viewFilesController_->textDidEndEditing(
            text, [tree](const std::string &name) { tree->textDidEndRenameEditing(QString::fromStdString(name)); });
    };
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
    if (!historyWindowController_) {
        auto reader = historyReader_ ? historyReader_ : halvane::history::TarvoHistoryOperations::historyReader();
        historyWindowController_ = std::make_unique<HistoryWindowController>(
            std::move(reader), TarvoConfig::sharedInstance().intForKey("defaultHistoryDepth"));
    }
    historyWindowController_->showWindow();
}

void AppDelegate::clickMenuVaultHistory()
{
    if (historyWindowController_ && historyWindowController_->isOpened()) {
        closeHistoryWindow();
        return;
    }
    // The history of the vault the storage pane shows.
    TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
    openHistory();
}

void AppDelegate::closeHistoryWindow()
{
    if (historyWindowController_)
        historyWindowController_->closeHistory();
}

void AppDelegate::releaseHistoryWindow()
{
    closeHistoryWindow();
    historyWindowController_.reset();
}

const std::vector<halvane::history::TarvoHistoryRecord> *AppDelegate::historyRecorsArray() const
{
    return historyWindowController_ ? historyWindowController_->historyRecorsArray() : nullptr;
}

std::optional<std::string> AppDelegate::historyVaultName() const
{
    return historyWindowController_ ? historyWindowController_->historyVaultName() : std::nullopt;
}
