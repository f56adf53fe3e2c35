/*
 * Implements the main window and its tray icon. The constructor fills missing hooks, creates each
 * service through its maker, wires the service signals to slots and starts the periodic timers.
 * Presence signals from the token-info service set three flags, and presenceState() reduces them
 * to one state; that state picks the tray picture and tooltip, and the presence handlers switch
 * the key links on or off. The key status tab runs the TokenStatus thread and fills its labels in
 * two stages: first infoSCReady, then infoKSReady or infoKSCanceled. stopServices() stops the
 * timers first and then ends or waits for every service thread before the window is destroyed.
 */
#include "windows/dashboardwindow.h"
#include "ui_mainwindowform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include "common/process.h"
#include "common/service_addresses.h"
#include "dialogs/errorbox.h"
#include "key/keywatch.h"
#include "log/log.h"
#include "suite/vpnconfig.h"

// The pictures are compiled into the static library; its resource
// initialiser has to be called by name, outside any namespace.
static void initDashboardResources() { Q_INIT_RESOURCE(dashboard); }

namespace {

const char kHowToHost[] = "https://www.vexlor.com";

// Each key action has an "on" and an "off" form: the "on" form links to an action name, and the
// "off" form shows the grey picture or uncoloured text with an empty link.
const char kImportIconOn[] = "<a href='import'><img src=':/Icons/images/import_cert.png'/></a>";
const char kImportIconOff[] = "<img src=':/Icons/images/import_cert-gray.png'/>";
const char kImportOn[] =
    "<a href='import' style=\"color: #1d86c7; text-decoration: none; font-size: 11pt\">Import a new certificate </a>";
const char kImportOff[] = "<a href='' style=\"text-decoration: none; font-size: 11pt\">Import a new certificate </a>";
const char kRefreshIconOn[] = "<a href='refresh'><img src=':/Icons/images/refresh.png'/></a>";
const char kRefreshIconOff[] = "<a href=''><img src=':/Icons/images/refresh-gray.png'/></a>";
const char kRefreshOn[] =
    "<a href='refresh' style=\"color: #1d86c7; text-decoration: none; font-size: 11pt\">Refresh</a>";
const char kRefreshOff[] = "<a href='' style=\"text-decoration: none; font-size: 11pt\">Refresh</a>";

// All tray and message texts are translated in the DashboardWindow context under the "Application
// messages" disambiguation, so they share one set of entries.
QString appMessage(const char *text)
{
    return QCoreApplication::translate("DashboardWindow", text, "Application messages");
}

// A caller that leaves an outside effect or a dialog out gets the
// program's own.
void fillMissingHooks(DashboardServices &s)
{
    // A whole production table is built only to borrow its hooks, and building it creates no
    // service. Only effect and dialog hooks are filled here, never the service makers, so an empty
    // maker still leaves its service out.
    const DashboardServices defaults = DashboardServices::system();
    // A generic lambda lets one helper serve every std::function type, and a hook the caller
    // already set is kept.
    auto fill = [](auto &hook, const auto &fallback) {
        if (!hook)
            hook = fallback;
    };
    fill(s.openUrl, defaults.openUrl);
    fill(s.startDetached, defaults.startDetached);
    fill(s.message, defaults.message);
    fill(s.errorBox, defaults.errorBox);
    fill(s.openFileName, defaults.openFileName);
    fill(s.askAccessCode, defaults.askAccessCode);
    fill(s.download, defaults.download);
    fill(s.install, defaults.install);
    fill(s.dialogs.certificateDetails, defaults.dialogs.certificateDetails);
    fill(s.dialogs.iconDialog, defaults.dialogs.iconDialog);
    fill(s.dialogs.updateOffer, defaults.dialogs.updateOffer);
    fill(s.dialogs.about, defaults.dialogs.about);
    fill(s.dialogs.supportRequest, defaults.dialogs.supportRequest);
}

}  // namespace

// %1 takes the page address and %2 the visible link text.
const QString help_link_template =
    "<a href=\"%1\" style=\"font-size: 12pt; color: #1d86c7; text-decoration: none;\">%2</a>";

// This constructor delegates with the production table, so every real service is made.
DashboardWindow::DashboardWindow(QWidget *parent) : DashboardWindow(parent, DashboardServices::system()) {}

