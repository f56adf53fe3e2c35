// The dialog windows: their answers, time-outs, secure entry, plain-text
// labels, the live feedback of the code-creation dialog and their layout.
//
// Set VXTOKEN_GUI_SHOT_DIR to a folder to have DialogLayout save a picture
// of every dialog there (run under a real display server, e.g. Xvfb with
// QT_QPA_PLATFORM=xcb, to see the fonts a user would).
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dialogs/AuthStrings.h"
#include "dialogs/BaseMacDialog.h"
#include "dialogs/ConfirmationDialog.h"
#include "dialogs/DialogHook.h"
#include "dialogs/DialogImages.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/DialogRunner.h"
#include "dialogs/DialogTimeouts.h"
#include "dialogs/ErrorMessageDialog.h"
#include "dialogs/HyperlinkField.h"
#include "dialogs/InsertTokenDialog.h"
#include "dialogs/MessageDialog.h"
#include "dialogs/PasswordDialog.h"
#include "dialogs/PluginWindow.h"
#include "dialogs/SetPasswordDialog.h"
#include "pwd/PwdRules.h"
#include "qt_test_app.h"

using namespace VEXLOR;
namespace Names = VEXLOR::DialogNames;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Set as the application display name for the whole suite. The confirmation, access-code and
// insert-key tests expect it as their window title.
constexpr char kHostName[] = "Halvane Test Host";

// The test texts are UTF-8 literals, so fromUtf8 keeps their non-ASCII bytes intact when compared
// with Qt strings.
QString qs(const char *text) { return QString::fromUtf8(text); }

// findChild searches all descendants by object name. It gives nullptr when no widget of type T has
// that name, and several tests assert on that.
template <class T> T *child(PluginWindow &window, const char *name)
{
    return window.findChild<T *>(QString::fromLatin1(name));
}

// First delivers pending deleteLater requests, then other queued events. A window scheduled for
// deletion is then really gone, so QPointer checks after it read null.
void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Fixture for tests that show windows. It needs the one QApplication, and TearDown resets every
// global a test may change.
class DialogTest : public ::testing::Test {
protected:
    // Runs once per suite, before any widget is made, because widgets need the application object
    // to exist.
    static void SetUpTestSuite()
    {
        guitest::ensureQtApplication();
        QGuiApplication::setApplicationDisplayName(qs(kHostName));
    }

    // Resets the shown hook, the time-out scale and the random source, so a failing test cannot
    // pass them on to the next test. It then deletes windows left behind.
    void TearDown() override
    {
        setDialogShownHook({});
        setDialogTimeoutScale(1.0);
        setPwdRandomSource(nullptr);
        flushDeletes();
    }

    // Runs the dialog; answer is called with its window as soon as it shows.
    int runAnswering(BaseMacDialog &dialog, const std::function<void(PluginWindow &)> &answer)
    {
        // Counts window showings for this run only. A dialog that ends before it shows leaves it
        // at 0.
        shown = 0;
        // The hook runs when the window shows, inside the modal run, so answer acts on the live
        // window. The lambda captures this, so the hook must not outlive the fixture.
        setDialogShownHook([this, answer](BaseMacDialog &, PluginWindow &window) {
            ++shown;
            answer(window);
        });
        // Returns the dialog's answer. The checks below expect 1 for OK, 0 for cancel or close,
        // and -1 for a time-out or a search that gave up.
        const int result = runDialogModal(dialog);
        // Cleared at once, so a later dialog in the same test is not answered by this lambda.
        setDialogShownHook({});
        return result;
    }

    // Runs the dialog; answer is called from the main loop with its window
    // once the window has been shown for the delay (counted from the show,
    // so a busy machine cannot make the answer come before the window).
    int runAnsweringLater(BaseMacDialog &dialog, milliseconds delay, const std::function<void(PluginWindow &)> &answer)
    {
        // Reset per run, as in runAnswering.
        shown = 0;
        // The timer starts only when the window shows, so the delay is measured from the show and
        // not from the call.
        setDialogShownHook([this, delay, answer](BaseMacDialog &, PluginWindow &window) {
            ++shown;
            // The QPointer turns null if the window was deleted before the timer fired. The answer
            // is then skipped rather than run on a freed widget.
            QTimer::singleShot(static_cast<int>(delay.count()), [answer, target = QPointer<PluginWindow>(&window)] {
                if (target)
                    answer(*target);
            });
        });
        const int result = runDialogModal(dialog);
        setDialogShownHook({});
        return result;
    }

    // How many windows the last runAnswering or runAnsweringLater call saw shown.
    int shown = 0;
};

