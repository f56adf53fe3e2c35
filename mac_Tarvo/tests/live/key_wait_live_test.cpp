// The main window from the application's start through the key wait and
// the sign-in, on a virtual display under a window manager, over the real
// core and storage library against the simulated storage server, key and
// front end: where the window stands once the window manager has framed
// it, with the key put in later or already in the reader at start, and
// what the key-wait view shows when the key comes back after its grace
// time and the access code is asked for again. Screenshots go to
// $HALVANE_SCREENSHOT_DIR when it is set.
#include "live_shell.h"
#include "live_pump.h"
#include "AppDelegate.h"
#include "AuthorizationController.h"
#include "FilesViewController.h"
#include "PresentKeyView.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"
#include "TarvoWindowsCore.h"
#include "live_rig.h"
#include "live_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>

using tarvolive::pumpUntil;
using tarvolive::settle;

namespace {

using Shell = tarvolive::QuietShell;

struct Screen : tarvolive::Screen {
    Screen() : tarvolive::Screen("tarvo_key_wait_live_tests") {}
};

// A vault to show once signed in.
void prepareStorage(tarvolive::LiveRig &rig)
{
    ASSERT_NO_FATAL_FAILURE(rig.signIn([](TarvoLib &lib) { ASSERT_EQ(lib.libtarvo_mkdir("/Documents"), 0); }));
    rig.signOut();
}

// The application started as the program starts it, the key's removal
// reported to it as the program has it reported. Each access-code sheet
// that opens first lets the test look (onSheet, with the sheet's number
// from 1), then gets the code typed into it.
struct App {
    App(const std::string &code, TarvoWindowSettings settings = {}) : code_(code)
    {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // no kept code
        TarvoDispatch::installLibraryHook();
        delegate = std::make_unique<AppDelegate>(TarvoWindowsCoreShared(), settings, shell);
        AppDelegate *d = delegate.get();
        TarvoSetKeyRemovedHandler([d] { d->dispatch_waitToken({}); });
        AuthorizationController *sheet = delegate->authorizationController();
        QObject::connect(sheet, &AuthorizationController::sheetOpened, [this, sheet] {
            const int number = ++sheets;
            // Once the sheet's own loop runs.
            QTimer::singleShot(50, sheet, [this, sheet, number] {
                if (onSheet)
                    onSheet(number);
                sheet->passwordSecureTextField()->setText(QString::fromStdString(code_));
                sheet->processPasswordAuth();
            });
        });
        delegate->applicationDidFinishLaunching(true);
    }
    ~App()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        settle();
        TarvoSetKeyRemovedHandler({});
        TarvoCore::sharedInstance().cleanup();
        halvane::dispatch::drain();
        delegate.reset();
    }
    QMainWindow *window() const { return delegate->mainWindow(); }
    // The files view shows the storage, no sheet open, after the given
    // number of sheets.
    bool waitForStorage(int afterSheets)
    {
        const bool shown = pumpUntil(
            [&] {
                FilesViewController *files = delegate->viewFilesController();
                return sheets >= afterSheets && !delegate->authorizationController()->sheetIsOpen() &&
                    delegate->currentViewController() == files && files->outlineView() &&
                    files->outlineView()->treeModel()->root() != nullptr;
            },
            90000);
        settle();
        return shown;
    }

    Shell shell;
    std::unique_ptr<AppDelegate> delegate;
    int sheets = 0;
    std::function<void(int sheet)> onSheet;

private:
    std::string code_;
};

// The frame is known once the window manager has put its title bar on the
// window; then the whole window, title bar included, stands where the
// view's frame puts it, and nothing of it lies beyond the screen.
void expectFrameOnTheScreen(AppDelegate &delegate, const char *view)
{
    SCOPED_TRACE(view);
    QMainWindow *window = delegate.mainWindow();
    const QRect available = window->screen()->availableGeometry();
    EXPECT_TRUE(pumpUntil([&] { return window->frameGeometry().top() < window->geometry().top(); }, 10000))
        << "no title bar came";
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QRect frame = window->frameGeometry();
    EXPECT_GE(frame.top(), available.top()) << "the title bar is above the screen";
    EXPECT_GE(frame.left(), available.left());
    EXPECT_TRUE(available.contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    const int32_t state = delegate.currentViewState();
    const QPoint placed = TarvoGeometryForFrame(delegate.frames().mainFrame[size_t(state)],
                                                QGuiApplication::primaryScreen()->geometry().height())
                              .topLeft();
    EXPECT_LE((frame.topLeft() - placed).manhattanLength(), 1)
        << "view state " << state << ": the window stands at " << frame.x() << "," << frame.y() << ", not at "
        << placed.x() << "," << placed.y();
}

// What the key-wait view shows: its heading and whether its own Cancel is there.
struct KeyWaitLook {
    QString heading;
    bool cancelShown = false;
};

KeyWaitLook keyWaitLook(AppDelegate &delegate)
{
    KeyWaitLook look;
    QWidget *view = delegate.viewPresentKey()->view();
    if (auto *heading = view->findChild<QLabel *>(QStringLiteral("presentKeyHeading")))
        look.heading = heading->text();
    if (auto *cancel = view->findChild<QPushButton *>(QStringLiteral("cancelWaitToken")))
        look.cancelShown = cancel->isVisible();
    return look;
}

// Runs body with a screen and a rig whose storage is prepared.
void withPreparedStorage(const std::function<void(Screen &, tarvolive::LiveRig &)> &body)
{
    halvane::test::runWithKeyRig([&](const std::string &home) {
        Screen screen;
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(prepareStorage(rig));
        body(screen, rig);
    });
}

}  // namespace