// The ticket sender, log manager and token status are made in the initialisers, before the body
// runs. tokenStatus is bound to *tokenStatusOwner, so a TokenStatus must always exist: without a
// maker, a plain one is created.
DashboardWindow::DashboardWindow(QWidget *parent, const DashboardServices &s)
    : QMainWindow(parent), ticketSenderOwner(s.ticketSender ? s.ticketSender() : nullptr),
      logManagerOwner(s.logManager ? s.logManager() : nullptr),
      tokenStatusOwner(s.tokenStatus ? s.tokenStatus() : new TokenStatus(nullptr)), tokenStatus(*tokenStatusOwner),
      services(s), ui(std::make_unique<Ui::DashboardWindow>())
{
    // This has to run before the form and the tray pictures below load images from the compiled-in
    // resources.
    initDashboardResources();
    Log::print(Log::Debug, "DashboardWindow begin init");
    // Hooks are filled in the window's own copy before any code below can call them.
    fillMissingHooks(services);
    restartRequired = false;
    updateDialogOpen = false;

    QCoreApplication::setOrganizationName("VEXLOR");
    QCoreApplication::setOrganizationDomain("vexlor.com");
    QCoreApplication::setApplicationName("Dashboard");

    ui->setupUi(this);
    connectForm();
    // With only the title and close hints after CustomizeWindowHint, the window gets no minimise
    // or maximise button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    setWindowTitle(windowTitleText());
    setStyleSheet("QMessageBox { messagebox-text-interaction-flags: 5; }");

    // Questions about the key that know this window only as their parent
    // close through this child when the key goes.
    keyWatch = new KeyWatch(this);
    // Any message box given keyWatch as its keyWatcher is closed through this forwarding when the
    // window emits noToken.
    connect(this, &DashboardWindow::noToken, keyWatch, &KeyWatch::noToken);

    if (services.storage) {
        storage = services.storage(this);
        // The certificate list crosses from the storage thread by a queued connection, which needs
        // the type registered by this name.
        qRegisterMetaType<QList<CryptokiStorageItem>>("QList<CryptokiStorageItem>");
        connect(storage, &CryptokiStorage::certificates, this, &DashboardWindow::certificateInfo);
        connect(storage, &CryptokiStorage::error, this, &DashboardWindow::certificateError);
        connect(storage, &CryptokiStorage::noTokenFound, this, &DashboardWindow::certificateNoToken);
        connect(storage, &CryptokiStorage::cannotGetCertificates, this, &DashboardWindow::slotCannotGetCertificates);
    }

    trayMenu = new QMenu(this);
    trayMenu->setObjectName("trayMenu");
    trayMenu->addAction(ui->actionOpenSolutions);
    trayMenu->addAction(ui->actionOpenCertificates);
    trayMenu->addAction(ui->actionOpenTokenInfo);
    trayMenu->addAction(ui->actionOpenAdvanced);
    trayMenu->addSeparator();
    trayMenu->addAction(ui->actionExit);

    // All eight tray icons are made once; updateTrayIcon only chooses among them.
    iconKey = QIcon(trayPicture(PresenceState::Key, false));
    iconReader = QIcon(trayPicture(PresenceState::Reader, false));
    iconNone = QIcon(trayPicture(PresenceState::None, false));
    iconError = QIcon(trayPicture(PresenceState::Error, false));
    iconKeyUpdate = QIcon(trayPicture(PresenceState::Key, true));
    iconReaderUpdate = QIcon(trayPicture(PresenceState::Reader, true));
    iconNoneUpdate = QIcon(trayPicture(PresenceState::None, true));
    iconErrorUpdate = QIcon(trayPicture(PresenceState::Error, true));

    trayIcon = new QSystemTrayIcon(iconNone, this);
    trayIcon->setObjectName("trayIcon");
    trayIcon->setContextMenu(trayMenu);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &DashboardWindow::slotTrayActivated);
    connect(trayIcon, &QSystemTrayIcon::messageClicked, this, &DashboardWindow::slotTrayMessageClicked);
    trayIcon->setVisible(true);
    // This sets the first picture and tooltip from the starting flags, which show no key, no
    // reader and no error.
    updateTrayIcon();

    if (services.tokenInfo) {
        tokenInfo = services.tokenInfo(this);
        // readersFound carries a QStringList across threads, so the type is registered here.
        qRegisterMetaType<QStringList>("QStringList");
        connect(tokenInfo, &DashboardTokenInfo::noTokenFound, this, &DashboardWindow::tokenNotFound);
        connect(tokenInfo, &DashboardTokenInfo::readersFound, this, &DashboardWindow::readersFound);
        connect(tokenInfo, &DashboardTokenInfo::tokenFound, this, &DashboardWindow::tokenFound);
        connect(tokenInfo, &DashboardTokenInfo::SmartCardError, this, &DashboardWindow::SCardInterfaceError);
        connect(tokenInfo, &DashboardTokenInfo::SmartCardNoError, this, &DashboardWindow::SCardInterfaceNoError);
    }

    componentsTimer = new QTimer(this);
    // Every 600000 ms (ten minutes), the same tick starts component detection and logs the thread
    // count.
    componentsTimer->setInterval(600000);
    connect(componentsTimer, &QTimer::timeout, this, &DashboardWindow::updateApplications);
    connect(componentsTimer, &QTimer::timeout, this, &DashboardWindow::debugThreads);

    logRotateTimer = new QTimer(this);
    // Log rotation repeats every 86400000 ms, which is one day.
    logRotateTimer->setInterval(86400000);
    connect(logRotateTimer, &QTimer::timeout, this, &DashboardWindow::logRotate);
    logRotateTimer->start();
    // Rotation also runs once now, at start, instead of only after the first day.
    logRotate();

    ui->groupBox_4->hide();

    if (services.components) {
        components = services.components(this);
        connect(components, &HV_Components::componentsUpdated, this, &DashboardWindow::updateSolutions);
        connect(components, &HV_Components::ComponentError, this, &DashboardWindow::slotComponentError);
    }
    if (services.vpn) {
        vpn = services.vpn(this);
        connect(vpn, &VpnConfigurator::ComponentError, this, &DashboardWindow::slotComponentError);
    }
    // The timer starts only after components and vpn are connected; detection then also runs at
    // once, so the solutions tab is drawn without waiting ten minutes.
    componentsTimer->start();
    updateApplications();
    updateSolutions();

    if (services.updates) {
        // The maker gives no parent, so the window owns the checker through this smart pointer.
        updates.reset(services.updates());
        connect(updates.get(), &Check_Updates::HVUpdatesChecked, this, &DashboardWindow::slotHVUpdatesChecked);
    }
    updateCheckTimer = new QTimer(this);
    // Update checks repeat once a day; the first check runs right away below.
    updateCheckTimer->setInterval(86400000);
    connect(updateCheckTimer, &QTimer::timeout, this, &DashboardWindow::slotCheckHVUpdates);
    updateCheckTimer->start();
    if (updates)
        updates->Check(false);

    // All three application labels lead to one slot, which receives the activated link text.
    for (QLabel *l : {ui->tarvo_icon, ui->dirivuru_icon, ui->openvpn_status})
        connect(l, &QLabel::linkActivated, this, &DashboardWindow::slotApplicationActivated);
    for (QLabel *l : {ui->import_cert_icon, ui->labelCryptokiStatus, ui->import_cert})
        connect(l, &QLabel::linkActivated, this, &DashboardWindow::slotAddCertificate);

    // The status thread reports in two stages: infoSCReady first, then infoKSReady or
    // infoKSCanceled.
    connect(&tokenStatus, &TokenStatus::infoSCReady, this, &DashboardWindow::infoSCReady);
    connect(&tokenStatus, &TokenStatus::infoKSReady, this, &DashboardWindow::infoKSReady);
    connect(&tokenStatus, &TokenStatus::infoKSCanceled, this, &DashboardWindow::infoKSCanceled);
    for (QLabel *l : {ui->tokenStatus_refresh_icon, ui->tokenStatus_refresh})
        connect(l, &QLabel::linkActivated, this, &DashboardWindow::updateTokenInfo);

    ui->label_network_title->hide();
    for (QWidget *w :
         std::initializer_list<QWidget *>{ui->openvpn_icon, ui->opnevpn_name, ui->openvpn_status, ui->label_16,
                                          ui->dirivuru_icon, ui->label_13, ui->quillet_status})
        w->hide();

    // The links are filled even for labels hidden just below, so showing one again needs nothing
    // more.
    fillHowToLinks();
    for (QWidget *w :
         std::initializer_list<QWidget *>{ui->winlogon_help, ui->email_help, ui->sharepoint_help, ui->email_help_icon,
                                          ui->winlogon_help_icon, ui->sharepoint_help_icon})
        w->hide();

    // The switch for front-end conversations stays, but says what it does:
    // switched off, the key's conversations with the front end travel
    // unencrypted.
    ui->SSLcheckBox->setToolTip(tr("Protects the key's conversations with the Vexlor front end with TLS. "
                                   "Switched off, they travel unencrypted over the network."));
    // Without a getSsl hook, the box stays unchecked. connectForm has already run, so checking the
    // box here also calls slotSSLToogle, which writes the same value back through setSsl.
    ui->SSLcheckBox->setChecked(services.getSsl && services.getSsl() != 0);
    ui->label_2->hide();
    ui->PSWcomboBox->hide();

    const ProxyConfig proxy = DashboardNetworkManager::readProxySettings();
    // The useProxyCheckBox connection already exists, so a change of the box here also writes the
    // settings back and applies them.
    displayProxy(proxy);
    DashboardNetworkManager::SetupProxy(proxy);
    ui->proxyImportIEButton->hide();
    ui->groupBox_3->hide();
    ui->groupBox_debug->hide();

    settings = std::make_unique<QSettings>("Vexlor", "Dashboard");
    // A missing showAllPKCS entry reads as false; checking the box here reaches its slot through
    // the connection made in connectForm.
    ui->showAllPKCSCheckBox->setChecked(settings->value("showAllPKCS", false).toBool());

    ui->helpMenuButton->setMenu(ui->menuHelp);
    connect(ui->actionDashboard, &QAction::triggered, this, &DashboardWindow::slotHelpButton);
    connect(ui->actionContact_support, &QAction::triggered, this, &DashboardWindow::slotSupportButton);
    connect(ui->actionCheck_for_updates, &QAction::triggered, this, &DashboardWindow::slotCheckUpdatesButton);
    connect(ui->actionAbout, &QAction::triggered, this, &DashboardWindow::slotAbout);

    // The support replies are only connected when a ticket sender was made; without one, none
    // arrive.
    if (ticketSenderOwner) {
        connect(ticketSenderOwner.get(), &TicketSender::support_error, this, &DashboardWindow::slotSupportError);
        connect(ticketSenderOwner.get(), &TicketSender::support_sent, this, &DashboardWindow::slotSupportSent);
    }
    Log::print(Log::Debug, "DashboardWindow end init");
}

