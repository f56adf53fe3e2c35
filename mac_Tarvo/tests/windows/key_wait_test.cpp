#include "windows_fixture.h"

#include "AuthorizationController.h"
#include "FilesViewController.h"
#include "PresentKeyView.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace dispatch = halvane::dispatch;

namespace {

// The key wait on a virtual clock: nothing of the wait's timers fires
// until the test moves the time on.
class KeyWaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApp();
        dispatch::setDefaultClock(&clock_);
    }
    void TearDown() override
    {
        app_.reset();
        settle();
        dispatch::setDefaultClock(nullptr);
    }
    void start(TarvoWindowSettings settings)
    {
        settings_ = settings;
        app_ = std::make_unique<AppDelegate>(core_, settings_, shell_);
    }
    // Lets every queued block run: the pool, the main queue, Qt's events.
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            dispatch::drain(2s);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            dispatch::runMainQueuePending();
        }
    }
    void advance(std::chrono::nanoseconds step)
    {
        clock_.advance(step);
        settle();
    }
    PresentKeyView &view() { return *app_->viewPresentKey(); }
    const TarvoKeyWaitDisplay &display() { return view().display(); }
    // What the view's widget shows: its heading, and whether its Cancel is there.
    std::string heading()
    {
        auto *label = view().view()->findChild<QLabel *>(QStringLiteral("presentKeyHeading"));
        return label ? label->text().toStdString() : "<no heading>";
    }
    bool cancelShown()
    {
        auto *cancel = view().view()->findChild<QPushButton *>(QStringLiteral("cancelWaitToken"));
        return cancel && !cancel->isHidden();
    }

    dispatch::ManualClock clock_;
    FakeCore core_;
    RecordingShell shell_;
    AttentionRecorder attention_;
    TarvoWindowSettings settings_;
    std::unique_ptr<AppDelegate> app_;
};

}  // namespace

TEST_F(KeyWaitTest, GracePeriodAfterAKeyLossThenTheFullKeyWaitThenTheSheet)
{
    TarvoWindowSettings s;
    s.presentKeyMaxTime = 300;
    s.lostTokenDelayMaxTime = 15;
    start(s);
    // Authenticated in the files view; then the key is pulled.
    app_->changeView_andRun(TarvoViewFiles, {});
    core_.status = 0;
    core_.key = false;
    app_->dispatch_waitToken({});
    app_->dispatch_waitToken({});  // a second report while one is queued changes nothing
    settle();
    EXPECT_EQ(app_->currentViewController(), app_->viewPresentKey());
    ASSERT_TRUE(view().waitTokenInProgress());

    advance(1ms);  // the loop's first tick: the start step
    EXPECT_TRUE(display().graceTextShown);
    EXPECT_FALSE(display().waitTextShown);
    EXPECT_EQ(display().graceText, "Your authentication will be lost after 15 sec");

    for (int second = 1; second <= 13; ++second) {
        advance(1s);
        EXPECT_EQ(view().waitTokenElapsedTime(), second);
        EXPECT_EQ(display().graceText,
                  QString("Your authentication will be lost after %1 sec").arg(15 - second).toStdString().c_str());
        EXPECT_EQ(display().graceTextRed, second >= 9) << second;
        EXPECT_EQ(attention_.beeps, std::max(0, second - 8)) << second;
        EXPECT_EQ(core_.initCalls, 0) << "the authentication survives until second 14";
    }
    advance(1s);  // second 14: the authentication is dropped, the connection made again
    EXPECT_EQ(core_.initCalls, 1);
    EXPECT_EQ(core_.status, -1);
    EXPECT_EQ(core_.connectCalls, 1);

    advance(1s);  // second 15: the key wait counts on from the grace period
    EXPECT_FALSE(display().graceTextShown);
    EXPECT_TRUE(display().waitTextShown);
    EXPECT_EQ(display().waitText, "Time left: 4.8 min");  // 285 of 300 seconds
    EXPECT_FALSE(display().waitTextRed);

    // The key comes back: the spinner (more than 2 s of waiting), then the
    // access-code sheet 2.2 s later.
    bool sheetOpened = false;
    QObject::connect(app_->authorizationController(), &AuthorizationController::sheetOpened, [&] {
        sheetOpened = true;
        QTimer::singleShot(0, [this] { app_->authorizationController()->cancelPasswordAuth(); });
    });
    EXPECT_FALSE(display().keyPresent);
    EXPECT_EQ(heading(), "Please present your Tessivo");
    EXPECT_TRUE(cancelShown());
    core_.key = true;
    advance(1s);
    EXPECT_TRUE(display().spinnerShown);
    EXPECT_FALSE(display().waitTextShown);
    EXPECT_FALSE(sheetOpened);
    // The key is there: the view no longer asks for it, and the sheet's
    // Cancel will be the only one.
    EXPECT_TRUE(display().keyPresent);
    EXPECT_EQ(heading(), "Your Tessivo is present");
    EXPECT_FALSE(cancelShown());
    advance(2100ms);
    EXPECT_FALSE(sheetOpened) << "not before 2.2 s";
    advance(200ms);
    EXPECT_TRUE(sheetOpened);
    EXPECT_FALSE(view().waitTokenInProgress());
    EXPECT_TRUE(display().keyPresent) << "the sheet opens over a view that says the key is there";
    // Cancel in the sheet ends the application with its alert.
    ASSERT_EQ(shell_.alerts.size(), 1u);
    EXPECT_EQ(shell_.alerts[0].title, "You have cancelled authorization");
    EXPECT_EQ(shell_.quits, std::vector<int>{2});
}