// Sends the press and the release with sendEvent, so the target handles both before pressKey
// returns. No text is attached, so this checks key handling and not typing.
void pressKey(QWidget *target, int key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

// ---------------------------------------------------------------- time-outs

TEST(DialogTimeouts, EachDialogHasItsOwnLimit)
{
    // Unscaled limits: 120 s for the dialogs that wait for an answer, 300 s for new-code creation,
    // and 0 (no limit) for message and insert-key.
    EXPECT_EQ(ConfirmationDialog("svc").nominalTimeoutMs(), 120000u);
    EXPECT_EQ(PasswordDialog(0).nominalTimeoutMs(), 120000u);
    EXPECT_EQ(PasswordDialog(1).nominalTimeoutMs(), 120000u);
    EXPECT_EQ(ErrorMessageDialog("e", "1").nominalTimeoutMs(), 120000u);
    EXPECT_EQ(SetPasswordDialog(0).nominalTimeoutMs(), 300000u);
    EXPECT_EQ(SetPasswordDialog(1).nominalTimeoutMs(), 300000u);
    EXPECT_EQ(MessageDialog(41, nullptr).nominalTimeoutMs(), 0u);
    EXPECT_EQ(InsertTokenDialog(InsertTextInputs{}).nominalTimeoutMs(), 0u);
}

// A plain TEST without the fixture, so it saves the scale and restores it itself.
TEST(DialogTimeouts, ScaleShortensEveryLimitButNeverRemovesOne)
{
    const double previous = dialogTimeoutScale();
    // 120000 ms × 0.001 = 120 ms and 300000 × 0.001 = 300. A nominal 0 stays 0, so a dialog
    // without a limit never gets one.
    setDialogTimeoutScale(0.001);
    EXPECT_EQ(ConfirmationDialog("svc").timeoutMs(), 120u);
    EXPECT_EQ(SetPasswordDialog(0).timeoutMs(), 300u);
    EXPECT_EQ(MessageDialog(41, nullptr).timeoutMs(), 0u);
    EXPECT_EQ(scaledTimeoutMs(0), 0u);
    // 120000 × 1e-9 is 0.00012 ms, yet 1 is expected. A nonzero limit never scales down to 0,
    // which would read as "no limit".
    setDialogTimeoutScale(1e-9);
    EXPECT_EQ(scaledTimeoutMs(120000), 1u);
    setDialogTimeoutScale(0);   // ignored
    setDialogTimeoutScale(-2);  // ignored
    // The two ignored calls left the earlier 1e-9 in place.
    EXPECT_DOUBLE_EQ(dialogTimeoutScale(), 1e-9);
    setDialogTimeoutScale(previous);
    // Expects the restored scale to leave kAnswerTimeoutMs unchanged.
    EXPECT_EQ(scaledTimeoutMs(kAnswerTimeoutMs), kAnswerTimeoutMs);
}

// One dialog kind for the time-out run.
struct TimeoutCase {
    const char *name;
    // Builds a new dialog for each run, so no state carries over between instances.
    std::function<std::unique_ptr<BaseMacDialog>()> make;
    // The unscaled limit that this case's dialog must report.
    unsigned nominal;
};

// Test names say enough; print the case by its name.
void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

// Parameterised over TimeoutCase; inherits DialogTest for its TearDown.
class DialogTimeoutRun : public DialogTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Every dialog with a limit ends by itself with -1 when nobody answers, and drops its window.
TEST_P(DialogTimeoutRun, UnansweredDialogEndsWithMinusOneAfterItsTime)
{
    // 120 s -> 60 ms, 300 s -> 150 ms.
    setDialogTimeoutScale(0.0005);
    std::unique_ptr<BaseMacDialog> dialog = GetParam().make();
    // For example, 120000 × 0.0005 = 60 ms for the confirmation case.
    const unsigned limit = dialog->timeoutMs();
    ASSERT_EQ(limit, scaledTimeoutMs(GetParam().nominal));
    QPointer<PluginWindow> window;
    // Captured through a QPointer, so a window deleted by the end of the run reads as null instead
    // of dangling.
    setDialogShownHook([&window](BaseMacDialog &, PluginWindow &w) { window = &w; });
    const auto start = steady_clock::now();
    // No hook answers, so only the time-out can end the run.
    EXPECT_EQ(runDialogModal(*dialog), -1);
    const auto waited = steady_clock::now() - start;
    // At least the scaled limit. The five-second margin above it allows for a slow machine.
    EXPECT_GE(waited, milliseconds(limit));
    EXPECT_LT(waited, milliseconds(limit) + std::chrono::seconds(5));
    EXPECT_EQ(dialog->getAnswer(), -1);
    // Once the dialog has ended, its window is either deleted already or hidden.
    EXPECT_TRUE(window.isNull() || !window->isVisible());
    // The dialog no longer hands out a window after it has ended.
    EXPECT_EQ(dialog->window(), nullptr);
}

// The name generator makes each instance's test name end in the case's name, for example the
// Confirmation instance.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, DialogTimeoutRun,
    ::testing::Values(
        TimeoutCase{"Confirmation", [] { return std::make_unique<ConfirmationDialog>("svc"); }, kAnswerTimeoutMs},
        TimeoutCase{"AccessCode", [] { return std::make_unique<PasswordDialog>(0); }, kAnswerTimeoutMs},
        TimeoutCase{"RecoveryCode", [] { return std::make_unique<PasswordDialog>(1); }, kAnswerTimeoutMs},
        TimeoutCase{"Error", [] { return std::make_unique<ErrorMessageDialog>("down (503)", "503"); },
                    kAnswerTimeoutMs},
        TimeoutCase{"NewAccessCode", [] { return std::make_unique<SetPasswordDialog>(0); }, kNewCodeTimeoutMs},
        TimeoutCase{"NewRecoveryCode", [] { return std::make_unique<SetPasswordDialog>(1); }, kNewCodeTimeoutMs}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) { return std::string(info.param.name); });

// At the 12 ms scaled limit, any limit would end the dialog with -1 long before the 150 ms Cancel.
// Getting 0 shows that these two dialogs have no limit.
TEST_F(DialogTest, MessageAndInsertKeyDialogsDoNotTimeOut)
{
    setDialogTimeoutScale(0.0001);  // 120 s -> 12 ms
    MessageDialog message(TXT_CODES_DIFFER, nullptr);
    EXPECT_EQ(runAnsweringLater(message, milliseconds(150), [](PluginWindow &w) { DialogDriver::pressCancel(w); }), 0);
    InsertTokenDialog insert(InsertTextInputs{});
    EXPECT_EQ(runAnsweringLater(insert, milliseconds(150), [](PluginWindow &w) { DialogDriver::pressCancel(w); }), 0);
}

// ---------------------------------------------------------- confirmation

TEST_F(DialogTest, ConfirmationAnsweredWithOkOrCancel)
{
    // The second argument is an application name that the dialog keeps but must not display.
    ConfirmationDialog dialog("mail.example.com", "Google Chrome - Mail");
    EXPECT_EQ(runAnswering(dialog,
                           [](PluginWindow &w) {
                               EXPECT_EQ(w.objectName(), qs(Names::kConfirmationDialog));
                               EXPECT_EQ(w.windowTitle(), qs(kHostName));
                               // While the hook runs, the window is application-modal and is the
                               // active modal widget.
                               EXPECT_EQ(w.windowModality(), Qt::ApplicationModal);
                               EXPECT_EQ(QApplication::activeModalWidget(), &w);
                               EXPECT_EQ(DialogDriver::textOf(w, Names::kConfirmText),
                                         qs("Allow authentication into:\nmail.example.com?"));
                               // OK must exist, be the default button and be visible.
                               auto *ok = child<QPushButton>(w, Names::kOkButton);
                               ASSERT_NE(ok, nullptr);
                               EXPECT_TRUE(ok->isDefault());
                               EXPECT_TRUE(ok->isVisible());
                               // The application name is kept, not shown.
                               EXPECT_EQ(child<QLabel>(w, Names::kOriginText), nullptr);
                               // Checks every label, not only the origin label, so the application
                               // name appears nowhere.
                               for (QLabel *label : w.findChildren<QLabel *>())
                                   EXPECT_FALSE(label->text().contains(qs("Google Chrome")));
                               // pressOk reports whether there was an enabled OK to press. Here it
                               // ends the dialog with 1.
                               EXPECT_TRUE(DialogDriver::pressOk(w));
                           }),
              1);
    // The window showed exactly once for one run.
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(dialog.applicationName(), "Google Chrome - Mail");

    // Built with the service name alone; Cancel answers 0.
    ConfirmationDialog declined("mail.example.com");
    EXPECT_EQ(runAnswering(declined, [](PluginWindow &w) { EXPECT_TRUE(DialogDriver::pressCancel(w)); }), 0);
}