// The destructor ends the service threads even when slotQuit never ran, and a second call to
// stopServices returns at once.
DashboardWindow::~DashboardWindow() { stopServices(); }

QString DashboardWindow::windowTitleText()
{
    // QString's multi-argument arg fills the lowest placeholder first: %1 gets the version, %2 the
    // display name and %3 an empty string. For name N and version 1.2, the title is "N version 1.2
    // " with a trailing space.
    return QCoreApplication::translate("DashboardWindow", "%2 version %1 %3", "Window title")
        .arg(dashboardVersion, kDisplayName, QString());
}

void DashboardWindow::stopServices()
{
    // The flag makes this run once, although both slotQuit and the destructor call it.
    if (servicesStopped)
        return;
    servicesStopped = true;
    // Timers first, so nothing starts a thread again while the others end.
    for (QTimer *t : {componentsTimer, logRotateTimer, updateCheckTimer})
        if (t)
            t->stop();
    // exit(0) ends the thread's event loop, and wait() then blocks until its run() returns.
    if (tokenInfo && tokenInfo->isRunning()) {
        tokenInfo->exit(0);
        tokenInfo->wait();
    }
    if (tokenStatus.isRunning()) {
        tokenStatus.exit(0);
        tokenStatus.wait();
    }
    // The update check, the component detection, log rotation and a support
    // upload end within their own time limits; a thread destroyed while it
    // runs would abort the process.
    if (updates)
        updates->wait();
    if (components)
        components->wait();
    if (logManagerOwner)
        logManagerOwner->wait();
    if (ticketSenderOwner && ticketSenderOwner->isRunning()) {
        ticketSenderOwner->exit(0);
        ticketSenderOwner->wait();
    }
    if (storage && storage->isRunning()) {
        // quit() ends the storage thread's event loop like exit(0); wait() then blocks until it
        // has finished.
        storage->quit();
        storage->wait();
    }
}

