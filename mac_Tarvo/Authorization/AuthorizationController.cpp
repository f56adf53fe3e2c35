/*
 * Shows a dialog that asks for the access code, checks it on a worker thread, and turns the result
 * into continuing, waiting for a token, offering a retry, or ending the app. startAuthorization
 * first tries a code kept in the keyring. If that fails, runAuthorizationDialog and startDialog
 * run the dialog as a sheet. A 200 ms timer drives the sheet: modalTick counts down the wait time,
 * or polls the shared status the worker writes. When the sheet's loop ends, outcome reads the
 * flags and the core's auth status. The secure and visible fields hold the same code in turn, and
 * each is wiped whenever it is left.
 */
#include "AuthorizationController.h"

#include "AppDelegate.h"
#include "TarvoCore.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoWindowsCore.h"
#include "tarvo.h"

#include "platform/dispatch.h"
#include "platform/guikit/alert.h"
#include "platform/guikit/attention.h"
#include "platform/secret_text.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace dispatch = halvane::dispatch;

namespace {
// A line edit that wipes what it held when it is emptied or goes away is
// beyond QLineEdit; at least the text is cleared as soon as it was taken.
void wipe(QLineEdit *field)
{
    if (!field)
        return;
    // The field's text is replaced by the same number of spaces before clear(), so the last value
    // shown is blank, not the code.
    QString text = field->text();
    text.fill(QLatin1Char(' '));
    field->setText(text);
    field->clear();
}
}  // namespace

bool AuthorizationController::isRetryCode(int32_t status)
{
    // Statuses -29 to -3 map to bits 0 to 26 of the mask, and anything outside is never a retry.
    // For example, -29 gives bit 0, which the mask's low 9 sets, so it is a retry; 0 gives bit 29,
    // which is out of range, so it is not.
    const int64_t bit = int64_t(status) + 29;
    return bit >= 0 && bit < 27 && ((0x4B01819u >> bit) & 1u) != 0;
}

AuthorizationController::AuthorizationController(AppDelegate &delegate, TarvoWindowsCore &core,
                                                 const TarvoWindowSettings &settings)
    : delegate_(delegate), core_(core), settings_(settings),
      authProcessRuntimeStatus_(std::make_shared<std::atomic<int32_t>>(0))
{
    windowDidLoad();
}

AuthorizationController::~AuthorizationController()
{
    if (timer_)
        timer_->stop();
    delete window_.data();
}

