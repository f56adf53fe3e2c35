/*
 * Waits for the user to present the key, then passes control to the delegate's authorization.
 * waitTessivo starts a polling loop limited to P_ seconds and, in parallel, a server connect on
 * the runner's wait queue. Each tick counts down either the grace period (already authenticated,
 * L_ non-zero) or the present-key limit. finishStep goes on only once both keyFound_ and
 * serverConnected_ are set, and then finishOnMain hands over. The view shows only the controller's
 * display_ state, and every queued closure checks the shared alive_ flag before touching the
 * controller.
 */
#include "PresentKeyView.h"

#include "AppDelegate.h"
#include "TarvoDispatch.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoWindowsCore.h"

#include "platform/guikit/attention.h"

#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

using namespace std::chrono_literals;
namespace dispatch = halvane::dispatch;

namespace {

// Converts seconds to minutes with one decimal, e.g. 150 seconds gives "Time left: 2.5 min".
QString minutesText(double seconds) { return QString::asprintf("Time left: %.1f min", seconds / 60.0); }

// The view itself: the key's picture, the two count-downs, the spinner and
// Cancel, drawn from the controller's display state.
class PresentKeyWidget : public QWidget {
public:
    // Builds the rows top to bottom: heading, picture, wait row, grace row, spinner, then the
    // button row. It wires the buttons to the controller and draws once, so the first frame
    // already matches the current display state.
    explicit PresentKeyWidget(PresentKeyView &controller) : controller_(controller)
    {
        setObjectName(QStringLiteral("PresentKeyView"));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(40, 24, 40, 24);
        heading_ = new QLabel(this);
        heading_->setObjectName(QStringLiteral("presentKeyHeading"));
        QFont font = heading_->font();
        font.setPointSizeF(font.pointSizeF() * 1.4);
        font.setBold(true);
        heading_->setFont(font);
        heading_->setAlignment(Qt::AlignCenter);
        layout->addWidget(heading_);

        tokenImageView_ = new QLabel(this);
        tokenImageView_->setObjectName(QStringLiteral("tokenImageView"));
        tokenImageView_->setAlignment(Qt::AlignCenter);
        tokenImageView_->setPixmap(QPixmap(QStringLiteral(":/art/Tarvo-present-key-2.png"))
                                       .scaled(360, 180, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        layout->addWidget(tokenImageView_, 1);

        waitToken_.make(this, layout, QStringLiteral("waitTokenTextField"), QStringLiteral("waitTokenProgressBar"));
        authLost_.make(this, layout, QStringLiteral("authLostTextField"), QStringLiteral("authLostProgressBar"));

        spinningProgressIndicator_ = new QProgressBar(this);
        spinningProgressIndicator_->setObjectName(QStringLiteral("spiningProgressIndicator"));
        // A 0..0 range makes QProgressBar an indeterminate busy indicator rather than a fill bar.
        spinningProgressIndicator_->setRange(0, 0);
        spinningProgressIndicator_->setTextVisible(false);
        spinningProgressIndicator_->setMaximumHeight(8);
        layout->addWidget(spinningProgressIndicator_);

        cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
        cancel_->setObjectName(QStringLiteral("cancelWaitToken"));
        QSizePolicy keepRoom = cancel_->sizePolicy();
        keepRoom.setRetainSizeWhenHidden(true);
        cancel_->setSizePolicy(keepRoom);
        // A transparent button in the corner that only notes a click in the log.
        auto *myButton = new QPushButton(this);
        myButton->setObjectName(QStringLiteral("myButton"));
        myButton->setFlat(true);
        myButton->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        myButton->setFixedSize(24, 24);
        myButton->setFocusPolicy(Qt::NoFocus);
        auto *row = new QHBoxLayout;
        row->addWidget(myButton);
        row->addStretch();
        row->addWidget(cancel_);
        layout->addLayout(row);
        // These connections use the controller (or this widget) as context object, so Qt drops
        // them when either is destroyed.
        QObject::connect(cancel_, &QPushButton::clicked, &controller_, &PresentKeyView::cancelWaitToken);
        QObject::connect(myButton, &QPushButton::clicked, &controller_, &PresentKeyView::myButtonClick);
        QObject::connect(&controller_, &PresentKeyView::displayChanged, this, [this] { refresh(); });
        refresh();
    }

    // Both rows get the same elapsed counter; startStep and tickStep make only one of the two rows
    // visible.
    void refresh()
    {
        const TarvoKeyWaitDisplay &d = controller_.display();
        const double elapsed = controller_.waitTokenElapsedTime();
        waitToken_.show(d.waitTextShown, d.waitText, d.waitTextRed, d.waitBarShown, d.waitBarMaximum, elapsed);
        authLost_.show(d.graceTextShown, d.graceText, d.graceTextRed, d.graceBarShown, d.graceBarMaximum, elapsed);
        spinningProgressIndicator_->setVisible(d.spinnerShown);
        heading_->setText(d.keyPresent ? QStringLiteral("Your Tessivo is present")
                                       : QStringLiteral("Please present your Tessivo"));
        // Retained while hidden, so the row keeps its height.
        cancel_->setVisible(!d.keyPresent);
    }

private:
    PresentKeyView &controller_;
    QLabel *heading_;
    QPushButton *cancel_;
    QLabel *tokenImageView_;
    // A count-down: its text line and the bar under it.
    struct CountDownRow {
        QLabel *text = nullptr;
        QProgressBar *bar = nullptr;
        void make(QWidget *parent, QVBoxLayout *layout, const QString &textName, const QString &barName)
        {
            text = new QLabel(parent);
            text->setObjectName(textName);
            text->setAlignment(Qt::AlignCenter);
            layout->addWidget(text);
            bar = new QProgressBar(parent);
            bar->setObjectName(barName);
            bar->setTextVisible(false);
            layout->addWidget(bar);
        }
        // Clamps the bar maximum to at least 1, because a 0..0 range would turn the bar into a
        // busy indicator. The value is clamped to the maximum, so with maximum 180 and elapsed 200
        // the bar stays full at 180.
        void show(bool textShown, const QString &line, bool red, bool barShown, double maximum, double elapsed)
        {
            text->setVisible(textShown);
            text->setText(line);
            text->setStyleSheet(red ? QStringLiteral("color: #c00000;") : QStringLiteral("color: black;"));
            bar->setVisible(barShown);
            bar->setMaximum(std::max(1, int(maximum)));
            bar->setValue(std::min(int(maximum), int(elapsed)));
        }
    };

    CountDownRow waitToken_;
    CountDownRow authLost_;
    QProgressBar *spinningProgressIndicator_;
};

}  // namespace

// alive_ starts true and is shared by copy with every queued closure, so closures can outlive the
// controller without dereferencing it.
PresentKeyView::PresentKeyView(AppDelegate &delegate, TarvoWindowsCore &core, const TarvoWindowSettings &settings)
    : delegate_(delegate), core_(core), settings_(settings), alive_(std::make_shared<std::atomic<bool>>(true))
{
    TLogDebug("Loaded");
}

// Clearing the shared flag makes any closure still waiting on a queue return without touching this
// object.
PresentKeyView::~PresentKeyView() { *alive_ = false; }

QWidget *PresentKeyView::loadView() { return new PresentKeyWidget(*this); }

// All changes to the counter go through here so the widget is redrawn each time.
void PresentKeyView::setElapsedTime(double seconds)
{
    waitTokenElapsedTime_ = seconds;
    changed();
}

// A grace period applies only while the core reports status 0 (authenticated) and the grace limit
// L_ taken from settings is non-zero.
bool PresentKeyView::hasGracePeriod() const { return core_.authStatus() == 0 && L_ != 0; }

// Resizes the window for the key wait, hides both menus and the toolbar (its visibility is noted
// first), clears the title, then resets both rows, the present flag and the counter to zero.
void PresentKeyView::addToSuperview(QWidget *container)
{
    TarvoViewController::addToSuperview(container);
    delegate_.changeWindowFrameFor(TarvoActionShowKeyWait);
    delegate_.actionFinished();
    delegate_.menuItem_hide(delegate_.menuItemTarvo(), false);
    delegate_.menuItem_hide(delegate_.menuItemHelp(), false);
    if (QToolBar *bar = delegate_.toolBar()) {
        delegate_.setToolBarIsVisible(bar->isVisible());
        bar->hide();
    }
    delegate_.changeWindowTitle(std::nullopt);
    TLogDebug("Added to view");
    display_.waitBarShown = display_.waitTextShown = false;
    display_.graceBarShown = display_.graceTextShown = false;
    display_.keyPresent = false;
    setElapsedTime(0);
}

void PresentKeyView::removeFromSuperview(QWidget *container)
{
    delegate_.saveCurrentViewState();
    TarvoViewController::removeFromSuperview(container);
    TLogDebug("Removed from view");
}

void PresentKeyView::controllerWillTerminate()
{
    TarvoViewController::controllerWillTerminate();
    TLogDebug("Terminated");
}

void PresentKeyView::myButtonClick() { TLogInfo("MyButtonClick"); }

void PresentKeyView::cancelWaitToken()
{
    TLogWarn("Cancel button");
    delegate_.terminateWithCode_andAlert_andMessage(-1, QString(), QString());
}

// waitTokenDispatched_ is cleared even on the early return. waitTokenInProgress_ blocks a second
// start until handOver in finishOnMain clears it.
void PresentKeyView::waitTessivo()
{
    waitTokenDispatched_ = false;
    if (waitTokenInProgress_)
        return;
    waitTokenInProgress_ = true;
    TLogNotice("waitTessivo");
    P_ = settings_.presentKeyMaxTime;
    L_ = settings_.lostTokenDelayMaxTime;

    waitTokenElapsedTime_ = 0;
    display_ = {};
    display_.graceBarMaximum = L_;
    display_.waitBarMaximum = P_;
    display_.waitText = minutesText(P_);
    display_.waitTextRed = false;
    // When already authenticated with L_ = 30, the grace line reads "...lost after 30 sec". With
    // L_ = 0 the core is initialised again instead, and the plain wait is shown.
    if (core_.authStatus() == 0) {
        if (L_ != 0) {
            TLogNotice("delay re-authentication for %d sec", L_);
            display_.graceText = QString::asprintf("Your authentication will be lost after %.0f sec", double(L_));
            display_.graceTextRed = false;
        } else {
            core_.inittarvo();
        }
    }
    changed();

    // A fresh serial queue and runner are made on each wait. The flag reset is queued on it before
    // any connect result can queue its own work there.
    finalQueue_ = dispatch::createSerialQueue("com.vexlor.tarvo.waitTessivo");
    runner_ = TarvoDispatch::initWithFinalQueue(finalQueue_);
    finalQueue_->async([this, alive = alive_] {
        if (!*alive)
            return;
        keyFound_ = false;
        serverConnected_ = false;
        finished_ = false;
    });
    runner_->queueWait()->async([this, alive = alive_] {
        if (*alive)
            connectStep();
    });
    auto alive = alive_;
    // The predicate reports the key once the core sees the token and returns false after
    // destruction. The limit is P_ clamped at zero. The four closures are bound in order to
    // startStep, tickStep, foundStep and timeoutStep.
    runner_->runAsyncLoop(
        [this, alive] {
            if (!*alive || !core_.tokenStatus())
                return false;
            TLogAction("Token inserted");
            return true;
        },
        uint32_t(std::max(0, P_)),
        [this, alive] {
            if (*alive)
                startStep();
        },
        [this, alive] {
            if (*alive)
                tickStep();
        },
        [this, alive] {
            if (*alive)
                foundStep();
        },
        [this, alive] {
            if (*alive)
                timeoutStep();
        });
}

// If the core is already connected, the connection is recorded on the final queue. Otherwise
// core_.connect() runs on the wait queue, and a failure goes to the error queue, which stops the
// footer indicator, hides the wait row and ends the application with an alert.
void PresentKeyView::connectStep()
{
    auto alive = alive_;
    if (core_.isConnected()) {
        finalQueue_->async([this, alive] {
            if (!*alive)
                return;
            serverConnected_ = true;
            finishStep();
        });
        return;
    }
    runner_->queueWait()->async([this, alive] {
        if (!*alive)
            return;
        if (core_.connect()) {
            finalQueue_->async([this, alive] {
                if (!*alive)
                    return;
                serverConnected_ = true;
                finishStep();
            });
            return;
        }
        runner_->queueError()->async([this, alive] {
            if (!*alive)
                return;
            TarvoNotification::postNotification_object_key(TarvoStopFooterProgressIndicator, this, std::nullopt);
            display_.waitBarShown = display_.waitTextShown = false;
            changed();
            delegate_.terminateWithAlert(
                "Sorry, application could not connect to Tarvo. Please check your internet connection and try again");
        });
    });
}

// Asks the delegate to show the key-wait view with waitTessivo as its follow-up, then reveals the
// grace row or the wait row.
void PresentKeyView::startStep()
{
    delegate_.changeView_andRun(TarvoViewKeyWait, [this, alive = alive_] {
        if (*alive)
            waitTessivo();
    });
    if (hasGracePeriod()) {
        display_.graceTextShown = display_.graceBarShown = true;
    } else {
        display_.waitBarShown = display_.waitTextShown = true;
    }
    changed();
}

// Grace branch with L_ = 30: after the tick that brings elapsed to 24, the line reads "...after 6
// sec" and, since 24 > 23, turns red and beeps. From elapsed 29 (> 28), authorization is cleaned
// up and a new connect is queued after clearing serverConnected_.
void PresentKeyView::tickStep()
{
    if (hasGracePeriod()) {
        display_.graceTextShown = display_.graceBarShown = true;
        setElapsedTime(waitTokenElapsedTime_ + 1);
        display_.graceText =
            QString::asprintf("Your authentication will be lost after %.0f sec", double(L_) - waitTokenElapsedTime_);
        if (waitTokenElapsedTime_ > L_ - 7) {
            display_.graceTextRed = true;
            halvane::gui::beep();
        }
        changed();
        if (waitTokenElapsedTime_ > L_ - 2) {
            delegate_.cleanupAuthorization();
            TLogNotice("start full re-authentication");
            auto alive = alive_;
            finalQueue_->async([this, alive] {
                if (!*alive)
                    return;
                serverConnected_ = false;
                runner_->queueWait()->async([this, alive] {
                    if (*alive)
                        connectStep();
                });
            });
        }
        return;
    }
    // A zero present-key limit means no count-down is drawn at all.
    if (P_ == 0)
        return;
    display_.graceTextShown = display_.graceBarShown = false;
    display_.waitBarShown = display_.waitTextShown = true;
    setElapsedTime(waitTokenElapsedTime_ + 1);
    // With P_ = 180 and elapsed 100, left is 80 and shown as "1.3 min". At elapsed 130 it shows
    // "50 sec". From elapsed 171 (> 170) the text turns red and the app beeps and asks for
    // critical attention.
    const double left = P_ - waitTokenElapsedTime_;
    display_.waitText = left > 60 ? minutesText(left) : QString::asprintf("Time left:  %.0f sec", left);
    if (waitTokenElapsedTime_ > P_ - 10) {
        display_.waitTextRed = true;
        halvane::gui::beep();
        halvane::gui::requestUserAttention(delegate_.mainWindow(), halvane::gui::AttentionKind::Critical);
    }
    changed();
}

// Records the find, then tries to finish; finishing still waits if the server is not yet
// connected.
void PresentKeyView::foundStep()
{
    keyFound_ = true;
    finishStep();
}

// Called from both the connect path and the find path. The footer refresh is posted on every call,
// and the key-present heading appears as soon as the key is found. Without a connection, the
// footer spinner starts and the later connect calls this again.
void PresentKeyView::finishStep()
{
    dispatch::mainQueue()->async([this, alive = alive_] {
        if (*alive)
            TarvoNotification::postNotification_object_key(TarvorefreshViewFooter, this, std::nullopt);
    });
    if (!keyFound_)
        return;
    dispatch::mainQueue()->async([this, alive = alive_] {
        if (*alive)
            showKeyPresent();
    });
    if (!serverConnected_) {
        dispatch::mainQueue()->async([this, alive = alive_] {
            if (*alive)
                TarvoNotification::postNotification_object_key(TarvoStartFooterProgressIndicator, this, std::nullopt);
        });
        return;
    }
    // The finish goes on once per wait.
    if (finished_)
        return;
    finished_ = true;
    dispatch::mainQueue()->async([this, alive = alive_] {
        if (*alive)
            finishOnMain();
    });
}

// Redrawing happens only on the first transition to present.
void PresentKeyView::showKeyPresent()
{
    if (display_.keyPresent)
        return;
    display_.keyPresent = true;
    changed();
}

// handOver clears the spinner and waitTokenInProgress_, so a later waitTessivo can start again,
// and then starts authorization. When not authenticated, handOver runs after 100 ms, or after 2200
// ms with the spinner shown if the wait took longer than 2 seconds.
void PresentKeyView::finishOnMain()
{
    display_.waitBarShown = display_.waitTextShown = false;
    display_.graceBarShown = display_.graceTextShown = false;
    changed();
    TarvoNotification::postNotification_object_key(TarvoStopFooterProgressIndicator, this, std::nullopt);
    auto alive = alive_;
    auto handOver = [this, alive] {
        if (!*alive)
            return;
        display_.spinnerShown = false;
        changed();
        waitTokenInProgress_ = false;
        delegate_.startAuthorization();
    };
    if (core_.authStatus() != 0) {
        auto delay = 100ms;
        if (waitTokenElapsedTime_ > 2) {
            display_.spinnerShown = true;
            changed();
            delay = 2200ms;
        }
        dispatch::after(delay, dispatch::mainQueue(), handOver);
        return;
    }
    // The key came back within the grace period: the kept code
    // authenticates again, without the sheet.
    display_.spinnerShown = true;
    changed();
    dispatch::after(100ms, dispatch::mainQueue(), [this, alive, handOver] {
        if (!*alive)
            return;
        // Authenticates with no code passed; handOver follows 100 ms later.
        core_.auth(std::nullopt, nullptr);
        dispatch::after(100ms, dispatch::mainQueue(), handOver);
    });
}

void PresentKeyView::timeoutStep()
{
    // After the application's end was asked for (Cancel, a failure), the
    // stopped loop is no time-out.
    if (delegate_.terminationCode() != 0)
        return;
    // Keeps the text row but hides the bar, shows zero seconds left, and ends the application with
    // the time-out alert.
    halvane::gui::beep();
    display_.waitBarShown = false;
    display_.waitText = QStringLiteral("Time left:  0 sec");
    changed();
    delegate_.terminateWithAlert("Tessivo Time-out");
}