void DashboardWindow::checkForRestart() {}

void DashboardWindow::setRestartRequired(bool required) { restartRequired = required; }

bool DashboardWindow::supportRequestRunning() const { return ticketSenderOwner && ticketSenderOwner->isRunning(); }

// This is empty when no components service exists, and the vpn configurator reads it through its
// cryptokiPath hook.
QString DashboardWindow::cryptokiPath() const { return components ? components->CryptokiPath() : QString(); }

// ---- Presence and tray icon ----

DashboardWindow::PresenceState DashboardWindow::presenceState() const
{
    // A key comes before a reader, and a reader before an error, so a reader seen while the error
    // flag is still set shows as Reader.
    if (tokenPresent)
        return PresenceState::Key;
    if (readerPresent)
        return PresenceState::Reader;
    if (smartCardError)
        return PresenceState::Error;
    return PresenceState::None;
}

QString DashboardWindow::trayPicture(PresenceState state, bool marked)
{
    // None keeps this black-and-white base name.
    const char *base = "tokenicon-bw";
    switch (state) {
    case PresenceState::Key:
        base = "tokenicon";
        break;
    case PresenceState::Reader:
        base = "tokenicon-orange";
        break;
    case PresenceState::Error:
        base = "tokenicon-red";
        break;
    case PresenceState::None:
        break;
    }
    // For example, Reader with the mark gives ":/Icons/images/tokenicon-orange-update.png".
    return QString(":/Icons/images/%1%2.png").arg(base, marked ? "-update" : "");
}

QString DashboardWindow::trayToolTip(PresenceState state, const QString &reader, const QString &second)
{
    // A second line is added after a newline, and the reader name appears only in the Reader
    // state.
    const bool two = !second.isEmpty();
    switch (state) {
    case PresenceState::Key:
        return two ? appMessage("Vexlor: Key available\n%1").arg(second) : appMessage("Vexlor: Key available");
    case PresenceState::Reader:
        return two ? appMessage("Vexlor: Reader %1 found\n%2").arg(reader, second)
                   : appMessage("Vexlor: Reader %1 found").arg(reader);
    case PresenceState::Error:
        return two ? appMessage("Vexlor: SmartCard service error\n%1").arg(second)
                   : appMessage("Vexlor: SmartCard service error");
    case PresenceState::None:
        break;
    }
    return two ? appMessage("Vexlor: No token found\n%1").arg(second) : appMessage("Vexlor: No token found");
}

void DashboardWindow::updateTrayIcon()
{
    QString second;
    // An available update comes before a required restart, so only one of them is ever shown.
    if (updateAvailable)
        second = appMessage("New version of %1 is available for download.").arg(productStr);
    else if (restartRequired)
        second = appMessage("Restart is required");
    const PresenceState state = presenceState();
    // The "-update" picture is used exactly when there is a second tooltip line, so the mark and
    // its explanation always appear together.
    const bool marked = !second.isEmpty();
    const QIcon *icon = nullptr;
    switch (state) {
    case PresenceState::Key:
        icon = marked ? &iconKeyUpdate : &iconKey;
        break;
    case PresenceState::Reader:
        icon = marked ? &iconReaderUpdate : &iconReader;
        break;
    case PresenceState::Error:
        icon = marked ? &iconErrorUpdate : &iconError;
        break;
    case PresenceState::None:
        icon = marked ? &iconNoneUpdate : &iconNone;
        break;
    }
    trayIcon->setIcon(*icon);
    trayIcon->setToolTip(trayToolTip(state, readerName, second));
}

void DashboardWindow::tokenFound()
{
    // Repeated tokenFound signals while a key is present change nothing.
    if (tokenPresent)
        return;
    tokenPresent = true;
    readerPresent = false;
    Log::print(Log::Debug, "token found!");
    updateTrayIcon();
    // Tab 1 is the certificates tab and tab 2 the key status tab. Only the current tab is
    // refreshed, and key status only while the window is visible.
    if (ui->tabs->currentIndex() == 1)
        updateCertificates();
    if (ui->tabs->currentIndex() == 2 && isVisible())
        updateTokenInfo();
    enableTokenButtons(true);
    ui->label_info->setText(tr("Click the \"Refresh\" button for current Key status."));
    // Indicator 0 shows the "new" picture until a status request gives a result.
    setStatusIndicator(0);
}