void AuthorizationController::windowDidLoad()
{
    // The dialog has no Qt parent; it is held through window_ and deleted by the destructor,
    // taking its child widgets with it.
    auto *dialog = new QDialog(nullptr);
    dialog->setObjectName(QStringLiteral("Authorization"));
    dialog->setWindowTitle(QStringLiteral("Authentication"));
    auto *layout = new QVBoxLayout(dialog);
    auto *prompt = new QLabel(QStringLiteral("Type the access code of your Tessivo:"), dialog);
    layout->addWidget(prompt);

    // Two fields hold the code, a masked one and a plain one, and only one is shown at a time;
    // togglePasswordTextView moves the text between them.
    passwordSecureTextField_ = new QLineEdit(dialog);
    passwordSecureTextField_->setObjectName(QStringLiteral("passwordSecureTextField"));
    passwordSecureTextField_->setEchoMode(QLineEdit::Password);
    layout->addWidget(passwordSecureTextField_);
    passwordUnsecureTextField_ = new QLineEdit(dialog);
    passwordUnsecureTextField_->setObjectName(QStringLiteral("passwordUnsecureTextField"));
    layout->addWidget(passwordUnsecureTextField_);

    checkBoxUnsecureTextView_ = new QCheckBox(QStringLiteral("Show access code"), dialog);
    checkBoxUnsecureTextView_->setObjectName(QStringLiteral("checkBoxUnsecureTextView"));
    layout->addWidget(checkBoxUnsecureTextView_);

    authErrorTextLabel_ = new QLabel(QStringLiteral("Wrong access code. Please try again."), dialog);
    authErrorTextLabel_->setObjectName(QStringLiteral("authErrorTextLabel"));
    authErrorTextLabel_->setStyleSheet(QStringLiteral("color: #c00000;"));
    layout->addWidget(authErrorTextLabel_);

    passwordBusyIndicator_ = new QProgressBar(dialog);
    passwordBusyIndicator_->setObjectName(QStringLiteral("passwordBusyIndicator"));
    passwordBusyIndicator_->setRange(0, 100);
    passwordBusyIndicator_->setTextVisible(false);
    layout->addWidget(passwordBusyIndicator_);

    passwordWaitTimeTextField_ = new QLabel(dialog);
    passwordWaitTimeTextField_->setObjectName(QStringLiteral("passwordWaitTimeTextField"));
    layout->addWidget(passwordWaitTimeTextField_);
    passwordWaitProgressBar_ = new QProgressBar(dialog);
    passwordWaitProgressBar_->setObjectName(QStringLiteral("passwordWaitProgressBar"));
    passwordWaitProgressBar_->setTextVisible(false);
    layout->addWidget(passwordWaitProgressBar_);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("cancelPasswordAuth"));
    cancel->setAutoDefault(false);
    passwordOKButton_ = new QPushButton(QStringLiteral("OK"), dialog);
    passwordOKButton_->setObjectName(QStringLiteral("passwordOKButton"));
    passwordOKButton_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(passwordOKButton_);
    layout->addLayout(buttons);
    dialog->setMinimumWidth(420);

    connect(passwordOKButton_, &QPushButton::clicked, this, &AuthorizationController::processPasswordAuth);
    connect(cancel, &QPushButton::clicked, this, &AuthorizationController::cancelPasswordAuth);
    connect(checkBoxUnsecureTextView_, &QCheckBox::toggled, this, &AuthorizationController::togglePasswordTextView);
    // OK and Return in either field all lead to processPasswordAuth, whose guards drop presses
    // while a check is running.
    connect(passwordSecureTextField_, &QLineEdit::returnPressed, this, &AuthorizationController::processPasswordAuth);
    connect(passwordUnsecureTextField_, &QLineEdit::returnPressed, this, &AuthorizationController::processPasswordAuth);
    // Escape and the window's close button are Cancel.
    connect(dialog, &QDialog::rejected, this, [this] {
        // rejected also fires after the sheet is closed by code; the sheetIsOpen check limits
        // Cancel to a sheet that is still running.
        if (sheetIsOpen())
            cancelPasswordAuth();
    });

    passwordSecureTextField_->show();
    passwordWaitProgressBar_->show();
    checkBoxUnsecureTextView_->show();
    passwordUnsecureTextField_->hide();
    passwordBusyIndicator_->hide();
    authErrorTextLabel_->hide();
    window_ = dialog;
    // The sheet runs this dialog modally over a parent window given later, in
    // runAuthorizationDialog.
    sheet_ = std::make_unique<halvane::gui::Sheet>(dialog);
}

void AuthorizationController::startAuthorization(QWidget *window, std::function<void()> finalBlock)
{
    // The code the user chose to keep lives in the desktop keyring, never in
    // the settings; it is held only for the call.
    halvane::SecretText stored;
    core_.loadStoredAccessCode(stored);
    // An empty stored code skips the silent attempt. In that case the check below rests on
    // whatever auth status the core already holds.
    if (stored.get() && *stored.get()) {
        TarvoNotification::postNotification_object_key(TarvoStartFooterProgressIndicator, this, std::nullopt);
        core_.setPassword(stored.get());
        core_.setAuthStatus(0);
        // Runs synchronously on the caller's thread; authPassword overwrites the status just set
        // to 0.
        authPassword(stored.get());
        TarvoNotification::postNotification_object_key(TarvoStopFooterProgressIndicator, this, std::nullopt);
    }
    if (core_.authStatus() != 0) {
        runAuthorizationDialog(window, std::move(finalBlock));
        return;
    }
    // The block is posted, not called, so it runs after this method returns.
    if (finalBlock)
        dispatch::mainQueue()->async(std::move(finalBlock));
}

void AuthorizationController::runAuthorizationDialog(QWidget *window, std::function<void()> finalBlock)
{
    TLogNotice("started authorization modal dialog");
    delegate_.hideAllMenuItems();
    parentWindow_ = window;
    authFinalBlock_ = std::move(finalBlock);
    maxPasswordElapsedTime_ = settings_.authorizationMaxTime;
    // At least 1, so a wait time of zero still gives the bar a non-empty range.
    passwordWaitProgressBar_->setMaximum(std::max(1, int(maxPasswordElapsedTime_)));
    // Posted so the caller returns before the sheet's nested loop starts.
    dispatch::mainQueue()->async([this] { startDialog(); });
}