// The whole main window, the window manager's title bar and borders
// included, stays on the screen in each view: the key wait, and the files
// view shown after the key came and the access code was typed.
TEST(TarvoKeyWaitLive, TheMainWindowsTitleBarStaysOnTheScreenInEachView)
{
    withPreparedStorage([](Screen &screen, tarvolive::LiveRig &rig) {
        ASSERT_TRUE(rig.keyRig().reader().eject());

        App app(rig.accessCode());
        QMainWindow *window = app.window();
        const QRect available = window->screen()->availableGeometry();
        ASSERT_TRUE(
            pumpUntil([&] { return app.delegate->currentViewController() != nullptr && window->isVisible(); }, 30000));
        ASSERT_EQ(app.delegate->currentViewController(), app.delegate->viewPresentKey()) << "the key wait did not show";
        expectFrameOnTheScreen(*app.delegate, "key wait");
        screen.shot("title-bar-key-wait");
        // The key wait keeps its place in the middle of the screen.
        EXPECT_LE(std::abs(window->frameGeometry().center().x() - available.center().x()), 2);

        ASSERT_TRUE(rig.keyRig().reader().insert());
        ASSERT_TRUE(app.waitForStorage(1)) << "the storage did not show after the access code";
        expectFrameOnTheScreen(*app.delegate, "files view");
        screen.shot("title-bar-files-view");
    });
}

// With the key already in the reader when the application starts, the
// files view comes first, before the window manager has framed the window:
// after the access code its title bar is on the screen all the same.
TEST(TarvoKeyWaitLive, WithTheKeyInTheReaderAtStartTheTitleBarStaysOnTheScreen)
{
    withPreparedStorage([](Screen &screen, tarvolive::LiveRig &rig) {
        App app(rig.accessCode());
        ASSERT_EQ(app.delegate->currentViewController(), app.delegate->viewFilesController());
        ASSERT_TRUE(app.waitForStorage(1)) << "the storage did not show after the access code";
        EXPECT_EQ(app.sheets, 1);
        expectFrameOnTheScreen(*app.delegate, "files view");
        screen.shot("title-bar-key-at-start");
    });
}

// The key pulled for longer than its grace time and put back: the access
// code is asked again over a key-wait view that no longer asks for the key
// nor offers a Cancel of its own beside the sheet's; after the code the
// storage shows again.
TEST(TarvoKeyWaitLive, AKeyBackAfterItsGraceIsAskedForItsCodeOverAViewThatSaysItIsThere)
{
    withPreparedStorage([](Screen &screen, tarvolive::LiveRig &rig) {
        TarvoWindowSettings settings;
        settings.lostTokenDelayMaxTime = 3;
        App app(rig.accessCode(), settings);
        ASSERT_TRUE(app.waitForStorage(1));
        TarvoWindowsCore &core = TarvoWindowsCoreShared();
        ASSERT_EQ(core.authStatus(), 0);

        ASSERT_TRUE(rig.keyRig().reader().eject());
        ASSERT_TRUE(
            pumpUntil([&] { return app.delegate->currentViewController() == app.delegate->viewPresentKey(); }, 30000))
            << "no key wait after the key was pulled";
        const KeyWaitLook waiting = keyWaitLook(*app.delegate);
        EXPECT_EQ(waiting.heading.toStdString(), "Please present your Tessivo");
        EXPECT_TRUE(waiting.cancelShown);
        // The grace runs out: the authentication is dropped.
        ASSERT_TRUE(pumpUntil([&] { return core.authStatus() != 0; }, 30000)) << "the grace never ran out";

        KeyWaitLook underSheet;
        bool sheetOverKeyWait = false;
        app.onSheet = [&](int number) {
            if (number != 2)
                return;
            sheetOverKeyWait = app.delegate->currentViewController() == app.delegate->viewPresentKey();
            underSheet = keyWaitLook(*app.delegate);
            screen.shot("key-back-after-grace-sheet");
        };
        ASSERT_TRUE(rig.keyRig().reader().insert());
        ASSERT_TRUE(app.waitForStorage(2)) << "the storage did not show after the second access code";
        EXPECT_EQ(app.sheets, 2);
        EXPECT_TRUE(sheetOverKeyWait);
        EXPECT_NE(underSheet.heading.toStdString(), "Please present your Tessivo")
            << "the view still asks for the key that is there";
        EXPECT_FALSE(underSheet.heading.isEmpty());
        EXPECT_FALSE(underSheet.cancelShown) << "a second Cancel beside the sheet's";
        screen.shot("key-back-after-grace-files");
    });
}