void DashboardWindow::showPresenceLost()
{
    updateTrayIcon();
    ui->stackedWidget->setCurrentIndex(0);
    // Back to page 0 of the stack, with no certificates counted, after a key or reader is lost.
    certificateCount = 0;
    ui->stackedWidget->unsetCursor();
    enableTokenButtons(false);
    cleanTokenStatus();
}

void DashboardWindow::readersFound(const QStringList &sl)
{
    // Only the first reader signal counts. The name is the first entry of the list, or empty when
    // the list is empty.
    if (readerPresent)
        return;
    Log::print(Log::Debug, "reader found");
    readerName = sl.value(0);
    tokenPresent = false;
    readerPresent = true;
    showPresenceLost();
    ui->labelCryptokiStatus->setText(tr("Please present Tessivo to access the available security certificates."));
    // The noToken signal reaches keyWatch, which closes any key question still open.
    emit noToken();
}

void DashboardWindow::tokenNotFound()
{
    // This returns when neither flag was set, so repeated no-token signals, or an error state
    // alone, don't reset the tabs again.
    if (!tokenPresent && !readerPresent)
        return;
    Log::print(Log::Debug, "no token");
    tokenPresent = false;
    readerPresent = false;
    showPresenceLost();
    ui->labelCryptokiStatus->setText(tr("Please present Tessivo to access the available security certificates."));
    emit noToken();
}

void DashboardWindow::SCardInterfaceError()
{
    if (smartCardError)
        return;
    Log::print(Log::Debug, "SmartCard Interface Error");
    // Both presence flags are cleared so that presenceState reports Error.
    tokenPresent = false;
    readerPresent = false;
    smartCardError = true;
    showPresenceLost();

    const QString title = appMessage("%1 message").arg(kDisplayName);
    const QString text =
        appMessage("SmartCard Service error. Please restore your SmartCard service and then press ok to restart %1")
            .arg(kDisplayName);
    // Without an askRestart hook no restart is offered, and the window stays in the error state.
    if (!services.askRestart || !services.askRestart(this, title, text))
        return;
    Log::print(Log::Debug, "Restarting Dashboard... Quit");
    // quit() only asks the event loop to stop, so the code below still runs and records the
    // restart; DashboardRestart::run starts it later.
    QCoreApplication::quit();
    Log::print(Log::Debug, "Restarting Dashboard... Start");
    // The new process starts once this one has released its single-instance
    // lock (see the program's entry), with this process's own arguments.
    const QStringList args = QCoreApplication::arguments();
    // For example, arguments {"/opt/dash", "--tray"} give the program "/opt/dash" and the
    // arguments {"--tray"}.
    DashboardRestart::request(args.value(0), args.mid(1));
    Log::print(Log::Debug, "Restarting Dashboard... Complete");
}

void DashboardWindow::SCardInterfaceNoError()
{
    // Only a recorded error can recover. The presence flags are left for the next token-info
    // signals to set.
    if (!smartCardError)
        return;
    Log::print(Log::Debug, "SmartCard Interface Recovered from Error");
    smartCardError = false;
    updateTrayIcon();
}

void DashboardWindow::enableTokenButtons(bool enable)
{
    ui->import_cert_icon->setText(enable ? kImportIconOn : kImportIconOff);
    ui->import_cert->setText(enable ? kImportOn : kImportOff);
    ui->tokenStatus_refresh_icon->setText(enable ? kRefreshIconOn : kRefreshIconOff);
    ui->tokenStatus_refresh->setText(enable ? kRefreshOn : kRefreshOff);
}

void DashboardWindow::setStatusIndicator(int type)
{
    // Type 0 gives "new", 7 gives "ok", and every other value, including the 8 set after a
    // cancelled request, gives "update".
    const char *picture = type == 0 ? "new" : type == 7 ? "ok" : "update";
    ui->tokenStatus_icon->setText(QString("<a><img src=':/Icons/images/%1.png'/></a>").arg(picture));
}

// ---- Key status tab ----

void DashboardWindow::cleanTokenStatus()
{
    // A pending key status request is stopped only when the status tab is current.
    if (ui->tabs->currentIndex() == 2)
        tokenStatus.terminateKSRequest();
    ui->label_info->setText(tr("No Key present."));
    setStatusIndicator(0);
    for (QLabel *l : {ui->label_title, ui->label_type, ui->label_ret_status, ui->label_atr, ui->label_network})
        l->setText(QString());
    ui->label_type->setStyleSheet(QString());
    ui->label_network_title->hide();
}

void DashboardWindow::updateTokenInfo()
{
    Log::print(Log::Debug, "slotOpenTokenInfo()");
    // A second refresh while a request runs is dropped, so only one status request runs at a time.
    if (tokenStatus.requestActive) {
        Log::print(Log::Debug, "Get token status already active");
        return;
    }
    ui->label_info->setText(tr("Gathering status data - please wait."));
    setStatusIndicator(0);
    ui->label_title->setText(QString());
    ui->label_type->setText(QString());
    ui->label_ret_status->setText(tr("obtaining"));
    // Only infoKSReady and infoKSCanceled clear this wait cursor.
    ui->tabs->setCursor(Qt::WaitCursor);
    tokenStatus.start(QThread::InheritPriority);
}

