// The main window's view states: frames, titles and the two drawers.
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

// ---- view states -----------------------------------------------------------

int32_t AppDelegate::nextViewStateFor(int32_t action) { return TarvoNextViewState(currentViewState_, action); }

// Recomputes and stores the state from the live UI: the present-key view if it is current, else
// the two drawer check marks. For example, network checked and tree unchecked gives
// TarvoViewFilesNetwork.
int32_t AppDelegate::currentViewState()
{
    if (currentViewController_ && currentViewController_ == viewPresentKey_.get()) {
        currentViewState_ = TarvoViewKeyWait;
    } else {
        const bool network = isNetworkOperationsView();
        const bool tree = isDrawerFolderTreeView();
        currentViewState_ = network && tree ? TarvoViewFilesBoth
            : network                       ? TarvoViewFilesNetwork
            : tree                          ? TarvoViewFilesTree
                                            : TarvoViewFiles;
    }
    return currentViewState_;
}

bool AppDelegate::isDrawerFolderTreeView() const { return menuSubItemTarvoTreeView_->isChecked(); }

bool AppDelegate::isNetworkOperationsView() const { return menuSubItemNetworkOperationsView_->isChecked(); }

// The state is refreshed first so the check below and any later frame logic see the current
// drawers.
void AppDelegate::changeView_andRun(int32_t view, TarvoFinalBlock block)
{
    currentViewState();
    TarvoViewController *next = nullptr;
    // Waiting for the key swaps in the present-key view only if it is not already current. Any
    // other requested view means the files view, which is only reactivated when it is already
    // showing.
    if (view == TarvoViewKeyWait) {
        if (currentViewController_ != viewPresentKey_.get())
            next = viewPresentKey_.get();
    } else if (currentViewController_ == viewFilesController_.get()) {
        viewFilesController_->activateView();
    } else {
        next = viewFilesController_.get();
    }
    // On a swap the old view leaves the container and the menus are hidden, leaving only the
    // Window menu. The new controller then fills the same container.
    if (next) {
        if (currentViewController_)
            currentViewController_->removeFromSuperview(currentView_);
        hideAllMenuItems();
        currentViewController_ = next;
        next->addToSuperview(currentView_);
    }
    // The block is queued rather than run inline, so it runs after the swap and only while this
    // object still exists.
    if (block)
        runOnMainQueue(std::move(block));
}

void AppDelegate::applyFrame(int32_t state)
{
    // Only states 0 to 5 index the frame table. Any other value, or a closed window, leaves the
    // window where it is.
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
    // A move of a shown window places its client area by the frame the
    // window manager is known to have put around it. Just after the first
    // show that frame is not known yet (the files view comes at once when
    // the key is in the reader at start), and the title bar would land
    // above the place. Asking for the frame's position leaves the window
    // manager to put its frame there, known or not.
    if (QWindow *handle = window_->windowHandle())
        handle->setFramePosition(placed.topLeft());
    else
        window_->move(placed.topLeft());
    window_->update();
}

void AppDelegate::changeWindowFrameFor(int32_t action)
{
    // The next state is worked out from the stored state, not from the live check marks. Callers
    // therefore run this before actionFinished recomputes the state.
    const int32_t next = nextViewStateFor(action);
    if (next == currentViewState_)
        return;
    if (next == TarvoViewError)
        return terminateWithAlertTarvoviewError();
    applyFrame(next);
}

void AppDelegate::actionFinished()
{
    // Ends an action: the stored state follows the check marks again, and the tick counter returns
    // to 0. At least one refreshTime is then needed before a frame is saved again.
    currentViewState();
    currentViewAction_ = TarvoActionNone;
    ticsSaveViewState_ = 0;
}

void AppDelegate::refreshTime() { ++ticsSaveViewState_; }

void AppDelegate::saveCurrentViewState() { saveCurrentViewStateAndSetAction(TarvoActionNone); }