// Return answers 1, Escape answers 0, and closing the window answers 0. Each arrives through a
// main-loop timer 20 ms after the show.
TEST_F(DialogTest, ConfirmationKeyboardAndWindowCloseAnswers)
{
    ConfirmationDialog byReturn("svc");
    EXPECT_EQ(runAnsweringLater(byReturn, milliseconds(20), [](PluginWindow &w) { pressKey(&w, Qt::Key_Return); }), 1);
    ConfirmationDialog byEscape("svc");
    EXPECT_EQ(runAnsweringLater(byEscape, milliseconds(20), [](PluginWindow &w) { pressKey(&w, Qt::Key_Escape); }), 0);
    ConfirmationDialog byClose("svc");
    EXPECT_EQ(runAnsweringLater(byClose, milliseconds(20), [](PluginWindow &w) { w.close(); }), 0);
}

TEST_F(DialogTest, ConfirmationNamesTheRequesterWhenTheHostKnowsIt)
{
    // The third argument is the requester's address. The service name carries markup that must
    // appear as written.
    ConfirmationDialog dialog("<b>Bank</b>", "app", "https://evil.example:8443");
    runAnswering(dialog, [](PluginWindow &w) {
        auto *origin = child<QLabel>(w, Names::kOriginText);
        ASSERT_NE(origin, nullptr);
        EXPECT_TRUE(origin->isVisible());
        // Shown as plain text, so a markup address cannot reformat the label.
        EXPECT_EQ(origin->text(), qs("Requested by: https://evil.example:8443"));
        EXPECT_EQ(origin->textFormat(), Qt::PlainText);
        // The tags appear literally in the prompt.
        EXPECT_EQ(DialogDriver::textOf(w, Names::kConfirmText), qs("Allow authentication into:\n<b>Bank</b>?"));
        DialogDriver::pressCancel(w);
    });
}

// ------------------------------------------------------------- code entry

TEST_F(DialogTest, AccessCodeEnteredSecretlyAndHandedOverOnOk)
{
    // Kind 0 is the access-code entry; its window carries the host's name as its title.
    PasswordDialog dialog(0);
    EXPECT_EQ(runAnswering(dialog,
                           [](PluginWindow &w) {
                               EXPECT_EQ(w.windowTitle(), qs(kHostName));
                               EXPECT_EQ(DialogDriver::textOf(w, Names::kText), qs("Please enter your access code:"));
                               auto *field = child<QLineEdit>(w, Names::kCodeField);
                               ASSERT_NE(field, nullptr);
                               // Password echo mode: the typed characters are never shown.
                               EXPECT_EQ(field->echoMode(), QLineEdit::Password);
                               // The literal is split because a \x escape takes every following
                               // hex digit, and d and e are hex digits. Kept in one piece, they
                               // would join the escape.
                               EXPECT_TRUE(DialogDriver::typeText(w, Names::kCodeField,
                                                                  qs("s3cret C\xc3\xb6"
                                                                     "de")));
                               EXPECT_TRUE(DialogDriver::pressOk(w));
                           }),
              1);
    // The same UTF-8 bytes that were typed come back from getPassword after OK.
    EXPECT_STREQ(dialog.getPassword().c_str(),
                 "s3cret C\xc3\xb6"
                 "de");

    // Text typed before Cancel must not be handed over.
    PasswordDialog cancelled(0);
    EXPECT_EQ(runAnswering(cancelled,
                           [](PluginWindow &w) {
                               DialogDriver::typeText(w, Names::kCodeField, qs("typed"));
                               DialogDriver::pressCancel(w);
                           }),
              0);
    // Cancel leaves no password behind.
    EXPECT_TRUE(cancelled.getPassword().empty());
}

// Return pressed in the code field itself, not on the window, counts as OK and answers 1.
TEST_F(DialogTest, ReturnInTheCodeFieldIsOk)
{
    PasswordDialog dialog(1);
    EXPECT_EQ(runAnsweringLater(dialog, milliseconds(20),
                                [](PluginWindow &w) {
                                    // Kind 1 is the recovery code, and it has its own title
                                    // instead of the host's name.
                                    EXPECT_EQ(w.windowTitle(), qs("Vexlor Recovery Code Request"));
                                    EXPECT_EQ(DialogDriver::textOf(w, Names::kText),
                                              qs("Please enter your recovery code:"));
                                    DialogDriver::typeText(w, Names::kCodeField, qs("recover123"));
                                    pressKey(child<QLineEdit>(w, Names::kCodeField), Qt::Key_Return);
                                }),
              1);
    EXPECT_STREQ(dialog.getPassword().c_str(), "recover123");
}

// Without a modal run: create makes the window, text goes in, and destroy must wipe the field
// before the window is deleted.
TEST_F(DialogTest, ClosedWindowForgetsTheTypedCode)
{
    PasswordDialog dialog(0);
    dialog.create();
    PluginWindow *window = dialog.window();
    ASSERT_NE(window, nullptr);
    // A QPointer shows whether the field has been deleted yet, so the check below can tell cleared
    // from deleted.
    QPointer<QLineEdit> field = child<QLineEdit>(*window, Names::kCodeField);
    DialogDriver::typeText(*window, Names::kCodeField, qs("abcdefgh"));
    ASSERT_EQ(field->text(), qs("abcdefgh"));
    dialog.destroy();
    EXPECT_EQ(dialog.window(), nullptr);
    // Cleared before the window goes; then it goes.
    ASSERT_FALSE(field.isNull());
    EXPECT_TRUE(field->text().isEmpty());
    // The window goes through deferred deletion, so the field is null only once the posted deletes
    // are delivered.
    flushDeletes();
    EXPECT_TRUE(field.isNull());
    // A second destroy with no window left must do nothing.
    dialog.destroy();  // nothing left to close
}

// ------------------------------------------------------- new code creation

struct FeedbackCase {
    const char *name;
    const char *code;
    const char *retype;
    const char *status;
    const char *retypeStatus;
    // The codes that iconOf returns.
    int codeIcon;  // 0 none, 1 check mark, 2 cross
    int retypeIcon;
    bool ok;
};