void DashboardWindow::infoSCReady()
{
    Log::print(Log::Debug, "infoSCReady()");
    // The status service keeps the last key's answer to reset and network
    // when it finds no key: those describe a key that is gone.
    const bool keyFound = tokenStatus.tokenStatus != TokenStatus::kNoKey;
    ui->label_atr->setText(keyFound ? tokenStatus.atrText : QString());
    // Status values below 3 show "Not available". Otherwise infoStatus is shown in upper-case hex
    // through an unsigned cast; for example, 2748 gives "0xABC".
    if (tokenStatus.tokenStatus < 3)
        ui->label_ret_status->setText(tr("Not available"));
    else
        ui->label_ret_status->setText("0x" +
                                      QString::number(static_cast<unsigned>(tokenStatus.infoStatus), 16).toUpper());
    // Network 1 leaves the label and title as they were. A value below 1 clears the text but keeps
    // the title's visibility, and a value above 1 shows both the name and the title.
    const int network = keyFound ? tokenStatus.networkType : 0;
    if (!keyFound) {
        ui->label_network->setText(QString());
        ui->label_network_title->hide();
    } else if (network != 1) {
        ui->label_network->setText(TokenStatus::strNetworkType(network));
        if (network < 1)
            ui->label_network->setText(QString());
        else
            ui->label_network_title->show();
    }
    if (tokenStatus.tokenStatus == TokenStatus::kKeyActive) {
        // An active key is asked about at the key service next: its verdict
        // is not known until that answer (or its failure) arrives.
        ui->label_info->setText(tr("Gathering status data - please wait."));
        setStatusIndicator(0);
        return;
    }
    // For statuses other than an active key, this first stage already gives the final text and
    // indicator.
    ui->label_info->setText(tokenStatus.statusText);
    setStatusIndicator(tokenStatus.tokenStatus);
}

void DashboardWindow::infoKSReady()
{
    // If the key was removed while the request ran, the labels stay as showPresenceLost set them,
    // and only the cursor is restored.
    if (tokenPresent) {
        DispalyKeyInfo();
        ui->label_info->setText(tokenStatus.statusText);
        setStatusIndicator(tokenStatus.tokenStatus);
    }
    ui->tabs->unsetCursor();
}

void DashboardWindow::infoKSCanceled(QString reason)
{
    Log::print(Log::Debug, "infoKSCanceled()");
    // The indicator is set from the status first; for an active key whose service answer failed,
    // it is then replaced by 8 with the reason shown.
    setStatusIndicator(tokenStatus.tokenStatus);
    if (tokenStatus.tokenStatus == TokenStatus::kKeyActive) {
        ui->label_info->setText(reason);
        setStatusIndicator(8);
    } else {
        ui->label_info->setText(tokenStatus.strTokenStatus());
    }
    DispalyKeyInfo();
    ui->tabs->unsetCursor();
}

void DashboardWindow::DispalyKeyInfo()
{
    ui->label_type->setStyleSheet(QString());
    // The key title is cut to 100 characters so that a long title cannot widen the tab.
    ui->label_title->setText(tokenStatus.keyTitle.left(100));
    ui->label_type->setText(tokenStatus.keyType);
    // Two key types get coloured badges, and any other type keeps the plain style cleared above.
    if (tokenStatus.keyType == "ServiceKey")
        ui->label_type->setStyleSheet("QLabel { background-color : #aa0033; color: white; }");
    else if (tokenStatus.keyType == "Tessivo")
        ui->label_type->setStyleSheet("QLabel { background-color : #006090; color: white;}");
}

// ---- Navigation, showing and quitting ----

void DashboardWindow::showWindow()
{
    Log::print(Log::Debug, "showWindow");
    // The window is centred on the primary screen's full geometry using its current size; with no
    // primary screen, its position is left alone.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move((area.width() - geometry().width()) / 2, (area.height() - geometry().height()) / 2);
    }
    // showNormal() brings back a minimised window, which show() alone would leave minimised.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void DashboardWindow::slotOpenSolutions()
{
    Log::print(Log::Debug, "slotOpenSolutions");
    // Changing the tab emits currentChanged, which refreshes through slotTabChanged; only when the
    // tab is already current is the refresh done here directly.
    if (ui->tabs->currentIndex() != 0) {
        ui->tabs->setCurrentIndex(0);
    } else {
        updateApplications();
        updateSolutions();
    }
    showWindow();
}

void DashboardWindow::slotOpenCertificates()
{
    if (ui->tabs->currentIndex() != 1)
        ui->tabs->setCurrentIndex(1);
    showWindow();
}

void DashboardWindow::slotOpenTokenInfo()
{
    if (ui->tabs->currentIndex() != 2)
        ui->tabs->setCurrentIndex(2);
    // A tab change above may already have started a request through slotRefresh, and
    // updateTokenInfo's requestActive check decides whether this call starts another.
    updateTokenInfo();
    showWindow();
}

void DashboardWindow::slotOpenAdvanced()
{
    if (ui->tabs->currentIndex() != 3)
        ui->tabs->setCurrentIndex(3);
    showWindow();
}

