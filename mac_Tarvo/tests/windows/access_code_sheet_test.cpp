/*
 * Drives the access-code sheet of AuthorizationController through a whole AppDelegate built over
 * FakeCore and RecordingShell. Each test sets onSheet_ before startAuthorization, and SetUp queues
 * that script whenever a sheet opens. The script types into the sheet, and the test body then
 * waits for the end state: the files view shown, a quit recorded by the shell, or the key-wait
 * view. Tests that need a second delegate call TearDown and SetUp by hand. core_ and the fixture
 * fields stay as they are across that reset, so each test resets or overwrites what it reuses.
 */
#include "windows_fixture.h"

#include "AuthorizationController.h"
#include "FilesViewController.h"
#include "PresentKeyView.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"

#include "platform/guikit/alert.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class SheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApp();
        settings_.presentKeyMaxTime = 0;
        app_ = std::make_unique<AppDelegate>(core_, settings_, shell_);
        sheet_ = app_->authorizationController();
        // The connection is made once per SetUp on the new controller. sheetsOpened_ is bumped at
        // emission time, so it already counts the sheet before its script runs.
        QObject::connect(sheet_, &AuthorizationController::sheetOpened, [this] {
            ++sheetsOpened_;
            // The sheet's loop runs from here: the test's script goes on inside it.
            QTimer::singleShot(0, [this, n = sheetsOpened_] {
                // onSheet_ is read when the timer fires, not when it is queued, so a script
                // assigned between those two moments still runs. With no script set, the sheet
                // stays open with no input.
                if (onSheet_)
                    onSheet_(n);
            });
        });
    }
    void TearDown() override
    {
        // The predicate never holds, so this waits the full 100 and lets work already queued run
        // while app_ still exists.
        waitUntil([] { return false; }, 100);
        app_.reset();
    }
    // The code always goes through the masked field and the OK button, the same path a user's
    // submission takes.
    void type(const QString &code)
    {
        sheet_->passwordSecureTextField()->setText(code);
        sheet_->passwordOKButton()->click();
    }
    // Runs check inside the sheet's loop once cond holds.
    void when(std::function<bool()> cond, std::function<void()> then)
    {
        // The timer has no parent and deletes itself once cond holds; until then it keeps polling
        // every 20.
        auto *poll = new QTimer;
        poll->setInterval(20);
        QObject::connect(poll, &QTimer::timeout, [poll, cond, then] {
            if (!cond())
                return;
            // Stopping before then() runs means a nested loop that then() starts (typing a code
            // can open another sheet) cannot fire this timeout again and run then() twice.
            poll->stop();
            poll->deleteLater();
            then();
        });
        poll->start();
    }
    // The files view is the end state of a successful authorization.
    bool filesShown() { return app_->currentViewController() == app_->viewFilesController(); }
    void pressRetryButton(const QString &title)
    {
        // ASSERT_TRUE returns from this void helper on failure, so no button is searched for when
        // the retry box never shows.
        ASSERT_TRUE(waitUntil([&] {
            return sheet_->retryAlert() && sheet_->retryAlert()->box() && sheet_->retryAlert()->box()->isVisible();
        }));
        // Clicks the first button whose text matches exactly, then returns.
        for (QAbstractButton *b : sheet_->retryAlert()->box()->buttons())
            if (b->text() == title)
                return b->click();
        FAIL() << "no button " << title.toStdString();
    }

    FakeCore core_;
    RecordingShell shell_;
    TarvoWindowSettings settings_;
    std::unique_ptr<AppDelegate> app_;
    AuthorizationController *sheet_ = nullptr;
    // Counts sheets since the last manual reset. The onSheet_ script gets this value as its
    // 1-based ordinal.
    int sheetsOpened_ = 0;
    std::function<void(int)> onSheet_;
};

}  // namespace

