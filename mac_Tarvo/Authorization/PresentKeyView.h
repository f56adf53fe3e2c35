// The key-wait view: fills the main window while the application waits for
// the key, connects to the storage server meanwhile, counts down the time
// allowed, gives a grace period after a key loss in which the
// authentication survives, and hands over to authentication.
#ifndef TARVO_PRESENT_KEY_VIEW_H
#define TARVO_PRESENT_KEY_VIEW_H

#include "TarvoViewController.h"
#include "TarvoWindowSettings.h"

#include "platform/dispatch.h"

#include <QString>

#include <atomic>
#include <memory>

class AppDelegate;
class TarvoDispatch;
class TarvoWindowsCore;

// What the view shows; the widget draws it.
struct TarvoKeyWaitDisplay {
    bool waitBarShown = false;
    bool waitTextShown = false;
    bool graceBarShown = false;
    bool graceTextShown = false;
    bool spinnerShown = false;
    // The key was found and the view hands over to the sign-in: it no
    // longer asks for the key, and the access-code sheet's Cancel is the
    // only one.
    bool keyPresent = false;
    QString waitText;
    QString graceText;
    bool waitTextRed = false;
    bool graceTextRed = false;
    double waitBarMaximum = 0;
    double graceBarMaximum = 0;
};

class PresentKeyView : public TarvoViewController {
    Q_OBJECT
public:
    PresentKeyView(AppDelegate &delegate, TarvoWindowsCore &core, const TarvoWindowSettings &settings);
    ~PresentKeyView() override;

    void waitTessivo();
    void cancelWaitToken();
    void myButtonClick();
    void addToSuperview(QWidget *container) override;
    void removeFromSuperview(QWidget *container) override;
    void controllerWillTerminate() override;

    bool waitTokenDispatched() const { return waitTokenDispatched_; }
    void setWaitTokenDispatched(bool flag) { waitTokenDispatched_ = flag; }
    bool waitTokenInProgress() const { return waitTokenInProgress_; }
    double waitTokenElapsedTime() const { return waitTokenElapsedTime_; }
    const TarvoKeyWaitDisplay &display() const { return display_; }

signals:
    void displayChanged();

protected:
    QWidget *loadView() override;

private:
    void setElapsedTime(double seconds);
    bool hasGracePeriod() const;
    void connectStep();
    void startStep();
    void tickStep();
    void foundStep();
    void finishStep();
    void timeoutStep();
    void finishOnMain();
    void showKeyPresent();
    void changed() { emit displayChanged(); }

    AppDelegate &delegate_;
    TarvoWindowsCore &core_;
    const TarvoWindowSettings &settings_;
    std::atomic<bool> waitTokenDispatched_{false};
    std::atomic<bool> waitTokenInProgress_{false};
    double waitTokenElapsedTime_ = 0;
    TarvoKeyWaitDisplay display_;
    int32_t P_ = 0;
    int32_t L_ = 0;
    // Only on the wait's own serial queue.
    bool keyFound_ = false;
    bool serverConnected_ = false;
    bool finished_ = false;
    std::shared_ptr<TarvoDispatch> runner_;
    halvane::dispatch::QueuePtr finalQueue_;
    // Cleared when the view goes away; blocks still queued then do nothing.
    std::shared_ptr<std::atomic<bool>> alive_;
};

#endif
