/*
 * Drives the footer strip under the files view. A one-second QTimer calls showTime, which updates
 * the session clock and the send and receive rates from the hooks, runs one step of the transfer
 * actions, refreshes the views when one of them moved, and posts TarvorefreshTime. Observers
 * registered in the constructor feed the status line (text and colour), the busy indicator and the
 * rate fields' background colours; the destructor removes the same five names. Hooks left empty
 * are filled with defaults that read the shared core, so a caller may supply its own clock and
 * rates. Free functions format the clock and rate texts and describe a storage node.
 */
#include "TarvoFooter.h"
#include "TarvoWindowsCore.h"

#include "TarvoCore.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <cmath>

namespace {

const QString kSession = QStringLiteral("Session:");
const QString kSend = QStringLiteral("Send:");
const QString kRecv = QStringLiteral("Recv:");

// Unknown colour names, black among them, all fall through to plain black.
QString colorCss(const std::string &name)
{
    if (name == TarvoColorRed)
        return QStringLiteral("red");
    if (name == TarvoColorBlue)
        return QStringLiteral("blue");
    if (name == TarvoColorSelectedTextBackground)
        return QStringLiteral("palette(highlight)");
    if (name == TarvoColorControlHighlight)
        return QStringLiteral("palette(midlight)");
    return QStringLiteral("black");
}

// The static clock starts on the first call, so readings are monotonic seconds since first use and
// the first one is about 0.
double steadySeconds()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

}  // namespace

// Rounding comes from the fixed decimals: 59.6 gives "60 sec", 90 gives "1.5 min", 3599 gives "60
// min", and 3700 gives h = 1 with 100/60 rounded, hence "1h 2m".
QString TarvoFooterClockText(double e)
{
    if (e < 60)
        return QStringLiteral("%1 %2 sec").arg(kSession, QString::number(e, 'f', 0));
    if (e < 600)
        return QStringLiteral("%1 %2 min").arg(kSession, QString::number(e / 60, 'f', 1));
    if (e < 3600)
        return QStringLiteral("%1 %2 min").arg(kSession, QString::number(e / 60, 'f', 0));
    const double h = std::floor(e / 3600);
    return QStringLiteral("%1 %2h %3m")
        .arg(kSession, QString::number(h, 'f', 0), QString::number((e - 3600 * h) / 60, 'f', 0));
}

QString TarvoFooterRateText(const QString &label, double rate)
{
    // The rate in kbit/s, shown in the unit that keeps the number short;
    // an idle link shows 0 rather than an empty field.
    if (!(rate > 0))
        return QStringLiteral("%1 0 Kbit/s").arg(label);
    // Examples: 850 gives "850.0 Kbit/s", 1500 gives "1.5 Mbit/s", and 2500000 gives "2.50
    // Gbit/s"; NaN fails rate > 0 and shows 0.
    if (rate < 1000)
        return QStringLiteral("%1 %2 Kbit/s").arg(label, QString::number(rate, 'f', 1));
    if (rate < 1000 * 1000)
        return QStringLiteral("%1 %2 Mbit/s").arg(label, QString::number(rate / 1000, 'f', 1));
    return QStringLiteral("%1 %2 Gbit/s").arg(label, QString::number(rate / (1000 * 1000), 'f', 2));
}