TEST_F(SheetTest, AWrongCodeKeepsTheSheetAndTheRightOneShowsTheStorage)
{
    bool wrongShown = false;
    onSheet_ = [&](int) {
        EXPECT_FALSE(sheet_->authErrorTextLabel()->isVisible());
        EXPECT_EQ(sheet_->passwordWaitTimeTextField()->text(), "Time left: 3.0 min");
        EXPECT_EQ(app_->mainWindow()->windowTitle(), "Vexlor Tarvo Storage: Authentication");
        type("1111");  // the front end answers 402
        // The visible error label marks the wrong try as handled. The same sheet must still be
        // open, with a cleared field and OK enabled, and the right code is then typed into it,
        // which is why only one sheet opens.
        when([&] { return sheet_->authErrorTextLabel()->isVisible(); },
             [&] {
                 wrongShown = true;
                 EXPECT_TRUE(sheet_->sheetIsOpen());
                 EXPECT_TRUE(sheet_->passwordSecureTextField()->text().isEmpty());
                 EXPECT_TRUE(sheet_->passwordOKButton()->isEnabled());
                 type(QString::fromStdString(core_.correctCode));
             });
    };
    app_->startAuthorization();
    ASSERT_TRUE(waitUntil([&] { return filesShown(); }));
    EXPECT_TRUE(wrongShown);
    EXPECT_EQ(sheetsOpened_, 1);
    // One authentication call for each submitted code.
    EXPECT_EQ(core_.authCalls, 2);
    EXPECT_EQ(core_.codesAsText, 0) << "the typed code reaches the core only through its wiped buffer";
    EXPECT_EQ(core_.status, 0);
    // The first root row of the files tree must have exactly one child, named "Docs".
    const TarvoTreeModel *model = app_->viewFilesController()->outlineView()->treeModel();
    ASSERT_EQ(model->rowCount(model->index(0, 0)), 1);
    EXPECT_EQ(model->index(0, 0, model->index(0, 0)).data().toString(), "Docs");
    EXPECT_TRUE(shell_.quits.empty());
}

TEST_F(SheetTest, FailuresThatEndTheApplication)
{
    struct Case {
        const char *what;
        int32_t result;
        std::string alert;
    };
    // 403 from the front end: the key is locked; another failure: its text.
    const std::vector<Case> cases = {
        {"403", -34, AuthorizationController::kLockedText},
        {"other", -12, TarvoCore::tarvoErrorText(-12).value_or("")},
    };
    for (const Case &c : cases) {
        // On the first pass this tears down the delegate that gtest's own SetUp built. The
        // fixture's final TearDown then ends the last pass's delegate.
        TearDown();
        // The shell records quits and alerts cumulatively, so each pass starts from a new one.
        shell_ = RecordingShell();
        sheetsOpened_ = 0;
        SetUp();
        // Set after SetUp and before the start, so the first wrong code gets this case's result.
        core_.wrongCodeResult = c.result;
        onSheet_ = [&](int) { type("1111"); };
        app_->startAuthorization();
        ASSERT_TRUE(waitUntil([&] { return !shell_.quits.empty(); })) << c.what;
        ASSERT_EQ(shell_.alerts.size(), 1u) << c.what;
        EXPECT_EQ(shell_.alerts[0].title.toStdString(), c.alert) << c.what;
        // Both failures end with code 2 and one alert, and the sheet is closed by then.
        EXPECT_EQ(shell_.quits, std::vector<int>{2}) << c.what;
        EXPECT_FALSE(sheet_->sheetIsOpen());
    }
}

TEST_F(SheetTest, APassingFailureAsksToTryAgainWithAFreshSheet)
{
    // A precondition: the scripted failure must belong to the retry set, or no retry alert would
    // appear.
    ASSERT_TRUE(AuthorizationController::isRetryCode(-3));
    core_.wrongCodeResult = -3;
    onSheet_ = [&](int n) {
        // Sheet 1 gets the wrong code. The retry alert's "Try again" opens sheet 2, whose timer
        // must start again from zero.
        if (n == 1)
            return type("1111");
        // The second sheet: the right code.
        EXPECT_EQ(sheet_->waitPasswordElapsedTime(), 0);
        type(QString::fromStdString(core_.correctCode));
    };
    app_->startAuthorization();
    pressRetryButton("Try again");
    ASSERT_TRUE(waitUntil([&] { return filesShown(); }));
    EXPECT_EQ(sheetsOpened_, 2);
    // The alert's message is the fixed prefix followed by the core's text for the failure code.
    EXPECT_EQ(sheet_->retryAlert()->messageText().toStdString(),
              "Vexlor authentication failed: " + TarvoCore::tarvoErrorText(-3).value_or(""));
    EXPECT_TRUE(shell_.quits.empty());
}

TEST_F(SheetTest, CancelInTheRetryAlertEndsNormallyAndSavesTheSettings)
{
    core_.wrongCodeResult = -3;
    onSheet_ = [&](int) { type("1111"); };
    app_->startAuthorization();
    pressRetryButton("Cancel");
    // Cancel in the retry alert is a normal end: code 0, settings saved, and no alert from the
    // shell.
    EXPECT_EQ(shell_.quits, std::vector<int>{0});
    EXPECT_EQ(shell_.saveOnExit, true);
    EXPECT_TRUE(shell_.alerts.empty());
}