// Test names say enough; print the case by its name.
void PrintTo(const FeedbackCase &c, std::ostream *os) { *os << c.name; }

// Compares the label's picture with the two reference images as QImages. It gives 0 with no
// picture and -1 for any other picture, so a wrong icon fails instead of matching.
int iconOf(QLabel *label)
{
    const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
    if (pixmap.isNull())
        return 0;
    if (pixmap.toImage() == checkMarkImage().toImage())
        return 1;
    if (pixmap.toImage() == crossImage().toImage())
        return 2;
    return -1;
}

class NewCodeFeedback : public DialogTest, public ::testing::WithParamInterface<FeedbackCase> {};

// Types both entries, then checks the two status texts, the two icons and whether OK is enabled.
TEST_P(NewCodeFeedback, StatusImagesAndOkFollowTheEntries)
{
    const FeedbackCase &c = GetParam();
    SetPasswordDialog dialog(0);
    const int answer = runAnswering(dialog, [&c](PluginWindow &w) {
        auto *ok = child<QPushButton>(w, Names::kOkButton);
        // OK starts disabled while both fields are empty.
        EXPECT_FALSE(ok->isEnabled());
        DialogDriver::typeText(w, Names::kNewCodeField, qs(c.code));
        DialogDriver::typeText(w, Names::kRetypeField, qs(c.retype));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kNewCodeStatus), qs(c.status));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kRetypeStatus), qs(c.retypeStatus));
        EXPECT_EQ(iconOf(child<QLabel>(w, Names::kNewCodeIcon)), c.codeIcon);
        EXPECT_EQ(iconOf(child<QLabel>(w, Names::kRetypeIcon)), c.retypeIcon);
        EXPECT_EQ(ok->isEnabled(), c.ok);
        // A disabled OK does not end the dialog, by click or by Return.
        EXPECT_EQ(DialogDriver::pressOk(w), c.ok);
        if (!c.ok) {
            // Return on the window must not end the dialog either; the window is still visible, so
            // Cancel ends it with 0.
            pressKey(&w, Qt::Key_Return);
            EXPECT_TRUE(w.isVisible());
            DialogDriver::pressCancel(w);
        }
    });
    EXPECT_EQ(answer, c.ok ? 1 : 0);
    if (c.ok) {
        // Index 0 is the new code and 1 the retyped one. Index 2 is neither and reads as empty.
        EXPECT_STREQ(dialog.getPassword(0).c_str(), c.code);
        EXPECT_STREQ(dialog.getPassword(1).c_str(), c.retype);
        EXPECT_STREQ(dialog.getPassword(2).c_str(), "");
    } else {
        // A cancelled creation hands over no code.
        EXPECT_TRUE(dialog.getPassword(0).empty());
    }
}

// In TooShort, the three-character code gets a cross while the equal retype still gets a check
// mark. In OnlyRetype, the empty code gets no icon and no text, while the retype shows the
// mismatch.
INSTANTIATE_TEST_SUITE_P(
    Entries, NewCodeFeedback,
    ::testing::Values(FeedbackCase{"AcceptableAndEqual", "abcd1234", "abcd1234", "", "", 1, 1, true},
                      FeedbackCase{"AcceptableRetypeEmpty", "abcd1234", "", "", "", 1, 0, false},
                      FeedbackCase{"AcceptableRetypeDiffers", "abcd1234", "abcd1235", "", "*Codes mismatch", 1, 2,
                                   false},
                      FeedbackCase{"TooShort", "abc", "abc", "*Code too short!", "", 2, 1, false},
                      FeedbackCase{"IllegalSymbol", "abcd-1234", "abcd-1234", "*Illegal symbols!", "", 2, 1, false},
                      FeedbackCase{"NonAscii",
                                   "abcd\xc3\xa9"
                                   "1234",
                                   "abcd\xc3\xa9"
                                   "1234",
                                   "*Illegal symbols!", "", 2, 1, false},
                      FeedbackCase{"OnlyRetype", "", "abcd1234", "", "*Codes mismatch", 0, 2, false}),
    [](const ::testing::TestParamInfo<FeedbackCase> &info) { return std::string(info.param.name); });

// Both kinds use password echo in their entry fields. Titles, heading and labels depend on the
// kind; the heading is bold, and the field for a generated code starts hidden.
TEST_F(DialogTest, NewCodeFieldsAreSecureAndTextsFollowTheKindOfCode)
{
    SetPasswordDialog access(0);
    runAnswering(access, [](PluginWindow &w) {
        EXPECT_EQ(w.windowTitle(), qs("Vexlor Access Code Creation"));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kHeading), qs("Enter a new access code for your KeySet"));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kNewCodeLabel), qs("New access code:"));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kRetypeLabel), qs("Retype new access code:"));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kGenerateLink),
                  qs("Have the computer create an\naccess code for me."));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kRulesText), qs(AUTH_STRINGS[42]));
        EXPECT_EQ(child<QLineEdit>(w, Names::kNewCodeField)->echoMode(), QLineEdit::Password);
        EXPECT_EQ(child<QLineEdit>(w, Names::kRetypeField)->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(child<QLineEdit>(w, Names::kGeneratedCodeField)->isHidden());
        EXPECT_TRUE(child<QLabel>(w, Names::kHeading)->font().bold());
        DialogDriver::pressCancel(w);
    });
    SetPasswordDialog recovery(1);
    runAnswering(recovery, [](PluginWindow &w) {
        EXPECT_EQ(w.windowTitle(), qs("Vexlor Recovery Code Creation"));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kHeading), qs("Enter a new recovery code"));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kNewCodeLabel), qs("New recovery code:"));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kRetypeLabel), qs("Retype new code:"));
        EXPECT_EQ(DialogDriver::textOf(w, Names::kGenerateLink),
                  qs("Have the computer create a\nrecovery code for me."));
        DialogDriver::pressCancel(w);
    });
}