TEST_F(KeyWaitTest, KeyBackWithinTheGracePeriodAuthenticatesWithTheKeptCodeAndReopensTheDrawers)
{
    TarvoWindowSettings s;
    s.presentKeyMaxTime = 300;
    s.lostTokenDelayMaxTime = 15;
    start(s);
    // Authenticated with a kept code, both drawers open.
    std::vector<TarvoDirInfo> vaults;
    core_.auth(core_.correctCode, &vaults);
    ASSERT_TRUE(core_.createRootFromVaultsArray(vaults));
    app_->startFileView();
    settle();
    app_->openDrawerFolderTreeView();
    app_->openNetworkDrawer();
    ASSERT_EQ(app_->currentViewState(), TarvoViewFilesBoth);
    const int authCallsBefore = core_.authCalls;

    core_.key = false;
    app_->dispatch_waitToken({});
    settle();
    EXPECT_FALSE(app_->rightDrawer()->isOpen());
    EXPECT_FALSE(app_->bottomDrawer()->isOpen());
    advance(1ms);
    advance(3s);
    core_.key = true;
    advance(1s);
    EXPECT_TRUE(display().spinnerShown);
    advance(100ms);  // 0.1 s to the re-authentication
    EXPECT_EQ(core_.authCalls, authCallsBefore + 1);
    EXPECT_NE(app_->currentViewController(), app_->viewFilesController());
    advance(100ms);  // 0.1 s to the hand-over
    EXPECT_EQ(core_.initCalls, 0);
    EXPECT_EQ(app_->currentViewController(), app_->viewFilesController());
    EXPECT_TRUE(app_->rightDrawer()->isOpen());
    EXPECT_TRUE(app_->bottomDrawer()->isOpen());
    EXPECT_EQ(app_->currentViewState(), TarvoViewFilesBoth);
    EXPECT_TRUE(shell_.quits.empty());

    // Pulled again: the view asks for the key again, with its Cancel.
    core_.key = false;
    app_->dispatch_waitToken({});
    settle();
    EXPECT_EQ(app_->currentViewController(), app_->viewPresentKey());
    EXPECT_FALSE(display().keyPresent);
    EXPECT_EQ(heading(), "Please present your Tessivo");
    EXPECT_TRUE(cancelShown());
    // And back again within the grace: the storage returns.
    core_.key = true;
    advance(1ms);
    advance(1s);
    advance(300ms);
    EXPECT_EQ(app_->currentViewController(), app_->viewFilesController());
    EXPECT_FALSE(view().waitTokenInProgress());
}

