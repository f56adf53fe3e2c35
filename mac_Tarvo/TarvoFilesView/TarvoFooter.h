// The footer of the files view: the session clock, the send and receive
// rates, the coloured status line and the busy indicator; and the one-line
// description of a storage node for the storage pane's footer.
#ifndef TARVO_FOOTER_H
#define TARVO_FOOTER_H

#include "TarvoCoreObject.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QTimer;
class QWidget;

// "Session: 59 sec", "Session: 1.5 min", "Session: 10 min", "Session: 3h 5m".
QString TarvoFooterClockText(double elapsedSeconds);
// "Recv: 12.3 Kbit/s", or the bare label for a rate of 0 or less.
QString TarvoFooterRateText(const QString &label, double rate);
// The description of a storage node ("" for none).
std::string TarvoFooterNodeText(const TarvoTreeNodePtr &node);

class TarvoFooter : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // Seconds on a steady clock.
        std::function<double()> now;
        std::function<double()> sendRate;
        std::function<double()> recvRate;
        // One step of the running transfers' progress; true when one moved.
        std::function<bool()> applyActions;
        std::function<void()> refreshTarvoViews;
        std::function<bool()> isNetworkOperationsView;
    };

    // Makes the footer's widgets in parent.
    TarvoFooter(QWidget *parent, Hooks hooks);
    ~TarvoFooter() override;

    void startTimer();
    void stopTimer();
    bool timerRunning() const { return timer_ != nullptr; }
    // One tick of the clock.
    void showTime();
    // "TarvostatusMessage" / "TarvohistoryStatusMessage": text and colour
    // name, or none to clear the line.
    void statusMessage(const std::optional<std::pair<std::string, std::string>> &message);
    // "TarvoBusyProcess" with the count of processes.
    void busyProgressIndicatorControl(std::optional<int64_t> count);
    void setRateColor(bool send, const std::string &color);

    QWidget *widget() const { return widget_; }
    QLabel *timeTextField() const { return time_; }
    QLabel *sendTextField() const { return send_; }
    QLabel *recvTextField() const { return recv_; }
    QLabel *footerTextField() const { return footer_; }
    QProgressBar *busyProgressIndicator() const { return busy_; }
    // The status line's colour name.
    const std::string &footerColor() const { return footerColor_; }
    double elapsedTime() const { return elapsed_; }

private:
    void observe();

    Hooks hooks_;
    QWidget *widget_ = nullptr;
    QLabel *time_ = nullptr;
    QLabel *send_ = nullptr;
    QLabel *recv_ = nullptr;
    QLabel *footer_ = nullptr;
    QProgressBar *busy_ = nullptr;
    QTimer *timer_ = nullptr;
    double startTime_ = 0;
    double elapsed_ = 0;
    std::string footerColor_ = "blackColor";
};

#endif