// The generator shows its code in a visible field and fills nothing else. OK is enabled only once
// the user has retyped that code.
TEST_F(DialogTest, GeneratedCodeIsShownAndMustBeRetyped)
{
    SetPasswordDialog dialog(0);
    QString generated;
    const int answer = runAnswering(dialog, [&generated](PluginWindow &w) {
        auto *secure = child<QLineEdit>(w, Names::kNewCodeField);
        auto *plain = child<QLineEdit>(w, Names::kGeneratedCodeField);
        auto *ok = child<QPushButton>(w, Names::kOkButton);
        // clickGenerateLink reports whether the link could be clicked.
        ASSERT_TRUE(DialogDriver::clickGenerateLink(w));
        EXPECT_TRUE(secure->isHidden());
        EXPECT_FALSE(plain->isHidden());
        generated = plain->text();
        // The generated code is 8 characters long and passes the same checkPwd rule as typed
        // codes.
        EXPECT_EQ(generated.size(), 8);
        EXPECT_TRUE(checkPwd(generated.toUtf8().constData()));
        EXPECT_EQ(iconOf(child<QLabel>(w, Names::kNewCodeIcon)), 1);
        // The retype field is left for the user.
        EXPECT_TRUE(child<QLineEdit>(w, Names::kRetypeField)->text().isEmpty());
        // OK stays disabled until the retype field matches.
        EXPECT_FALSE(ok->isEnabled());
        DialogDriver::typeText(w, Names::kRetypeField, generated);
        EXPECT_TRUE(ok->isEnabled());
        EXPECT_TRUE(DialogDriver::pressOk(w));
    });
    EXPECT_EQ(answer, 1);
    // Both entries come back as the generated code.
    EXPECT_EQ(qs(dialog.getPassword(0).c_str()), generated);
    EXPECT_EQ(qs(dialog.getPassword(1).c_str()), generated);
}

// Typing into the shown generated code hides it again. The secure field then holds the edited
// text, with the cursor at its end.
TEST_F(DialogTest, EditingAGeneratedCodeGoesBackToTheSecureField)
{
    SetPasswordDialog dialog(0);
    const int answer = runAnswering(dialog, [](PluginWindow &w) {
        auto *secure = child<QLineEdit>(w, Names::kNewCodeField);
        auto *plain = child<QLineEdit>(w, Names::kGeneratedCodeField);
        DialogDriver::clickGenerateLink(w);
        const QString generated = plain->text();
        // One more character typed at the end of the shown code.
        plain->end(false);
        // Unlike pressKey, this event carries the text 9, so the line edit inserts a character.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_9, Qt::NoModifier, qs("9"));
        QCoreApplication::sendEvent(plain, &press);
        EXPECT_FALSE(secure->isHidden());
        EXPECT_TRUE(plain->isHidden());
        EXPECT_EQ(secure->text(), generated + qs("9"));
        EXPECT_EQ(secure->cursorPosition(), secure->text().size());
        DialogDriver::typeText(w, Names::kRetypeField, generated + qs("9"));
        EXPECT_TRUE(DialogDriver::pressOk(w));
    });
    EXPECT_EQ(answer, 1);
    // 8 generated characters plus the typed 9 makes 9.
    EXPECT_EQ(dialog.getPassword(0).size(), 9u);
    EXPECT_TRUE(dialog.getPassword(0) == dialog.getPassword(1));
}

// A random source that always fails with EIO. Its shape matches getrandom's buffer, length and
// flags.
ssize_t noRandom(void *, size_t, unsigned int)
{
    errno = EIO;
    return -1;
}

// With no random data, the click still happens but changes nothing. The user's own entry stays in
// the secure field, and the generated-code field stays hidden and empty.
TEST_F(DialogTest, GeneratorWithoutRandomDataLeavesTheEntryAlone)
{
    setPwdRandomSource(&noRandom);
    SetPasswordDialog dialog(0);
    runAnswering(dialog, [](PluginWindow &w) {
        DialogDriver::typeText(w, Names::kNewCodeField, qs("mine1234"));
        EXPECT_TRUE(DialogDriver::clickGenerateLink(w));
        EXPECT_FALSE(child<QLineEdit>(w, Names::kNewCodeField)->isHidden());
        EXPECT_TRUE(child<QLineEdit>(w, Names::kGeneratedCodeField)->isHidden());
        EXPECT_TRUE(child<QLineEdit>(w, Names::kGeneratedCodeField)->text().isEmpty());
        EXPECT_EQ(child<QLineEdit>(w, Names::kNewCodeField)->text(), qs("mine1234"));
        DialogDriver::pressCancel(w);
    });
}

// ------------------------------------------------------ messages and errors

TEST_F(DialogTest, MessageHasOnlyCancelAndShowsTheKeyNameAsWritten)
{
    // The key name contains markup and a %s. Both must appear exactly as written, so neither a
    // format call nor rich text touches it.
    MessageDialog dialog(TXT_KEY_REFUSED, "Reader <i>0</i> %s");
    EXPECT_EQ(runAnswering(dialog,
                           [](PluginWindow &w) {
                               EXPECT_EQ(w.objectName(), qs(Names::kMessageDialog));
                               EXPECT_EQ(w.windowTitle(), qs("Vexlor Message"));
                               EXPECT_EQ(DialogDriver::textOf(w, Names::kText),
                                         qs("Unable to access Vexlor Key\n\"Reader <i>0</i> %s\""));
                               // A message has no OK, so pressOk finds nothing to press; only
                               // Cancel ends it, with 0.
                               EXPECT_FALSE(DialogDriver::pressOk(w));
                               EXPECT_TRUE(DialogDriver::pressCancel(w));
                           }),
              0);
}

TEST_F(DialogTest, ErrorShowsTheMessageAndALinkForItsTopic)
{
    // The error text is plain, so the script tag shows literally. Only the help link is rich text,
    // and it opens in the outside browser.
    ErrorMessageDialog dialog("Cannot connect <script> (503)", "503");
    EXPECT_EQ(runAnswering(dialog,
                           [](PluginWindow &w) {
                               EXPECT_EQ(w.windowTitle(), qs("Vexlor Message"));
                               EXPECT_EQ(DialogDriver::textOf(w, Names::kText),
                                         qs("Error: Cannot connect <script> (503)"));
                               EXPECT_EQ(child<QLabel>(w, Names::kText)->textFormat(), Qt::PlainText);
                               auto *link = child<HyperlinkField>(w, Names::kHelpLink);
                               ASSERT_NE(link, nullptr);
                               EXPECT_EQ(link->textFormat(), Qt::RichText);
                               EXPECT_TRUE(link->openExternalLinks());
                               // The topic argument becomes the query of the help address.
                               EXPECT_TRUE(link->address().endsWith(qs("?topic=503")));
                               EXPECT_TRUE(link->text().contains(qs(">Learn more...</a>")));
                               EXPECT_FALSE(DialogDriver::pressOk(w));
                               EXPECT_TRUE(DialogDriver::pressCancel(w));
                           }),
              0);
}