void AuthorizationController::startDialog()
{
    TLogNotice("start Authorization dialog");
    delegate_.changeWindowTitle(QStringLiteral("Authentication"));
    core_.clearPassword();

    // Reset on every opening, since Try again in shouldTryAgain calls startDialog again.
    waitPasswordElapsedTime_ = 0;
    authCancelled_ = false;
    passwordInProcessOfAuthorization_ = false;
    showCheckBoxUnsecureTextView(true);
    passwordOKButton_->setEnabled(true);
    passwordBusyIndicator_->hide();
    authErrorTextLabel_->hide();
    passwordWaitProgressBar_->show();
    passwordWaitProgressBar_->setValue(0);
    passwordWaitTimeTextField_->show();
    passwordWaitTimeTextField_->setStyleSheet(QStringLiteral("color: black;"));
    passwordWaitTimeTextField_->setText(QString::asprintf("Time left: %.1f min", maxPasswordElapsedTime_ / 60.0));

    // The tick fires inside the sheet's own loop.
    timer_ = new QTimer(this);
    timer_->setInterval(200);
    connect(timer_, &QTimer::timeout, this, &AuthorizationController::modalTick);
    timer_->start();

    emit sheetOpened();
    // Blocks here until stopModal (Cancel) or abortModal (modalTick) ends the loop.
    sheet_->runModalForWindow(parentWindow_);
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
    if (window_)
        window_->hide();
    emit sheetClosed();

    TLogNotice("finished Authorization dialog");
    passwordBusyIndicator_->hide();
    passwordWaitProgressBar_->hide();
    passwordWaitTimeTextField_->hide();
    outcome();
}

void AuthorizationController::outcome()
{
    // Order matters: a timeout wins over Cancel, a missing token wins over any auth error, and
    // only then does the error text decide between success, retry and exit.
    if (waitPasswordElapsedTime_ > maxPasswordElapsedTime_)
        return shouldTryAgain(QStringLiteral("time-out"));
    if (authCancelled_)
        return delegate_.terminateWithAlert("You have cancelled authorization");
    if (!core_.tokenStatusFor(core_.authStatus()))
        return delegate_.dispatch_waitToken(authFinalBlock_);
    const std::optional<QString> text = auth_errorText();
    if (!text) {
        // Copied, not moved, so authFinalBlock_ stays set.
        if (authFinalBlock_)
            dispatch::mainQueue()->async(authFinalBlock_);
        return;
    }
    if (auth_shoulTryAgain())
        return shouldTryAgain(*text);
    delegate_.terminateWithAlert(text->toStdString());
}

void AuthorizationController::shouldTryAgain(const QString &text)
{
    TLogWarn("Authorization error: %s. Ask user", text.toUtf8().constData());
    // Kept as a member so the alert lives until its answer callback runs.
    retryAlert_ = std::make_unique<halvane::gui::Alert>();
    retryAlert_->setStyle(halvane::gui::Alert::Style::Critical);
    retryAlert_->setMessageText(QStringLiteral("Vexlor authentication failed: %1").arg(text));
    retryAlert_->addButtonWithTitle(QStringLiteral("Try again"));
    retryAlert_->addButtonWithTitle(QStringLiteral("Cancel"));
    retryAlert_->setInformativeText(QString());
    retryAlert_->beginSheetModalForWindow(parentWindow_, [this](int answer, const std::any &) {
        if (answer == halvane::gui::kAlertFirstButtonReturn) {
            TLogAction("shouldTryAgainEnd: user answer: YES");
            // Posted so the alert's callback returns before a new modal loop starts.
            dispatch::mainQueue()->async([this] { startDialog(); });
            return;
        }
        TLogAction("shouldTryAgainEnd: user answer: Cancel");
        delegate_.terminateNormally();
    });
}

int32_t AuthorizationController::authPassword(const char *code)
{
    // Without a token the status becomes TARVO_ENOTOKEN, which outcome turns into waiting for the
    // token.
    if (!core_.tokenStatus()) {
        core_.setAuthStatus(TARVO_ENOTOKEN);
        return TARVO_ENOTOKEN;
    }
    // Set before the empty-code check, so an empty code leaves the status at not-tried and returns
    // TARVO_EGENERAL.
    core_.setAuthStatus(kTarvoAuthNotTried);
    if (!code || !*code)
        return TARVO_EGENERAL;
    std::vector<TarvoDirInfo> vaults;
    try {
        // The code goes into the core's wiped buffer and from there to the
        // library: no plain string copy of it is made on the way.
        core_.setPassword(code);
        core_.auth(std::nullopt, &vaults);
    } catch (const std::exception &e) {
        TLogError("Internal error: %s", e.what());
        return TARVO_EGENERAL;
    }
    if (core_.authStatus() != 0)
        return core_.authStatus();
    if (vaults.empty()) {
        TLogError("Internal error: no vaults information");
        return TARVO_EGENERAL;
    }
    TLogInfo("Authenticated successfully");
    // The tree and the windows belong to the main thread: from the
    // background these steps run there, and the sheet's loop serves them.
    bool made = false;
    // sync blocks this thread until the main thread has built the tree. When called from the
    // worker, the sheet's nested loop is what serves the main queue.
    dispatch::mainQueue()->sync([&] {
        made = core_.createRootFromVaultsArray(vaults);
        if (!made)
            return;
        try {
            // A failure here is only logged; the call still returns 0 once the root was made.
            core_.prepareVaults();
        } catch (const std::exception &e) {
            TLogError("cannot get all vaults information.  error: %s", e.what());
        }
    });
    return made ? 0 : TARVO_EGENERAL;
}

