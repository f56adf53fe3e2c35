// The dashboard's main window as far as its services need it: the slots the
// application object connects, the restart flag, and the proxy setting read
// and applied at start and written after an edit. Its tabs and tray icon
// are built on top of this.
#ifndef DASHBOARD_DASHBOARDWINDOW_H
#define DASHBOARD_DASHBOARDWINDOW_H

#include <QMainWindow>

#include "dashboardtokeninfo.h"
#include "networkmanager.h"
#include "tokenstatus.h"

class DashboardWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit DashboardWindow(QWidget *parent = nullptr);
    ~DashboardWindow() override;

    // Set when the dashboard was started with "--restart".
    bool restartRequired = false;
    void checkForRestart();

    // The proxy as the window shows it.
    ProxyConfig proxy() const { return proxy_; }
    // Stores a proxy the user entered, then reads and applies it.
    bool writeProxySettings(const ProxyConfig &config);

    // Reader and key presence as last reported; the window acts only when
    // it changes.
    enum class Presence { Unknown, NoReader, ReaderOnly, Key };
    Presence presence() const { return presence_; }
    bool smartCardFailed() const { return smartCardFailed_; }
    TokenStatus tokenStatus;

signals:
    void noToken();

public slots:
    void updateApplications();
    void slotRaise();
    void slotQuit();
    void slotProxyEditFinished(const ProxyConfig &config);
    void tokenFound();
    void readersFound(const QStringList &readers);
    void tokenNotFound();
    void SCardInterfaceError();
    void SCardInterfaceNoError();

private:
    void displayProxy(const ProxyConfig &config);
    ProxyConfig proxy_;
    void setPresence(Presence now);
    DashboardTokenInfo *tokenInfo = nullptr;
    Presence presence_ = Presence::Unknown;
    bool smartCardFailed_ = false;
};

#endif