TEST_F(DialogTest, ErrorTopicStaysOneQueryValue)
{
    // A topic full of quotes, angle brackets, spaces, = and & must not add HTML or a second query
    // parameter.
    ErrorMessageDialog dialog("x", "5\"><img src=x>&a=b");
    const QString address = dialog.helpAddress();
    // Each special character is percent-encoded, for example a space as %20 and & as %26, so the
    // whole topic is one value.
    EXPECT_TRUE(address.endsWith(qs("?topic=5%22%3E%3Cimg%20src%3Dx%3E%26a%3Db"))) << address.toStdString();
    runAnswering(dialog, [](PluginWindow &w) {
        auto *link = child<HyperlinkField>(w, Names::kHelpLink);
        // The encoded topic keeps any raw tag out of the link's rich text.
        EXPECT_FALSE(link->text().contains(qs("<img")));
        DialogDriver::pressCancel(w);
    });
}

// ---------------------------------------------------------------- insert key

// Stands in for the key search: ends the dialog at once, or from a thread
// of its own when the test lets the search end (finish()).
class SearchingInsertDialog : public InsertTokenDialog {
public:
    // AtOnce closes the dialog inside startKeySearch; WhenFinished closes it from a thread once
    // finish() is called.
    enum class Ends { AtOnce, WhenFinished };

    // The shared future comes from finishedPromise. This works only because finishedPromise is
    // declared, and so constructed, before finished.
    SearchingInsertDialog(const InsertTextInputs &in, int outcome, Ends ends)
        : InsertTokenDialog(in), outcome(outcome), ends(ends), finished(finishedPromise.get_future().share())
    {}
    // Releases and then joins the search thread. A still-joinable std::thread would call
    // std::terminate when destroyed, and a thread still waiting would never return.
    ~SearchingInsertDialog() override
    {
        finish();
        join();
    }

    // The search ends with its outcome now (once; later calls do nothing).
    void finish()
    {
        // Setting a promise's value twice throws, so call_once makes every later finish() a no-op.
        std::call_once(finishOnce, [this] { finishedPromise.set_value(); });
    }
    // Returns when the search has ended the dialog.
    void join()
    {
        // Returns at once when no search thread is running or it has already been joined.
        if (search.joinable())
            search.join();
    }
    // How many times the dialog started a key search.
    int searches = 0;

protected:
    // Called by the dialog to begin looking for a key. The result arrives through closeDialog, as
    // a real search would send it.
    void startKeySearch() override
    {
        ++searches;
        // Joins any earlier search thread first, because assigning to a joinable std::thread calls
        // std::terminate.
        join();
        if (ends == Ends::AtOnce) {
            closeDialog(outcome);  // found at once, before the window shows
            return;
        }
        // closeDialog runs on this thread and not on the GUI thread, so it exercises the dialog's
        // closing from another thread.
        search = std::thread([this] {
            finished.wait();
            closeDialog(outcome);
        });
    }

private:
    // The answer the search ends the dialog with: 1 found, -1 gave up.
    int outcome;
    Ends ends;
    std::promise<void> finishedPromise;
    std::shared_future<void> finished;
    std::once_flag finishOnce;
    // Declared last, so it is destroyed first. The destructor has already joined it by then.
    std::thread search;
};

// Inputs for an auth operation with key type 1 for the given service.
InsertTextInputs authInputs(const char *service)
{
    InsertTextInputs in;
    in.operation = "auth";
    in.keyType = 1;
    in.serviceName = service;
    return in;
}

// The answer comes from the search, not from a button: 1 when it finds a key and -1 when it gives
// up. A user's Cancel before the search ends keeps 0.
TEST_F(DialogTest, InsertKeyEndsWhenTheSearchFindsAKeyOrGivesUp)
{
    using Ends = SearchingInsertDialog::Ends;
    SearchingInsertDialog found(authInputs("shop.example"), 1, Ends::WhenFinished);
    std::atomic<int> ends{0};
    EXPECT_EQ(runAnswering(found,
                           [&found](PluginWindow &w) {
                               EXPECT_EQ(w.objectName(), qs(Names::kInsertTokenDialog));
                               EXPECT_EQ(w.windowTitle(), qs(kHostName));
                               EXPECT_EQ(DialogDriver::textOf(w, Names::kText),
                                         qs("A Tessivo is needed to access \nshop.example\nPlease connect your "
                                            "Tessivo now."));
                               // The insert-key dialog waits for the key, so its OK button is
                               // hidden.
                               EXPECT_TRUE(child<QPushButton>(w, Names::kOkButton)->isHidden());
                               // Lets the search thread close the dialog while the modal run is
                               // active.
                               found.finish();
                           }),
              1);
    EXPECT_EQ(shown, 1);

    SearchingInsertDialog gaveUp(authInputs("shop.example"), -1, Ends::WhenFinished);
    EXPECT_EQ(runAnswering(gaveUp, [&gaveUp](PluginWindow &) { gaveUp.finish(); }), -1);

    SearchingInsertDialog cancelled(authInputs("shop.example"), 1, Ends::WhenFinished);
    EXPECT_EQ(runAnswering(cancelled, [](PluginWindow &w) { EXPECT_TRUE(DialogDriver::pressCancel(w)); }), 0);
    // The search's find after the user's cancel does not change the answer.
    cancelled.setEndListener([&ends](int) { ++ends; });
    cancelled.finish();
    // Joining guarantees the late closeDialog has run before the answer is checked.
    cancelled.join();
    EXPECT_EQ(cancelled.getAnswer(), 0);
    EXPECT_EQ(ends.load(), 0);
}

// A search that finds the key during startKeySearch ends the dialog before the window shows. The
// hook never runs, the answer is 1, and exactly one search was started.
TEST_F(DialogTest, InsertKeyFoundBeforeShowingIsNeverShown)
{
    SearchingInsertDialog dialog(authInputs("svc"), 1, SearchingInsertDialog::Ends::AtOnce);
    EXPECT_EQ(runAnswering(dialog, [](PluginWindow &w) { DialogDriver::pressCancel(w); }), 1);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(dialog.searches, 1);
}