bool AuthorizationController::auth_shoulTryAgain() const { return isRetryCode(core_.authStatus()); }

std::optional<QString> AuthorizationController::auth_errorText() const
{
    const int32_t status = core_.authStatus();
    if (status == TARVO_EAUTH403)
        return QString::fromLatin1(kLockedText);
    // No text means success, and outcome then runs the final block.
    if (status == 0 || status == TARVO_EALREADYAUTH)
        return std::nullopt;
    // Status 403 gets the fixed locked text; any other status uses the core's text for it, or
    // "Unknown error".
    return QString::fromStdString(core_.errorText(status).value_or("Unknown error"));
}

void AuthorizationController::processPasswordAuth()
{
    // inputFieldsBlocked_ is true while the fields are being swapped and for the whole check, so
    // these guards also stop a second submission.
    if (inputFieldsBlocked_ || passwordInProcessOfAuthorization_ || !sheetIsOpen())
        return;
    passwordInProcessOfAuthorization_ = true;
    // Called before reading the field: it moves any text from the visible field into the secure
    // one, which is the only field read below.
    showCheckBoxUnsecureTextView(false);
    // The code travels to the worker in a buffer that is wiped on release.
    auto code = std::make_shared<halvane::SecretText>();
    {
        QByteArray text = passwordSecureTextField_->text().toUtf8();
        code->assign(text.constData());
        // The UTF-8 copy is zeroed once the secret buffer holds it.
        text.fill('\0');
    }
    // An empty code restores the input state and starts no worker.
    if (!code->get() || !*code->get()) {
        showCheckBoxUnsecureTextView(true);
        passwordInProcessOfAuthorization_ = false;
        return;
    }
    TLogAction("user entered password");
    passwordOKButton_->setEnabled(false);
    authErrorTextLabel_->hide();
    passwordBusyIndicator_->show();
    passwordBusyIndicatorPercent_ = 0;
    passwordBusyIndicator_->setValue(0);
    // 40/9 percent per 200 ms tick fills the bar in 22.5 ticks, about 4.5 s, after which it stays
    // at 100.
    passwordBusyIndicatorRate_ = 40.0 / 9.0;
    *authProcessRuntimeStatus_ = std::max<int32_t>(1, int32_t(maxPasswordElapsedTime_));
    auto status = authProcessRuntimeStatus_;
    // The lambda holds its own copies of both shared pointers, so the status cell and the code
    // buffer live until the worker is done.
    dispatch::globalQueue(dispatch::Priority::High)->async([this, status, code] {
        *status = authPassword(code->get());
    });
}

void AuthorizationController::cancelPasswordAuth()
{
    if (!sheetIsOpen())
        return;
    TLogAction("cancelPasswordAuth");
    // The flag makes outcome end the app, unless the wait time had already run out.
    authCancelled_ = true;
    wipe(passwordSecureTextField_);
    core_.clearPassword();
    sheet_->stopModal();
}

void AuthorizationController::togglePasswordTextView(bool on)
{
    if (inputFieldsBlocked_)
        return;
    // Guards against re-entry while focus and visibility change during the swap.
    inputFieldsBlocked_ = true;
    if (on) {
        TLogDebug("switch to passwordUnsecureTextField");
        switchFrom_To(passwordSecureTextField_, passwordUnsecureTextField_);
    } else {
        TLogDebug("switch to passwordSecureTextField");
        switchFrom_To(passwordUnsecureTextField_, passwordSecureTextField_);
    }
    inputFieldsBlocked_ = false;
}