void DashboardWindow::slotTabChanged(int i)
{
    // Leaving the key status tab stops its pending request before the new tab is refreshed.
    if (previousTab == 2)
        tokenStatus.terminateKSRequest();
    previousTab = i;
    slotRefresh();
}

void DashboardWindow::slotRefresh()
{
    Log::print(Log::Debug, "Dashboard window refreshed");
    if (ui->tabs->currentIndex() == 0) {
        updateApplications();
        updateSolutions();
    }
    if (ui->tabs->currentIndex() == 1)
        updateCertificates();
    if (ui->tabs->currentIndex() == 2)
        updateTokenInfo();
    if (ui->tabs->currentIndex() == 3) {
        const ProxyConfig proxy = DashboardNetworkManager::readProxySettings();
        displayProxy(proxy);
        DashboardNetworkManager::SetupProxy(proxy);
    }
}

void DashboardWindow::slotRaise()
{
    Log::print(Log::Debug, "Dashboard window raised");
    // A visible window is left where it is; only a hidden one is shown, centred and refreshed.
    if (isVisible())
        return;
    Log::print(Log::Debug, "Raising Dashboard");
    showWindow();
    slotRefresh();
}

void DashboardWindow::changeEvent(QEvent *event) { QWidget::changeEvent(event); }

void DashboardWindow::resizeEvent(QResizeEvent *event) { QWidget::resizeEvent(event); }

void DashboardWindow::closeEvent(QCloseEvent *event)
{
    Log::print(Log::Debug, "Close Event+");
    // A running key status request is stopped when the window closes on that tab.
    if (ui->tabs->currentIndex() == 2)
        tokenStatus.terminateKSRequest();
    QWidget::closeEvent(event);
    Log::print(Log::Debug, "Close Event end");
}

// quit() only stops the event loop; the service threads are ended in stopServices, which the
// destructor calls at the latest.
void DashboardWindow::slotExit() { QCoreApplication::quit(); }

void DashboardWindow::slotQuit()
{
    Log::print(Log::Debug, "DashboardWindow::slotQuit - wait for service threads");
    // The window is hidden first, because the waits below can block for up to twenty seconds.
    hide();
    // The update check and component detection each get up to 10000 ms (ten seconds) here;
    // stopServices then waits for them without a limit.
    if (updates)
        updates->wait(10000);
    if (components)
        components->wait(10000);
    // Every other service thread, and these two if they still run, is
    // stopped and waited for here, before the window can be destroyed.
    stopServices();
    Log::print(Log::Debug, "DashboardWindow::slotQuit END");
}

// ---- Periodic tasks ----

void DashboardWindow::updateApplications()
{
    Log::print(Log::Debug, "Updating applications");
    if (components)
        components->Update();
}

void DashboardWindow::logRotate()
{
    Log::print(Log::Debug, "Starting log rotate manager");
    if (!logManagerOwner)
        return;
    // Only one rotation runs at a time; a tick during a slow run logs an error instead of starting
    // a second one.
    if (!logManagerOwner->isRunning())
        logManagerOwner->start(QThread::InheritPriority);
    else
        Log::print(Log::Error, "Can't start log rotate manager, process already running");
}

void DashboardWindow::debugThreads()
{
    // Each entry of /proc/<pid>/task is one thread of the process on Linux; without that
    // directory, the count logged is 0.
    const QDir tasks(QString("/proc/%1/task").arg(QCoreApplication::applicationPid()));
    const int count = tasks.exists() ? tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() : 0;
    Log::print(Log::Debug, QString("Thread count %1").arg(count));
}

// ---- Solutions tab: how-to links ----

void DashboardWindow::fillHowToLinks()
{
    // Every page is fetched over HTTPS.
    const struct {
        QLabel *label;
        const char *path;
        const char *text;
    } links[] = {
        {ui->fiefox_help, "/documentation/VexlorSecurityFirefox.pdf", "Firefox"},
        {ui->tb_help, "/documentation/VexlorSecurityThunderbird/Welcome.htm", "Thunderbird"},
        {ui->email_help, "/documentation/VexlorSecurityOutlook/Welcome.htm", "Outlook and OWA"},
        {ui->openvpn_help, "/documentation/VexlorSecurityOpenVPN/Welcome.htm ", "OpenVPN"},
        {ui->juniper_help, "/documentation/VexlorSecurityJuniperVPN/Welcome.htm", "JuniperVPN"},
        {ui->winlogon_help, "/documentation/VexlorSecurityWindowsLogon/Welcome.htm", "Windows Logon"},
        {ui->sharepoint_help, "/documentation/VexlorSecuritySharePoint/Welcome.htm", "SharePoint"},
    };
    // Each address is the host followed by the path; the link text is translated, the path is not.
    for (const auto &link : links)
        link.label->setText(help_link_template.arg(QString(kHowToHost) + link.path, tr(link.text)));
}

// ---- Advanced tab ----

void DashboardWindow::slotSSLToogle(bool on)
{
    Log::print(Log::Debug, QString("SSL STATE %1").arg(on ? 1 : 0));
    // Without a setSsl hook, the box changes nothing in the token library.
    if (services.setSsl)
        services.setSsl(on ? 1 : 0);
}