TEST_F(DialogTest, InsertKeyCloseDialogWithoutWindowOrTwiceDoesNothing)
{
    InsertTokenDialog dialog(authInputs("svc"));
    std::atomic<int> ends{0};
    dialog.setEndListener([&ends](int) { ++ends; });
    // Before create there is no window, so closing changes neither the answer nor the end count.
    dialog.closeDialog(1);  // no window yet
    EXPECT_EQ(ends.load(), 0);
    EXPECT_EQ(dialog.getAnswer(), 0);

    dialog.create();
    ASSERT_NE(dialog.window(), nullptr);
    // The first close comes from another thread and sets the answer to 1.
    std::thread first([&dialog] { dialog.closeDialog(1); });
    first.join();
    // A second close is ignored: the answer stays 1 and the listener fired once.
    dialog.closeDialog(-1);
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(dialog.getAnswer(), 1);
    // The hide posted from the other thread reaches the window.
    EXPECT_TRUE(guitest::runEventsUntil([&dialog] { return !dialog.window()->isVisible(); }));
    EXPECT_EQ(newestOpenDialogWindow(), nullptr);
    dialog.destroy();
    // A close after destroy does nothing either.
    dialog.closeDialog(1);
    EXPECT_EQ(ends.load(), 1);
}

TEST_F(DialogTest, InsertKeyTextComesFromTheContext)
{
    // A context of the token library; its data must be set for setParam to work on it.
    VXTokenContext ctx = vxtoken_getContext();
    ASSERT_NE(ctx.data, nullptr);
    // Static storage keeps the text's address valid for the whole run, whatever the context keeps
    // of it.
    static const char hostText[] = "Connect the key of <b>the shop</b>";
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT, hostText), 0);
    {
        InsertTokenDialog dialog(ctx);
        runAnswering(dialog, [](PluginWindow &w) {
            EXPECT_EQ(DialogDriver::textOf(w, Names::kText), qs(hostText));
            DialogDriver::pressCancel(w);
        });
        // text() returns the host's text unchanged.
        EXPECT_EQ(dialog.text(), hostText);
    }
    vxtoken_releaseContext(ctx);
}

// ---------------------------------------------------------------- life cycle

TEST_F(DialogTest, EndedDialogIsOfferedAgainByCreate)
{
    // The hook runs on each showing. On round 1 it fills both fields; on round 2 it finds them
    // still filled, and both rounds press OK.
    SetPasswordDialog dialog(0);
    int round = 0;
    setDialogShownHook([&round](BaseMacDialog &, PluginWindow &w) {
        ++round;
        if (round == 1) {
            DialogDriver::typeText(w, Names::kNewCodeField, qs("abcd1234"));
            DialogDriver::typeText(w, Names::kRetypeField, qs("abcd1234"));
        }
        // The second time the entries are still there.
        EXPECT_EQ(child<QLineEdit>(w, Names::kNewCodeField)->text(), qs("abcd1234"));
        DialogDriver::pressOk(w);
    });
    std::atomic<int> ends{0};
    dialog.setEndListener([&ends](int) { ++ends; });
    // showInit and create run the dialog until OK, which the listener counts as one end.
    dialog.showInit();
    dialog.create();
    EXPECT_EQ(ends.load(), 1);
    PluginWindow *first = dialog.window();
    // A new showInit resets the answer to 0 before the dialog is shown again.
    dialog.showInit();
    EXPECT_EQ(dialog.getAnswer(), 0);
    dialog.create();
    EXPECT_EQ(ends.load(), 2);
    EXPECT_EQ(dialog.getAnswer(), 1);
    // The second round reuses the first window instead of building a new one.
    EXPECT_EQ(dialog.window(), first);
    EXPECT_EQ(round, 2);
    dialog.destroy();
}

// Destroying the dialog leaves its window to be deleted on the main loop. A close arriving in
// between must reach no dialog.
TEST_F(DialogTest, WindowOutlivingItsDialogEndsNothing)
{
    QPointer<PluginWindow> window;
    {
        auto dialog = std::make_unique<ConfirmationDialog>("svc");
        dialog->create();
        window = dialog->window();
        ASSERT_FALSE(window.isNull());
    }
    // The dialog is gone; its window goes on the main loop. A click before
    // that reaches nothing.
    ASSERT_FALSE(window.isNull());
    // Close the window as a click would, after its dialog is gone.
    window->closeWindow(true);
    flushDeletes();
    EXPECT_TRUE(window.isNull());
}

// A dialog freed on a worker thread does not delete its window there. The window is deleted once
// the main thread delivers the deferred delete.
TEST_F(DialogTest, DialogDeletedOnAnotherThreadClosesItsWindowOnTheMainThread)
{
    auto dialog = std::make_unique<PasswordDialog>(0);
    dialog->create();
    QPointer<PluginWindow> window = dialog->window();
    ASSERT_FALSE(window.isNull());
    std::thread([&dialog] { dialog.reset(); }).join();
    EXPECT_TRUE(guitest::runEventsUntil([&window] {
        // Each pass delivers deferred deletes until the window is gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window.isNull();
    }));
}

// ----------------------------------------------- plain text and the layout

struct LayoutCase {
    // The file-name stem for saveShot and the test name's suffix.
    const char *name;
    // Builds a new dialog for each run.
    std::function<std::unique_ptr<BaseMacDialog>()> make;
    // Typed into the window before it is checked.
    std::function<void(PluginWindow &)> fill;
};

// Test names say enough; print the case by its name.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

// The markup put into outside texts; it must appear literally in some label.
const char kMarkup[] = "<b>x</b>";