void AuthorizationController::switchFrom_To(QLineEdit *source, QLineEdit *target)
{
    target->setText(source->text());
    target->show();
    target->setEnabled(true);
    target->setReadOnly(false);
    target->setFocus();
    source->hide();
    source->setEnabled(false);
    // The source is wiped only after its text has been copied into the target.
    wipe(source);
    target->setCursorPosition(target->text().size());
    target->update();
}

void AuthorizationController::showCheckBoxUnsecureTextView(bool ready)
{
    // Blocks toggled, so setChecked(false) below does not call togglePasswordTextView.
    const QSignalBlocker block(checkBoxUnsecureTextView_);
    if (ready) {
        passwordSecureTextField_->setFocus();
        passwordSecureTextField_->setReadOnly(false);
        passwordSecureTextField_->setEnabled(true);
        passwordSecureTextField_->show();
        // Clears the code, so each new try starts with an empty field.
        wipe(passwordSecureTextField_);
        checkBoxUnsecureTextView_->setEnabled(true);
        checkBoxUnsecureTextView_->setChecked(false);
        inputFieldsBlocked_ = false;
    } else {
        inputFieldsBlocked_ = true;
        // If the visible field is shown, its text is moved back so the secure field holds what is
        // sent.
        if (passwordSecureTextField_->isHidden())
            switchFrom_To(passwordUnsecureTextField_, passwordSecureTextField_);
        passwordSecureTextField_->show();
        passwordSecureTextField_->setEnabled(true);
        passwordSecureTextField_->setReadOnly(true);
        checkBoxUnsecureTextView_->setEnabled(false);
    }
    // In both states the visible field ends hidden, disabled and wiped.
    passwordUnsecureTextField_->setReadOnly(true);
    passwordUnsecureTextField_->setEnabled(false);
    passwordUnsecureTextField_->hide();
    wipe(passwordUnsecureTextField_);
}

void AuthorizationController::modalTick()
{
    if (!passwordInProcessOfAuthorization_) {
        // The wait clock advances 0.2 s per tick only while no check is running, so time spent on
        // the server is not counted.
        waitPasswordElapsedTime_ += 0.2;
        passwordWaitProgressBar_->setValue(std::min(int(maxPasswordElapsedTime_), int(waitPasswordElapsedTime_)));
        // A removed token aborts the sheet; outcome then finds no token and waits for one.
        if (!core_.tokenStatus()) {
            wipe(passwordSecureTextField_);
            wipe(passwordUnsecureTextField_);
            TLogDebug("modalTick:no token");
            sheet_->abortModal();
            return;
        }
        const double left = maxPasswordElapsedTime_ - waitPasswordElapsedTime_;
        // For example, 90 s left shows "1.5 min" and 45 s left shows "45 sec".
        passwordWaitTimeTextField_->setText(left > 60 ? QString::asprintf("Time left: %.1f min", left / 60.0)
                                                      : QString::asprintf("Time left: %.0f sec", left));
        if (left < 10) {
            passwordWaitTimeTextField_->setStyleSheet(QStringLiteral("color: #c00000;"));
            double whole = 0;
            // The fractional part falls below 0.2 on about one tick in five, giving roughly one
            // beep per second.
            if (std::modf(waitPasswordElapsedTime_, &whole) < 0.2)
                halvane::gui::beep();
            halvane::gui::requestUserAttention(parentWindow_, halvane::gui::AttentionKind::Critical);
            // This uses the same comparison as outcome, so that method reports a time-out.
            if (waitPasswordElapsedTime_ > maxPasswordElapsedTime_) {
                TLogWarn("authorization modal dialog timed out. Abort!");
                sheet_->abortModal();
            }
        }
        return;
    }
    if (*authProcessRuntimeStatus_ <= 0) {
        TLogDebug("modalTick:Authorization finished");
        passwordBusyIndicator_->hide();
        passwordOKButton_->setEnabled(true);
        showCheckBoxUnsecureTextView(true);
        // Any result other than 402 closes the sheet and leaves the outcome to outcome(). A 402
        // shows the wrong-code label and keeps the sheet open for another try.
        if (core_.authStatus() != TARVO_EAUTH402) {
            TLogNotice("authorization modal dialog finished");
            passwordInProcessOfAuthorization_ = false;
            sheet_->abortModal();
            return;
        }
        authErrorTextLabel_->show();
        passwordInProcessOfAuthorization_ = false;
        return;
    }
    passwordBusyIndicatorPercent_ += passwordBusyIndicatorRate_;
    passwordBusyIndicator_->setValue(std::min(100, int(passwordBusyIndicatorPercent_)));
}
