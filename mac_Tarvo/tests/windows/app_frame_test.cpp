/*
 * Tests AppDelegate's frame on its own: how it ends (codes, alerts, saved settings, held and
 * repeated ends), which help page it opens, how it starts with and without the key, view-state
 * changes from the drawers, and the trash icons. It also checks that the operations' alert asker
 * shows on the main thread and is removed with the frame. Each test builds its own FakeCore,
 * RecordingShell and AppDelegate with quickSettings and reads the outcome from the shell's quits,
 * alerts, saveOnExit and opened lists. Work the frame queues at start must not touch the core
 * after the frame is destroyed.
 */
#include "windows_fixture.h"

#include "AuthorizationController.h"
#include "FilesViewController.h"
#include "PresentKeyView.h"
#include "TarvoOutlineView.h"

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QAction>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {
TarvoWindowSettings quickSettings()
{
    // Default settings with presentKeyMaxTime set to zero, shared by every delegate built in this
    // file.
    TarvoWindowSettings s;
    s.presentKeyMaxTime = 0;
    return s;
}
}  // namespace

TEST(TarvoAppFrame, TerminationCodesAlertsAndSettings)
{
    testApp();
    struct Case {
        const char *what;
        int code;
        QString title, text;
        bool alert;
        QString alertText;
    };
    // Code -1 ends without an alert. An empty text on code 2 falls back to the default closing
    // line, a text given for it is used as is, and code 1 is the second-instance end.
    const std::vector<Case> cases = {
        {"key view Cancel", -1, {}, {}, false, {}},
        {"failure with the default text", 2, "Tessivo Time-out", {}, true, "Tarvo Safe Storage will be closed"},
        {"failure with its own text", 2, "Internal Error", "Please let us know.", true, "Please let us know."},
        {"second instance", 1, "Another instance of Vexlor Tarvo is already running.", "This new copy will now quit.",
         true, "This new copy will now quit."},
    };
    for (const Case &c : cases) {
        FakeCore core;
        RecordingShell shell;
        AppDelegate app(core, quickSettings(), shell);
        app.terminateWithCode_andAlert_andMessage(c.code, c.title, c.text);
        EXPECT_EQ(shell.quits, std::vector<int>{c.code}) << c.what;
        // Every case here has a non-zero code, so none of them may save the settings.
        EXPECT_EQ(shell.saveOnExit, false) << c.what << ": a non-zero code never saves the settings";
        ASSERT_EQ(shell.alerts.size(), c.alert ? 1u : 0u) << c.what;
        if (c.alert) {
            EXPECT_EQ(shell.alerts[0].title, c.title) << c.what;
            EXPECT_EQ(shell.alerts[0].text, c.alertText) << c.what;
        }
    }
}

TEST(TarvoAppFrame, AHeldTerminationWaitsAndTheFirstEndWins)
{
    testApp();
    FakeCore core;
    RecordingShell shell;
    AppDelegate app(core, quickSettings(), shell);

    // Code 0 only records the texts; a later release ends nothing.
    app.terminateWithCode_andAlert_andMessage(0, "ignored", "ignored");
    app.blockTermination(true);
    // Releasing the hold with only a recorded code 0 must leave the shell's quits empty.
    app.blockTermination(false);
    EXPECT_TRUE(shell.quits.empty());

    // Held by a timed loop: the end waits for the release.
    app.blockTermination(true);
    app.terminateWithCode_andAlert_andMessage(-1, {}, {});
    EXPECT_TRUE(shell.quits.empty());
    // While held, the code is recorded but the shell is not asked to quit.
    EXPECT_EQ(app.terminationCode(), -1);
    // What a stopped loop queues behind a Cancel: the time-out's alert. It
    // must not replace the Cancel, before or after the release.
    app.terminateWithAlert("Tessivo Time-out");
    app.blockTermination(false);
    app.terminateWithAlert("Tessivo Time-out");
    // The release carries out the held end once, with the Cancel's code -1 and no alert.
    EXPECT_EQ(shell.quits, std::vector<int>{-1});
    EXPECT_TRUE(shell.alerts.empty());
    EXPECT_EQ(app.terminationCode(), -1);
    EXPECT_EQ(shell.saveOnExit, false);
}

TEST(TarvoAppFrame, NormalQuitSavesTheSettingsOnce)
{
    testApp();
    FakeCore core;
    RecordingShell shell;
    AppDelegate app(core, quickSettings(), shell);
    app.terminateNormally();
    // The second call is ignored, so only one quit with code 0 is recorded.
    app.terminateNormally();
    EXPECT_EQ(shell.quits, std::vector<int>{0});
    EXPECT_EQ(shell.saveOnExit, true);
    EXPECT_TRUE(shell.alerts.empty());
}