// Returns an empty string for a null node or a node without a core object; the trash node is
// tested before the file and folder cases, so it always gets the trash wording.
std::string TarvoFooterNodeText(const TarvoTreeNodePtr &node)
{
    if (!node)
        return {};
    const auto object = node->coreObject();
    if (!object)
        return {};
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    const auto trash = core.currentVaultTrashNode();
    // The objects the panes list: outside the trash, hidden ones (the
    // vault's trash folder) only while hidden items are shown; the trash
    // view lists everything the trash holds.
    const bool showHidden = TarvoTreeNode::showHiddenItems() || (trash && trash == node);
    // Counts only the children a pane would list, so the numbers match what the user sees.
    size_t children = 0;
    for (const auto &child : node->childNodes())
        if (showHidden || !child->isHidden())
            ++children;
    const std::string count = std::to_string(children);
    const bool black = node->isBlackFolder();
    // Within the trash, precedence is: still reading, then unread (black folder), then the count
    // or "empty".
    if (trash && trash == node) {
        const std::string vault = core.currentVaultName().value_or(std::string());
        if (object->isInProcess())
            return "Reading trash from vault \"" + vault + "\" ...";
        if (black)
            return "Unread trash";
        if (children > 0)
            return "Vault \"" + vault + "\":  Trash has " + count + " object(s)";
        return "Vault \"" + vault + "\":  Trash is empty";
    }
    if (object->isFile()) {
        // A file with a source path shows that path instead of its place in the tree.
        if (object->sourcePath)
            return "Original File: \"" + *object->sourcePath + "\"";
        return "File \"" + node->path() + "\"";
    }
    // The target name replaces the tree path only when both sourcePath and targetName are set.
    const std::string path = (object->sourcePath && object->targetName) ? *object->targetName : node->path();
    if (object->isVault()) {
        if (object->isInProcess())
            return "Reading vault \"" + path + "\"";
        if (black)
            return "Unread vault \"" + path + "\"";
        return "Vault \"" + path + "\" has " + count + " object(s)";
    }
    if (object->isInProcess())
        return "Reading folder \"" + path + "\"";
    if (black)
        return "Unread folder \"" + path + "\"";
    return "Folder \"" + path + "\" has " + count + " object(s)";
}

TarvoFooter::TarvoFooter(QWidget *parent, Hooks hooks) : QObject(parent), hooks_(std::move(hooks))
{
    // Defaults are installed before any widget is built, so showTime never calls an empty clock or
    // rate function.
    if (!hooks_.now)
        hooks_.now = steadySeconds;
    if (!hooks_.sendRate)
        hooks_.sendRate = [] { return TarvoWindowsCoreShared().lastSendRate().rate(); };
    if (!hooks_.recvRate)
        hooks_.recvRate = [] { return TarvoWindowsCoreShared().lastRecvRate().rate(); };
    if (!hooks_.applyActions)
        hooks_.applyActions = [] { return TarvoCoreTimeAction::applyActions(); };
    widget_ = new QWidget(parent);
    widget_->setObjectName(QStringLiteral("footer"));
    auto *layout = new QHBoxLayout(widget_);
    layout->setContentsMargins(2, 0, 2, 0);
    time_ = new QLabel(kSession, widget_);
    time_->setObjectName(QStringLiteral("timeTextField"));
    send_ = new QLabel(kSend, widget_);
    send_->setObjectName(QStringLiteral("sendTextField"));
    recv_ = new QLabel(kRecv, widget_);
    recv_->setObjectName(QStringLiteral("recvTextField"));
    footer_ = new QLabel(widget_);
    footer_->setObjectName(QStringLiteral("footerTextField"));
    busy_ = new QProgressBar(widget_);
    busy_->setObjectName(QStringLiteral("busyProgressIndicator"));
    // A 0..0 range puts the bar in Qt's indeterminate busy mode; it stays hidden until a nonzero
    // process count arrives.
    busy_->setRange(0, 0);
    busy_->setMaximumWidth(40);
    busy_->setTextVisible(false);
    busy_->hide();
    layout->addWidget(time_);
    layout->addWidget(send_);
    layout->addWidget(recv_);
    // Stretch factor 1 lets the status line take whatever width the fixed fields leave.
    layout->addWidget(footer_, 1);
    layout->addWidget(busy_);
    observe();
}

// Unregisters exactly the five names that observe() registers.
TarvoFooter::~TarvoFooter()
{
    for (const char *name : {TarvostatusMessage, TarvohistoryStatusMessage, TarvoBusyProcess, TarvosendRateFieldColor,
                             TarvorecvRateFieldColor})
        TarvoNotification::removeObserver(this, name);
}