void AppDelegate::storeWindowFrameFor(int32_t state)
{
    const QScreen *primary = QGuiApplication::primaryScreen();
    const int primaryHeight = primary ? primary->geometry().height() : 0;
    // Where the whole window stands, with the client area's size: what
    // applyFrame places, so a view left and shown again does not creep
    // down by the title bar's height.
    const TarvoFrame now = TarvoFrameFromGeometry(QRect(window_->pos(), window_->size()), primaryHeight);
    // The slots are shared on purpose. Saving the files frame also sets the tree frame's y and
    // height, and the reverse, so opening or closing the tree keeps the window's vertical place
    // and height. The key-wait slot keeps only its origin.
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
        // The drawer width is stored only when it moved by more than one point, which ignores
        // rounding jitter.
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
    // The action is recorded before the checks so that the drawer callbacks can read it. An
    // impossible transition ends the application instead.
    currentViewAction_ = action;
    if (TarvoNextViewState(currentViewState_, action) == TarvoViewError)
        return terminateWithAlertTarvoviewError();
    // The frame saved is that of the state being left, because currentViewState_ has not been
    // updated yet. A tick count of zero or less skips the save.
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
    // These read the defaults from the settings only; the window is not touched here apart from
    // the frame table.
    savedShowHiddenItems_ = settings_.showHiddenItems != 0;
    savedViewState_ = settings_.drawerFolderTreeViewState != 0 ? TarvoViewFilesTree : TarvoViewFiles;
    ticsSaveViewState_ = 0;
    TarvoFrame screen;
    const QScreen *primary = QGuiApplication::primaryScreen();
    // The window's own screen is used when it has one, else the primary screen. With no screen at
    // all, the default TarvoFrame is passed on.
    const QScreen *own = window_ && window_->windowHandle() ? window_->windowHandle()->screen() : primary;
    if (own && primary)
        screen = TarvoFrameFromScreen(own->availableGeometry(), primary->geometry().height());
    TLogDebug("ScreenFrame.origin=(%.0f, %.0f)  size=(%.0f, %.0f)", screen.x, screen.y, screen.width, screen.height);
    frames_.setViewDefaults(settings_.layout, screen);
}

void AppDelegate::openDrawerFolderTreeView()
{
    // The frame of the state being left is saved before the check changes, and the check is set
    // before the drawer opens. drawerWillOpen thus sees the OpenTree action and sizes the drawer.
    saveCurrentViewStateAndSetAction(TarvoActionOpenTree);
    menuSubItemTarvoTreeView_->setChecked(true);
    // The tree view is put into the drawer's container the first time; later opens only refresh
    // it.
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
    // A failed transition has already started the end, so the drawer is left as it is.
    if (terminationCode() != 0)
        return;
    menuSubItemTarvoTreeView_->setChecked(false);
    // actionFinished is not called here; drawerDidClose calls it once the drawer reports that it
    // has closed.
    rightDrawer_->close();
}

void AppDelegate::openNetworkDrawer()
{
    // A stored state that already includes the network drawer makes a repeated open do nothing.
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
    // An invalid state and action pair ends the application before the drawer opens.
    if (TarvoNextViewState(currentViewState_, currentViewAction_) == TarvoViewError)
        return terminateWithAlertTarvoviewError();
    // The drawer's content is sized from the saved frames only when its own open action is
    // running. A drawer opened any other way keeps its size.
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
    // A close that finishes its own action shrinks the drawer to its minimum and recomputes the
    // state. The window then takes that state's saved frame below.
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
    // Any drag resize blocks frame saving. The counter starts at -6, so saves resume only after
    // seven refreshTime calls (−6 → 1). Dragging below a drawer's minimum closes that drawer, and
    // the size is returned unchanged.
    ticsSaveViewState_ = -6;
    if (drawer == rightDrawer_ && size.width() < frames_.rightDrawerMinSize)
        closeDrawerFolderTreeView();
    else if (drawer == bottomDrawer_ && size.height() < frames_.bottomDrawerMinSize)
        closeNetworkDrawer();
    return size;
}