TEST_F(SheetTest, CancelInTheSheetEndsWithItsAlert)
{
    onSheet_ = [&](int) { sheet_->cancelPasswordAuth(); };
    app_->startAuthorization();
    ASSERT_TRUE(waitUntil([&] { return !shell_.quits.empty(); }));
    ASSERT_EQ(shell_.alerts.size(), 1u);
    EXPECT_EQ(shell_.alerts[0].title, "You have cancelled authorization");
    // Cancelling the sheet shows the shell's alert and does not save the settings.
    EXPECT_EQ(shell_.saveOnExit, false);
}

TEST_F(SheetTest, TheKeyPulledWhileTheSheetShowsGoesBackToTheKeyWait)
{
    onSheet_ = [&](int) {
        // Text is typed but never submitted, and the key goes away while the sheet is open.
        sheet_->passwordSecureTextField()->setText("12");
        core_.key = false;
    };
    app_->startAuthorization();
    ASSERT_TRUE(waitUntil([&] { return app_->currentViewController() == app_->viewPresentKey(); }));
    EXPECT_FALSE(sheet_->sheetIsOpen());
    EXPECT_TRUE(sheet_->passwordSecureTextField()->text().isEmpty()) << "what was typed is dropped";
    ASSERT_TRUE(waitUntil([&] { return app_->viewPresentKey()->waitTokenInProgress(); }));
    EXPECT_TRUE(shell_.quits.empty());
    // The key comes back: a new sheet.
    onSheet_ = [&](int) { type(QString::fromStdString(core_.correctCode)); };
    core_.key = true;
    // Up to 10000 is allowed for the key wait to see the key again and open a new sheet.
    ASSERT_TRUE(waitUntil([&] { return filesShown(); }, 10000));
    EXPECT_EQ(sheetsOpened_, 2);
}

TEST_F(SheetTest, AKeptCodeAuthenticatesWithoutTheSheetAndAFailingOneOpensIt)
{
    // A stored correct code reaches the files view without any sheet opening.
    core_.storedCode = core_.correctCode;
    app_->startAuthorization();
    ASSERT_TRUE(waitUntil([&] { return filesShown(); }));
    EXPECT_EQ(sheetsOpened_, 0);

    // core_ carries over into the second delegate, so storedCode is overwritten here instead of
    // reset.
    TearDown();
    sheetsOpened_ = 0;
    SetUp();
    core_.storedCode = "9999";
    onSheet_ = [&](int) { sheet_->cancelPasswordAuth(); };
    app_->startAuthorization();
    ASSERT_TRUE(waitUntil([&] { return !shell_.quits.empty(); }));
    EXPECT_EQ(sheetsOpened_, 1);
    EXPECT_EQ(core_.authCalls, 2) << "the kept code was tried first";
}

TEST_F(SheetTest, ShowingTheCodeMovesItBetweenTheFields)
{
    onSheet_ = [&](int) {
        // Each toggle of the show-code box moves the text into the field that becomes visible and
        // empties the other one.
        sheet_->passwordSecureTextField()->setText("2468");
        sheet_->checkBoxUnsecureTextView()->setChecked(true);
        EXPECT_TRUE(sheet_->passwordUnsecureTextField()->isVisible());
        EXPECT_FALSE(sheet_->passwordSecureTextField()->isVisible());
        EXPECT_EQ(sheet_->passwordUnsecureTextField()->text(), "2468");
        EXPECT_TRUE(sheet_->passwordSecureTextField()->text().isEmpty());
        sheet_->checkBoxUnsecureTextView()->setChecked(false);
        EXPECT_EQ(sheet_->passwordSecureTextField()->text(), "2468");
        EXPECT_TRUE(sheet_->passwordUnsecureTextField()->text().isEmpty());
        // Shown again, then submitted: the code goes back to the masked field first.
        sheet_->checkBoxUnsecureTextView()->setChecked(true);
        sheet_->passwordOKButton()->click();
    };
    app_->startAuthorization();
    ASSERT_TRUE(waitUntil([&] { return filesShown(); }));
}

TEST(TarvoAccessCode, RetrySetIsTheNineListedCodes)
{
    std::vector<int32_t> retry;
    // Only -40..5 is scanned, plus the two int32 extremes. Within that range the retry set must be
    // exactly these nine codes, in ascending order.
    for (int32_t code = -40; code <= 5; ++code)
        if (AuthorizationController::isRetryCode(code))
            retry.push_back(code);
    EXPECT_EQ(retry, (std::vector<int32_t>{-29, -26, -25, -18, -17, -9, -8, -6, -3}));
    EXPECT_FALSE(AuthorizationController::isRetryCode(INT32_MIN));
    EXPECT_FALSE(AuthorizationController::isRetryCode(INT32_MAX));
}