void TarvoFooter::observe()
{
    const auto message = [this](const halvane::notify::Notification &n) {
        // A notification without an object clears the status line back to black.
        if (!n.object) {
            statusMessage(std::nullopt);
            return;
        }
        // Only coloured status texts travel under these names.
        const auto *text = static_cast<const TarvoColorString *>(n.object);
        statusMessage(std::make_pair(text->string, text->color));
    };
    TarvoNotification::addObserver(this, TarvostatusMessage, message);
    TarvoNotification::addObserver(this, TarvohistoryStatusMessage, message);
    TarvoNotification::addObserver(this, TarvoBusyProcess, [this](const halvane::notify::Notification &n) {
        busyProgressIndicatorControl(TarvoNotification::keyForNotification(n));
    });
    // Builds one observer per rate field; a notification whose "color" entry is missing or not a
    // std::string is ignored.
    const auto color = [this](bool send) {
        return [this, send](const halvane::notify::Notification &n) {
            if (const auto it = n.userInfo.find("color"); it != n.userInfo.end())
                if (const auto *name = std::any_cast<std::string>(&it->second))
                    setRateColor(send, *name);
        };
    };
    TarvoNotification::addObserver(this, TarvosendRateFieldColor, color(true));
    TarvoNotification::addObserver(this, TarvorecvRateFieldColor, color(false));
}

void TarvoFooter::startTimer()
{
    // Calling startTimer again while it runs does nothing, so the session start time is not reset.
    if (timer_)
        return;
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &TarvoFooter::showTime);
    timer_->start();
    startTime_ = hooks_.now();
    time_->setText(kSession);
    send_->setText(kSend);
    recv_->setText(kRecv);
}

void TarvoFooter::stopTimer()
{
    if (timer_) {
        timer_->stop();
        // deleteLater defers the deletion to the event loop, so stopping from inside the timer's
        // own timeout does not delete the sender during its signal; the labels are reset even when
        // no timer ran.
        timer_->deleteLater();
        timer_ = nullptr;
    }
    time_->setText(kSession);
    send_->setText(kSend);
    recv_->setText(kRecv);
}

void TarvoFooter::showTime()
{
    // Elapsed time is measured from startTimer's reading of the same clock hook.
    elapsed_ = hooks_.now() - startTime_;
    time_->setText(TarvoFooterClockText(elapsed_));
    recv_->setText(TarvoFooterRateText(kRecv, hooks_.recvRate()));
    send_->setText(TarvoFooterRateText(kSend, hooks_.sendRate()));
    // Views refresh only when a transfer step moved and a refresh hook exists; TarvorefreshTime is
    // posted on every tick regardless.
    if (hooks_.applyActions() && hooks_.refreshTarvoViews)
        hooks_.refreshTarvoViews();
    TarvoNotification::postNotification_object_key(TarvorefreshTime, this, std::nullopt);
}

void TarvoFooter::statusMessage(const std::optional<std::pair<std::string, std::string>> &message)
{
    if (!message) {
        footerColor_ = TarvoColorBlack;
        footer_->setText({});
        footer_->setStyleSheet(QStringLiteral("color: black"));
        return;
    }
    const auto &[text, color] = *message;
    // An empty colour name falls back to black for both the style and the log choice.
    footerColor_ = color.empty() ? std::string(TarvoColorBlack) : color;
    footer_->setText(QString::fromStdString(text));
    footer_->setStyleSheet(QStringLiteral("color: %1").arg(colorCss(footerColor_)));
    // Blank text still updates the label but is not logged; red text goes to the error log, any
    // other colour to the message log.
    if (text.empty())
        return;
    if (footerColor_ == TarvoColorRed)
        TLogError("%s", text.c_str());
    else
        TLogMsg("%s", text.c_str());
}

void TarvoFooter::busyProgressIndicatorControl(std::optional<int64_t> count)
{
    const bool network = hooks_.isNetworkOperationsView && hooks_.isNetworkOperationsView();
    // Shown only for a present, nonzero count while the network operations view is not the one on
    // display; a missing count hides it.
    const bool show = count && *count != 0 && !network;
    busy_->setVisible(show);
}

// Sets the field's background rather than its text colour; the name goes through the same mapping
// as the status line.
void TarvoFooter::setRateColor(bool send, const std::string &color)
{
    (send ? send_ : recv_)->setStyleSheet(QStringLiteral("background-color: %1").arg(colorCss(color)));
}