TEST(TarvoAppFrame, HelpOpensOnlyHttpsPages)
{
    testApp();
    // Any setting that is not an https address with a host opens this page instead.
    const QUrl fallback("https://www.vexlor.com/support/documentation");
    const std::vector<std::pair<QString, QUrl>> cases = {
        {"https://help.example.org/tarvo", QUrl("https://help.example.org/tarvo")},
        {"http://help.example.org/tarvo", fallback},
        {"file:///etc/passwd", fallback},
        {"javascript:alert(1)", fallback},
        {"https://", fallback},
        {"", fallback},
        {"  https://help.example.org/x  ", QUrl("https://help.example.org/x")},
    };
    for (const auto &[setting, expected] : cases) {
        FakeCore core;
        RecordingShell shell;
        TarvoWindowSettings s = quickSettings();
        s.helpURL = setting;
        AppDelegate app(core, s, shell);
        app.clickMenuHelp();
        ASSERT_EQ(shell.opened.size(), 1u) << setting.toStdString();
        EXPECT_EQ(shell.opened[0], expected) << setting.toStdString();
    }
}

TEST(TarvoAppFrame, ASecondCopyEndsWithItsAlertAndCodeOne)
{
    testApp();
    FakeCore core;
    core.key = false;
    RecordingShell shell;
    AppDelegate app(core, quickSettings(), shell);
    // false makes this launch a second copy, which ends at once with code 1 and its alert.
    app.applicationDidFinishLaunching(false);
    EXPECT_EQ(shell.quits, std::vector<int>{1});
    ASSERT_EQ(shell.alerts.size(), 1u);
    EXPECT_EQ(shell.alerts[0].title, "Another instance of Vexlor Tarvo is already running.");
    EXPECT_EQ(shell.alerts[0].text, "This new copy will now quit.");
    EXPECT_EQ(shell.saveOnExit, false);
}

TEST(TarvoAppFrame, WhatTheStartQueuedDoesNothingOnceTheFrameIsGone)
{
    testApp();
    // The key wait the start queues reads the authentication state first.
    struct CountingCore : FakeCore {
        // Atomic because reads may come from threads other than the test's.
        std::atomic<int> authStatusReads{0};
        int32_t authStatus() override
        {
            ++authStatusReads;
            return FakeCore::authStatus();
        }
    };
    for (const bool primary : {false, true}) {
        CountingCore core;
        core.key = false;
        RecordingShell shell;
        auto app = std::make_unique<AppDelegate>(core, quickSettings(), shell);
        app->applicationDidFinishLaunching(primary);
        // Snapshot taken right after launch. Any later read could only come from work still queued
        // when the frame was destroyed.
        const int readsBeforeTheEnd = core.authStatusReads;
        app.reset();
        // The main queue runs what the start left behind, without the frame.
        waitUntil([] { return false; }, 300);
        // Checked for both the first and the second copy, since both launch paths queue work.
        EXPECT_EQ(core.authStatusReads, readsBeforeTheEnd) << (primary ? "first copy" : "second copy");
    }
}

TEST(TarvoAppFrame, StartWithoutTheKeyShowsTheKeyWaitWithOnlyItsMenus)
{
    testApp();
    FakeCore core;
    core.key = false;
    RecordingShell shell;
    AppDelegate app(core, quickSettings(), shell);
    app.applicationDidFinishLaunching(true);
    EXPECT_EQ(app.currentViewController(), app.viewPresentKey());
    EXPECT_EQ(app.currentViewState(), TarvoViewKeyWait);
    // The core is initialized once at start.
    EXPECT_EQ(core.initCalls, 1);
    ASSERT_TRUE(waitUntil([&] { return app.viewPresentKey()->waitTokenInProgress(); }));
    // Only the Tarvo, Help and Window menus show while waiting for the key. View and the toolbar
    // stay hidden.
    EXPECT_TRUE(app.menuItemTarvo()->isVisible());
    EXPECT_TRUE(app.menuItemHelp()->isVisible());
    EXPECT_TRUE(app.menuItemWindow()->isVisible());
    EXPECT_FALSE(app.menuItemView()->isVisible());
    EXPECT_FALSE(app.toolBar()->isVisible());
    EXPECT_EQ(app.mainWindow()->windowTitle(), "Vexlor Tarvo Storage");
    // The window has the key-wait frame.
    EXPECT_EQ(app.mainWindow()->size(), QSize(604, 410));
    EXPECT_TRUE(shell.quits.empty());
}

TEST(TarvoAppFrame, ClosingADrawerThatIsNotOpenInTheFilesViewIsAViewStateError)
{
    testApp();
    FakeCore core;
    RecordingShell shell;
    AppDelegate app(core, quickSettings(), shell);
    // Switches straight to the files view with an empty callback, so no authorization runs.
    app.changeView_andRun(TarvoViewFiles, {});
    EXPECT_EQ(app.currentViewState(), TarvoViewFiles);
    app.closeNetworkDrawer();  // no network drawer: nothing
    EXPECT_TRUE(shell.quits.empty());
    app.openNetworkDrawer();
    EXPECT_EQ(app.currentViewState(), TarvoViewFilesNetwork);
    EXPECT_TRUE(app.bottomDrawer()->isOpen());
    app.openDrawerFolderTreeView();
    EXPECT_EQ(app.currentViewState(), TarvoViewFilesBoth);
    app.closeDrawerFolderTreeView();
    // Opening the network drawer and then the folder tree gives the combined state, and closing
    // both returns to the plain files state.
    app.closeNetworkDrawer();
    EXPECT_EQ(app.currentViewState(), TarvoViewFiles);
    EXPECT_TRUE(shell.quits.empty());

    // Unlike the network drawer, closing the folder tree when it is not open ends the app with
    // code 2 and an Internal Error alert.
    app.closeDrawerFolderTreeView();
    EXPECT_EQ(shell.quits, std::vector<int>{2});
    ASSERT_EQ(shell.alerts.size(), 1u);
    EXPECT_EQ(shell.alerts[0].title, "Internal Error");
}