TEST_F(KeyWaitTest, CancelEndsWithCodeMinusOneWithoutAlertOrSavedSettings)
{
    TarvoWindowSettings s;
    s.presentKeyMaxTime = 300;
    start(s);
    core_.key = false;
    app_->applicationDidFinishLaunching(true);
    settle();
    advance(1ms);
    advance(1s);
    EXPECT_EQ(display().waitText, "Time left: 5.0 min");
    view().cancelWaitToken();
    EXPECT_TRUE(shell_.quits.empty()) << "held while the wait's loop runs";
    advance(1s);  // the loop's next tick sees the pending end
    EXPECT_EQ(shell_.quits, std::vector<int>{-1});
    EXPECT_TRUE(shell_.alerts.empty()) << "no time-out alert after Cancel";
    EXPECT_EQ(shell_.saveOnExit, false);
    EXPECT_NE(display().waitText, "Time left:  0 sec");
}

TEST_F(KeyWaitTest, TimeOutCountsDownInSecondsRedWithBeepsThenEnds)
{
    TarvoWindowSettings s;
    s.presentKeyMaxTime = 3;
    start(s);
    core_.key = false;
    app_->dispatch_waitToken({});
    settle();
    advance(1ms);
    EXPECT_EQ(display().waitText, "Time left: 0.1 min");
    advance(1s);
    EXPECT_EQ(display().waitText, "Time left:  2 sec");
    EXPECT_TRUE(display().waitTextRed);
    advance(1s);
    EXPECT_EQ(display().waitText, "Time left:  1 sec");
    EXPECT_EQ(attention_.beeps, 2);
    EXPECT_EQ(attention_.requests, 2);
    EXPECT_TRUE(shell_.quits.empty());
    advance(1s);
    EXPECT_EQ(display().waitText, "Time left:  0 sec");
    EXPECT_EQ(attention_.beeps, 3);
    ASSERT_EQ(shell_.alerts.size(), 1u);
    EXPECT_EQ(shell_.alerts[0].title, "Tessivo Time-out");
    EXPECT_EQ(shell_.quits, std::vector<int>{2});
}

TEST_F(KeyWaitTest, NoConnectionEndsWithItsAlert)
{
    TarvoWindowSettings s;
    start(s);
    core_.key = false;
    core_.connected = false;
    core_.connectSucceeds = false;
    app_->dispatch_waitToken({});
    settle();
    EXPECT_TRUE(shell_.alerts.empty()) << "held while the wait's loop runs";
    advance(1ms);
    advance(1s);
    ASSERT_EQ(shell_.alerts.size(), 1u);
    EXPECT_EQ(shell_.alerts[0].title,
              "Sorry, application could not connect to Tarvo. Please check your internet connection and try again");
    EXPECT_EQ(shell_.quits, std::vector<int>{2});
}

TEST_F(KeyWaitTest, KeyPresentAtStartWithAKeptCodeGoesStraightToTheStorage)
{
    TarvoWindowSettings s;
    start(s);
    core_.key = true;
    core_.storedCode = core_.correctCode;
    app_->applicationDidFinishLaunching(true);
    settle();
    EXPECT_FALSE(display().waitTextShown) << "no count-down with the key present";
    EXPECT_FALSE(display().spinnerShown);
    advance(100ms);
    settle();
    EXPECT_EQ(core_.status, 0);
    EXPECT_EQ(app_->currentViewController(), app_->viewFilesController());
    TarvoOutlineView *outline = app_->viewFilesController()->outlineView();
    ASSERT_TRUE(outline);
    ASSERT_TRUE(outline->treeModel()->root());
    EXPECT_TRUE(outline->treeModel()->root()->isRoot());
    ASSERT_EQ(outline->treeModel()->rowCount(outline->treeModel()->index(0, 0)), 1);
    EXPECT_EQ(outline->treeModel()->index(0, 0, outline->treeModel()->index(0, 0)).data().toString(), "Docs");
    EXPECT_TRUE(shell_.quits.empty());
}