void DashboardWindow::displayProxy(const ProxyConfig &config)
{
    ui->proxyAddressLineEdit->setText(config.host);
    // The port is kept as text; no number conversion happens on this path.
    ui->proxyPortLineEdit->setText(QString("%1").arg(config.port));
    // A change of the box writes the fields back through its slot.
    ui->useProxyCheckBox->setChecked(config.enabled);
    // The fields follow the box's final state, also when setChecked changed nothing and so sent no
    // toggled signal.
    ui->proxyAddressLineEdit->setEnabled(ui->useProxyCheckBox->isChecked());
    ui->proxyPortLineEdit->setEnabled(ui->useProxyCheckBox->isChecked());
}

bool DashboardWindow::writeProxySettings()
{
    ProxyConfig config;
    config.host = ui->proxyAddressLineEdit->text().trimmed();
    config.port = ui->proxyPortLineEdit->text().trimmed();
    config.enabled = ui->useProxyCheckBox->isChecked();
    // A proxy without a host or a port number would break every request of
    // the suite: the fields are kept, but stored as not in use until they
    // are complete.
    if (config.enabled && (config.host.isEmpty() || DashboardNetworkManager::portNumber(config.port) == 0)) {
        Log::print(Log::Debug, "Proxy not enabled: it needs a host and a port number");
        config.enabled = false;
    }
    Log::print(Log::Debug, tr("Writing proxy settings:%1").arg(config.host + ":" + config.port));
    // A failed write is logged and reported only through the return value.
    if (!DashboardNetworkManager::writeProxySettings(config)) {
        Log::print(Log::Debug,
                   tr("Error writing user proxy settings %1 code=%2").arg(config.host + ":" + config.port).arg(-1));
        return false;
    }
    return true;
}

void DashboardWindow::slotProxyToogle(bool state)
{
    ui->proxyAddressLineEdit->setEnabled(state);
    ui->proxyPortLineEdit->setEnabled(state);
    slotProxyEditFinished();
}

void DashboardWindow::slotProxyEditFinished()
{
    writeProxySettings();
    // The stored settings are read back and applied, so the running proxy matches what was saved,
    // including the case where it was forced off.
    DashboardNetworkManager::SetupProxy(DashboardNetworkManager::readProxySettings());
}

void DashboardWindow::slotVEXLORCPcheckBoxToogle(bool state)
{
    // The same state as recorded does nothing. This also keeps the setChecked reset below from
    // coming back here and running the command again.
    if (state == credentialProviderEnabled)
        return;
    // The credential provider exists on another platform only: the command
    // runs nothing here, so the box returns to its previous state.
    const QString script = QCoreApplication::applicationDirPath() +
        (state ? "\\scripts\\enablevexlorcp.bat" : "\\scripts\\disablevexlorcp.bat");
    if (executeAdminCommand(QString("\"%1\"").arg(script)) != 0)
        credentialProviderEnabled = state;
    else
        ui->VEXLORCPcheckBox->setChecked(credentialProviderEnabled);
}

// The hidden groups of the advanced tab have nothing to do on this platform.
void DashboardWindow::slotProxyImportIE() {}
void DashboardWindow::slotSmartphoneAction() {}
void DashboardWindow::slotStopDevice() {}

// This runs from the constructor right after setupUi, before the check boxes are set from stored
// values, so those first settings already reach their slots.
void DashboardWindow::connectForm()
{
    connect(ui->actionExit, &QAction::triggered, this, &DashboardWindow::slotExit);
    connect(ui->actionRefresh, &QAction::triggered, this, &DashboardWindow::slotRefresh);
    connect(ui->actionOpenCertificates, &QAction::triggered, this, &DashboardWindow::slotOpenCertificates);
    connect(ui->actionOpenSolutions, &QAction::triggered, this, &DashboardWindow::slotOpenSolutions);
    connect(ui->actionOpenTokenInfo, &QAction::triggered, this, &DashboardWindow::slotOpenTokenInfo);
    connect(ui->actionOpenAdvanced, &QAction::triggered, this, &DashboardWindow::slotOpenAdvanced);
    connect(ui->tabs, &QTabWidget::currentChanged, this, &DashboardWindow::slotTabChanged);
    connect(ui->SSLcheckBox, &QCheckBox::toggled, this, &DashboardWindow::slotSSLToogle);
    connect(ui->proxyAddressLineEdit, &QLineEdit::editingFinished, this, &DashboardWindow::slotProxyEditFinished);
    connect(ui->proxyPortLineEdit, &QLineEdit::editingFinished, this, &DashboardWindow::slotProxyEditFinished);
    connect(ui->proxyImportIEButton, &QAbstractButton::clicked, this, &DashboardWindow::slotProxyImportIE);
    connect(ui->VEXLORCPcheckBox, &QCheckBox::toggled, this, &DashboardWindow::slotVEXLORCPcheckBoxToogle);
    connect(ui->pairButton, &QAbstractButton::clicked, this, &DashboardWindow::slotSmartphoneAction);
    connect(ui->stopDeviceButton, &QAbstractButton::clicked, this, &DashboardWindow::slotStopDevice);
    connect(ui->useProxyCheckBox, &QCheckBox::toggled, this, &DashboardWindow::slotProxyToogle);
    connect(ui->showAllPKCSCheckBox, &QCheckBox::toggled, this, &DashboardWindow::slotShowAllPKCSCheckBoxToogle);
}