TEST(TarvoAppFrame, ADrawerDraggedBelowItsMinimumCloses)
{
    testApp();
    FakeCore core;
    RecordingShell shell;
    AppDelegate app(core, quickSettings(), shell);
    app.changeView_andRun(TarvoViewFiles, {});
    app.openDrawerFolderTreeView();
    ASSERT_TRUE(app.rightDrawer()->isOpen());
    // A width of 120 keeps the drawer open but starts the quiet time.
    app.rightDrawer()->userResized({120, 0});
    EXPECT_TRUE(app.rightDrawer()->isOpen());
    EXPECT_EQ(app.ticsSaveViewState(), -6) << "a resize starts the quiet time";
    // A width of 20 is below the minimum, so the drawer closes and the state drops back to the
    // plain files view.
    app.rightDrawer()->userResized({20, 0});
    EXPECT_FALSE(app.rightDrawer()->isOpen());
    EXPECT_EQ(app.currentViewState(), TarvoViewFiles);
    EXPECT_TRUE(shell.quits.empty());
}

TEST(TarvoAppFrame, TheOperationsAlertsShowOnTheMainThreadWhicheverThreadAsks)
{
    testApp();
    FakeCore core;
    RecordingShell shell;
    auto app = std::make_unique<AppDelegate>(core, quickSettings(), shell);
    // Constructing the delegate installs a process-wide asker, which is read here through the
    // operations' static accessor.
    TarvoAlertAsker *asker = TarvoCoreOparations::alertAsker();
    ASSERT_TRUE(asker);

    QString seenText, seenInformative;
    bool shownOnMain = false;
    // Polls for any active modal message box, records what it shows and on which thread, and
    // presses its first button.
    QTimer press;
    press.setInterval(20);
    QObject::connect(&press, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        seenText = box->text();
        seenInformative = box->informativeText();
        shownOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        box->buttons().first()->click();
    });
    press.start();
    std::atomic<bool> answered{false};
    // runCriticalAlert blocks the worker until the box is answered, so answered turns true only
    // after the press.
    std::thread worker([&] {
        asker->runCriticalAlert("Cannot create the trash folder", "Docs");
        answered = true;
    });
    // The main thread keeps running its loop here, which is where the box must appear.
    EXPECT_TRUE(waitUntil([&] { return answered.load(); }));
    worker.join();
    EXPECT_EQ(seenText, "Cannot create the trash folder");
    EXPECT_EQ(seenInformative, "Docs");
    EXPECT_TRUE(shownOnMain);

    app.reset();
    // Destroying the frame clears the static asker back to null.
    EXPECT_EQ(TarvoCoreOparations::alertAsker(), nullptr) << "removed with the frame";
}

// The three pictures of the trash button are bins alike: the unread one is
// dark, as an unread folder is, yet its ribs stand out from its body as on
// the others, so it is not a black blot.
TEST(TarvoAppFrame, TheUnreadTrashIsADarkBinWithItsRibsShowing)
{
    testApp();
    FakeCore core;
    RecordingShell shell;
    AppDelegate app(core, quickSettings(), shell);
    const auto lightness = [](const QImage &image, int x, int y) { return QColor(image.pixel(x, y)).lightness(); };
    // Drawn on a 64 x 64 grid: a rib runs down at x 26..27, the body
    // beside it at x 21, between the lid (y 22) and the foot (y 58).
    for (const char *name : {"trashBlack", "trashEmpty", "trashFull"}) {
        SCOPED_TRACE(name);
        // Each icon is rendered at 64 x 64 so the grid coordinates above apply.
        const QImage image = app.icon(name).pixmap(64, 64).toImage();
        ASSERT_EQ(image.size(), QSize(64, 64));
        const int rib = lightness(image, 26, 40);
        const int body = lightness(image, 21, 40);
        // A lightness gap of at least 80 between rib and body is required on all three bins.
        EXPECT_GE(std::abs(rib - body), 80) << "rib " << rib << ", body " << body;
    }
    const QImage unread = app.icon("trashBlack").pixmap(64, 64).toImage();
    const QImage empty = app.icon("trashEmpty").pixmap(64, 64).toImage();
    // The unread bin's body must be darker than the empty bin's at the same point.
    EXPECT_LT(lightness(unread, 21, 40), lightness(empty, 21, 40)) << "the unread bin is the dark one";
}