// Every dialog with outside text where it has some: markup in it must show
// as written, and no text may be cut off.
std::vector<LayoutCase> layoutCases()
{
    // Fill for cases that check the window as it first appears.
    const auto none = [](PluginWindow &) {};
    return {
        {"message", [] { return std::make_unique<MessageDialog>(TXT_KEY_REFUSED, "Virtual PCD 00 00 <b>x</b>"); },
         none},
        {"message_codes_differ", [] { return std::make_unique<MessageDialog>(TXT_CODES_DIFFER, nullptr); }, none},
        {"message_rules", [] { return std::make_unique<MessageDialog>(TXT_CODE_RULES, nullptr); }, none},
        {"error",
         [] {
             return std::make_unique<ErrorMessageDialog>(
                 "Cannot connect to the authentication server <b>x</b>, please try again later (503)", "503");
         },
         none},
        {"error_long_address",
         [] {
             return std::make_unique<ErrorMessageDialog>(
                 "Cannot reach https://authentication-gateway.customer-services.example.com/session (504)", "504");
         },
         none},
        {"confirmation",
         [] {
             return std::make_unique<ConfirmationDialog>("<b>x</b> Online Banking", "Google Chrome - Bank",
                                                         "https://bank.example.com");
         },
         none},
        {"confirmation_long_name",
         [] {
             return std::make_unique<ConfirmationDialog>("authentication-gateway.customer-services.example.com",
                                                         nullptr, nullptr);
         },
         none},
        {"password", [] { return std::make_unique<PasswordDialog>(0); },
         [](PluginWindow &w) { DialogDriver::typeText(w, Names::kCodeField, qs("abcd1234")); }},
        {"password_recovery", [] { return std::make_unique<PasswordDialog>(1); }, none},
        {"set_password", [] { return std::make_unique<SetPasswordDialog>(0); },
         [](PluginWindow &w) {
             // An invalid code and a different retype make both status labels show text, so their
             // fit is checked too.
             DialogDriver::typeText(w, Names::kNewCodeField, qs("abc!"));
             DialogDriver::typeText(w, Names::kRetypeField, qs("abcd"));
         }},
        {"set_password_recovery_generated", [] { return std::make_unique<SetPasswordDialog>(1); },
         [](PluginWindow &w) { DialogDriver::clickGenerateLink(w); }},
        {"insert_key",
         [] {
             // Replace flags and key type 2 select another wording of the insert text.
             InsertTextInputs in;
             in.operation = "auth";
             in.keyType = 2;
             in.replace = 1;
             in.replaceCount = 1;
             in.serviceName = "<b>x</b> mail.example.com";
             return std::make_unique<InsertTokenDialog>(in);
         },
         none},
        {"insert_key_host_text",
         [] {
             InsertTextInputs in;
             // A long host text that must wrap inside the window.
             in.insertText = "<b>x</b> Please connect the Service Key that was sent to you by the helpdesk of "
                             "your company. It is the one with the blue ring.";
             return std::make_unique<InsertTokenDialog>(in);
         },
         none},
    };
}

// Parameterised over layoutCases(); inherits DialogTest for its TearDown.
class DialogLayout : public DialogTest, public ::testing::WithParamInterface<LayoutCase> {};

// A wrapping label cannot break inside a word, so the widest whitespace-separated word has to fit
// the label's width.
int longestWordWidth(const QLabel *label)
{
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString &word : label->text().split(QRegularExpression(qs("\\s+")), Qt::SkipEmptyParts))
        widest = std::max(widest, metrics.horizontalAdvance(word));
    return widest;
}

// Each visible child must lie inside the window's rectangle, measured in window coordinates
// through mapTo. Text labels must not need more space than they have. Visible buttons must fit
// their text and be at least 100 by 32 pixels.
void expectNothingCutOff(PluginWindow &w)
{
    const QRect inside = w.rect();
    for (QWidget *widget : w.findChildren<QWidget *>()) {
        if (!widget->isVisible())
            continue;
        const QRect area(widget->mapTo(&w, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(inside.contains(area)) << widget->objectName().toStdString() << " lies outside the window";
        auto *label = qobject_cast<QLabel *>(widget);
        // Skips non-labels, empty labels and image labels; only text labels are measured.
        if (!label || label->text().isEmpty() || !label->pixmap(Qt::ReturnByValue).isNull())
            continue;
        const std::string name = label->objectName().toStdString();
        if (label->wordWrap()) {
            // A wrapped label needs heightForWidth at its current width to fit in its height.
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << name;
            EXPECT_LE(longestWordWidth(label), label->width()) << name;
        } else {
            // A label that does not wrap must get at least its preferred size in both directions.
            EXPECT_LE(label->sizeHint().width(), label->width()) << name;
            EXPECT_LE(label->sizeHint().height(), label->height()) << name;
        }
    }
    for (QPushButton *button : w.findChildren<QPushButton *>()) {
        if (button->isVisible()) {
            EXPECT_LE(button->sizeHint().width(), button->width());
            EXPECT_GE(button->width(), 100);
            EXPECT_GE(button->height(), 32);
        }
    }
}

// Does nothing unless VXTOKEN_GUI_SHOT_DIR is set and non-empty. The folder is created when
// missing.
void saveShot(PluginWindow &w, const char *name)
{
    const char *dir = getenv("VXTOKEN_GUI_SHOT_DIR");
    if (!dir || !*dir)
        return;
    QDir().mkpath(qs(dir));
    // Let the display server draw the window before taking it from the screen.
    guitest::runEventsFor(milliseconds(300));
    QPixmap shot;
    // On xcb the picture is taken from the screen, with the fonts as drawn. Elsewhere, or if that
    // grab fails, the widget renders itself.
    if (QGuiApplication::platformName() == qs("xcb") && w.screen())
        shot = w.screen()->grabWindow(w.winId());
    if (shot.isNull())
        shot = w.grab();
    // Saved as the case's name with .png.
    EXPECT_TRUE(shot.save(QDir(qs(dir)).filePath(qs(name) + qs(".png")))) << name;
}

// Only the help link may be rich text, and outside markup must show as written. Nothing may be cut
// off at the window's laid-out size.
TEST_P(DialogLayout, LabelsArePlainTextAndNothingIsCutOff)
{
    const LayoutCase &c = GetParam();
    std::unique_ptr<BaseMacDialog> dialog = c.make();
    runAnswering(*dialog, [&c](PluginWindow &w) {
        c.fill(w);
        // Lets the layout catch up with the fill's changes before anything is measured.
        QCoreApplication::processEvents();
        // Every dialog is at least 400 by 160 pixels.
        EXPECT_GE(w.width(), 400);
        EXPECT_GE(w.height(), 160);
        for (QLabel *label : w.findChildren<QLabel *>()) {
            // The help link is rich text by design, as the error tests check.
            if (label->objectName() == qs(Names::kHelpLink))
                continue;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
        // The outside text is there as written.
        bool markupShown = false;
        for (QLabel *label : w.findChildren<QLabel *>())
            markupShown = markupShown || label->text().contains(qs(kMarkup));
        const std::string name = c.name;
        // Only these cases put kMarkup into their outside text; rfind with position 0 tests for a
        // prefix.
        if (name == "message" || name == "error" || name == "confirmation" || name.rfind("insert_key", 0) == 0) {
            EXPECT_TRUE(markupShown);
        }
        expectNothingCutOff(w);
        // Taken before Cancel, while the window still shows its filled state.
        saveShot(w, c.name);
        DialogDriver::pressCancel(w);
    });
}

// ValuesIn copies the vector that layoutCases builds when the suite is set up.
INSTANTIATE_TEST_SUITE_P(Dialogs, DialogLayout, ::testing::ValuesIn(layoutCases()),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

}  // namespace
