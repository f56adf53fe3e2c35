// The dashboard's main window: the hub that creates the service objects,
// connects their signals to its slots, owns the tray icon with its menu and
// the periodic timers, and switches between its four tabs. Closing it only
// hides it; the tray icon stays until the application quits. Its form and
// its state are its own: others see the widgets by their object names and
// the state through the few read-only questions below.
#ifndef DASHBOARD_DASHBOARDWINDOW_H
#define DASHBOARD_DASHBOARDWINDOW_H

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

#include "key/certificate_storage.h"
#include "windows/dashboard_services.h"
#include "web/networkmanager.h"

class KeyWatch;
class VpnConfigurator;
namespace Ui {
class DashboardWindow;
}

// The link template of the solutions tab's rows and how-to links.
extern const QString help_link_template;

class DashboardWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char *kDisplayName = "Vexlor Dashboard";

    explicit DashboardWindow(QWidget *parent = nullptr);
    // With the caller's services (tests put fakes in place of the real ones).
    DashboardWindow(QWidget *parent, const DashboardServices &services);
    ~DashboardWindow() override;

    // The window's own title: display name, version and a trailing blank.
    static QString windowTitleText();
    // The tray tool tip for the given state; second line may be empty.
    enum class PresenceState { Key, Reader, Error, None };
    PresenceState presenceState() const;
    static QString trayToolTip(PresenceState state, const QString &readerName, const QString &secondLine);
    // Resource of the tray picture for a state, with or without the mark of
    // a second line.
    static QString trayPicture(PresenceState state, bool marked);

    // Stops every service thread and waits for it; safe to call twice.
    void stopServices();

    // Set by the application object when the program was started to finish
    // a restart; the tray says so until an update notice replaces it.
    void setRestartRequired(bool required);
    // Whether a support ticket is still on its way (the support form asks
    // before it sends another).
    bool supportRequestRunning() const;
    // The PKCS#11 module the component detection found; empty before it
    // has run.
    QString cryptokiPath() const;

    void checkForRestart();
    void showWindow();
    void updateTrayIcon();
    void cleanTokenStatus();
    void DispalyKeyInfo();
    void displayProxy(const ProxyConfig &config);
    bool writeProxySettings();

    // The certificates tab's notice for a store that cannot list the key.
    static QString cryptokiNotice(int code, int tokenStatus);
    bool certIsAvailable() const;

signals:
    void noToken();

public slots:
    void slotRefresh();
    void updateSolutions();
    void updateApplications();
    void updateCertificates();
    void updateTokenInfo();
    void slotTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void slotOpenCertificates();
    void slotOpenSolutions();
    void slotOpenTokenInfo();
    void slotExit();
    void slotTabChanged(int i);
    void slotRaise();
    void slotApplicationActivated(QString link);
    void slotAddCertificate();
    void infoSCReady();
    void infoKSReady();
    void infoKSCanceled(QString reason);
    void slotSSLToogle(bool on);
    void slotHelpButton();
    void slotSupportButton();
    void slotCheckUpdatesButton();
    void slotOpenAdvanced();
    void slotProxyToogle(bool state);
    void slotVEXLORCPcheckBoxToogle(bool state);
    void slotShowAllPKCSCheckBoxToogle(bool state);
    void slotComponentError(QString message);
    void slotQuit();
    void slotCertificateActivated(QString link);
    void slotCertificateDelete(QString link);
    void slotAskForUpdateHV();
    void downloadAndInstall(QString app);
    void repairHV();
    void hvpInstalled();
    void hvpInstallationFailed();
    void slotRequestRestart();

protected slots:
    void tokenFound();
    void readersFound(const QStringList &sl);
    void tokenNotFound();
    void SCardInterfaceError();
    void SCardInterfaceNoError();
    void certificateInfo(QList<CryptokiStorageItem> certs);
    void certificateError(QString error, int index);
    void certificateNoToken();
    void slotCannotGetCertificates(int code, int tokenStatus);
    void debugThreads();
    void logRotate();
    void enableTokenButtons(bool enable);
    void setStatusIndicator(int type);
    void slotSupportError(QString error);
    void slotSupportSent(QString result);
    void slotProxyEditFinished();
    void slotProxyImportIE();
    void slotTrayMessageClicked();
    void slotSmartphoneAction();
    void slotStopDevice();
    void slotAbout();
    void slotHVUpdatesChecked(bool showDialog);
    void slotCheckHVUpdates();

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The members below stay in this declaration order: tokenStatus is
    // bound to tokenStatusOwner when the window is made, and members are
    // made and destroyed in this order.
    std::unique_ptr<TicketSender> ticketSenderOwner;
    bool restartRequired = false;
    QIcon iconKey, iconReader, iconNone, iconKeyUpdate, iconReaderUpdate, iconNoneUpdate, iconError, iconErrorUpdate;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;
    DashboardTokenInfo *tokenInfo = nullptr;
    bool tokenPresent = false;
    bool readerPresent = false;
    bool updateAvailable = false;
    bool smartCardError = false;
    QString readerName;
    CryptokiStorage *storage = nullptr;
    qint64 certificateCount = 0;
    QList<CryptokiStorageItem> certificates;
    QList<QWidget *> certificateRows;
    QTimer *componentsTimer = nullptr;
    QTimer *logRotateTimer = nullptr;
    QTimer *updateCheckTimer = nullptr;
    std::unique_ptr<LogManager> logManagerOwner;
    // The key status service; held by the window for its whole life.
    std::unique_ptr<TokenStatus> tokenStatusOwner;
    TokenStatus &tokenStatus;
    int previousTab = 0;
    bool credentialProviderEnabled = false;
    HV_Components *components = nullptr;
    VpnConfigurator *vpn = nullptr;
    std::unique_ptr<Check_Updates> updates;
    bool updateDialogOpen = false;
    std::unique_ptr<QSettings> settings;
    // True while the import's wait box is on screen.
    bool importBoxOpen = false;

    // The form's widgets to the window's slots.
    void connectForm();
    void fillHowToLinks();
    void showPresenceLost();
    // Page 1 and a fresh list from the store.
    void askForCertificates();
    // The item a table link names, null when it names none.
    const CryptokiStorageItem *certificateAt(const QString &number) const;
    QString chromeProgram();
    // The "report-" link's question, asked only when a package is known.
    void askToRepair();
    DashboardServices services;
    bool servicesStopped = false;
    // Relays noToken() to the questions that must close with the key.
    KeyWatch *keyWatch = nullptr;
    // The form's widgets (made by uic; only the window's own sources see
    // the form).
    const std::unique_ptr<Ui::DashboardWindow> ui;
};

#endif
