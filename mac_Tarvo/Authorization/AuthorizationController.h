// The access-code sheet: authenticates with the code the user chose to
// keep in the desktop keyring when there is one, else asks for the key's
// access code in a sheet on the main window with a time limit, runs the
// authentication in the background, lets the user type again after a wrong
// code and offers a retry alert for passing failures.
#ifndef TARVO_AUTHORIZATION_CONTROLLER_H
#define TARVO_AUTHORIZATION_CONTROLLER_H

#include "TarvoWindowSettings.h"

#include "platform/guikit/sheet.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class AppDelegate;
class QCheckBox;
#include <QDialog>
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class TarvoWindowsCore;
namespace halvane::gui {
class Alert;
}

class AuthorizationController : public QObject {
    Q_OBJECT
public:
    // The codes that lead to the retry alert.
    static bool isRetryCode(int32_t status);
    static constexpr const char *kLockedText =
        "Your Tessivo is locked for 15 minutes because of several wrong access code inputs. Please try again later";

    AuthorizationController(AppDelegate &delegate, TarvoWindowsCore &core, const TarvoWindowSettings &settings);
    ~AuthorizationController() override;

    void startAuthorization(QWidget *window, std::function<void()> finalBlock);
    void runAuthorizationDialog(QWidget *window, std::function<void()> finalBlock);
    // Authenticates with the code; the result (0 success).
    int32_t authPassword(const char *code);
    bool auth_shoulTryAgain() const;
    std::optional<QString> auth_errorText() const;

    // ---- the sheet's actions (the widgets call them; so do tests) ----
    void processPasswordAuth();
    void cancelPasswordAuth();
    void togglePasswordTextView(bool on);
    void modalTick();

    // ---- what the sheet shows ----
    QDialog *window() const { return window_; }
    QLineEdit *passwordSecureTextField() const { return passwordSecureTextField_; }
    QLineEdit *passwordUnsecureTextField() const { return passwordUnsecureTextField_; }
    QLabel *authErrorTextLabel() const { return authErrorTextLabel_; }
    QLabel *passwordWaitTimeTextField() const { return passwordWaitTimeTextField_; }
    QPushButton *passwordOKButton() const { return passwordOKButton_; }
    QCheckBox *checkBoxUnsecureTextView() const { return checkBoxUnsecureTextView_; }
    bool sheetIsOpen() const { return sheet_ && sheet_->isRunning(); }
    halvane::gui::Alert *retryAlert() const { return retryAlert_.get(); }
    double waitPasswordElapsedTime() const { return waitPasswordElapsedTime_; }
    double maxPasswordElapsedTime() const { return maxPasswordElapsedTime_; }
    bool passwordInProcessOfAuthorization() const { return passwordInProcessOfAuthorization_; }

signals:
    // The sheet opened (a new one per try) or closed.
    void sheetOpened();
    void sheetClosed();

private:
    void windowDidLoad();
    void startDialog();
    void outcome();
    void shouldTryAgain(const QString &text);
    void showCheckBoxUnsecureTextView(bool ready);
    void switchFrom_To(QLineEdit *source, QLineEdit *target);

    AppDelegate &delegate_;
    TarvoWindowsCore &core_;
    const TarvoWindowSettings &settings_;

    double waitPasswordElapsedTime_ = 0;
    double passwordBusyIndicatorPercent_ = 0;
    QPointer<QWidget> parentWindow_;
    QTimer *timer_ = nullptr;
    double maxPasswordElapsedTime_ = 180;
    double passwordBusyIndicatorRate_ = 40.0 / 9.0;
    bool authCancelled_ = false;
    bool inputFieldsBlocked_ = false;
    bool passwordInProcessOfAuthorization_ = false;
    // Written once by the background step, read by the tick.
    std::shared_ptr<std::atomic<int32_t>> authProcessRuntimeStatus_;
    std::function<void()> authFinalBlock_;

    QPointer<QDialog> window_;
    std::unique_ptr<halvane::gui::Sheet> sheet_;
    std::unique_ptr<halvane::gui::Alert> retryAlert_;
    QLineEdit *passwordSecureTextField_ = nullptr;
    QLineEdit *passwordUnsecureTextField_ = nullptr;
    QProgressBar *passwordBusyIndicator_ = nullptr;
    QProgressBar *passwordWaitProgressBar_ = nullptr;
    QLabel *passwordWaitTimeTextField_ = nullptr;
    QPushButton *passwordOKButton_ = nullptr;
    QCheckBox *checkBoxUnsecureTextView_ = nullptr;
    QLabel *authErrorTextLabel_ = nullptr;
};

#endif
