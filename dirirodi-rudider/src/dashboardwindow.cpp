/*
 * Reads and applies the stored proxy at construction, then starts the token poller. It keeps
 * presence and smart-card failure state from the poller's signals. Proxy edits are written, then
 * read back, so the window shows and applies what storage holds. Every presence change goes
 * through setPresence, which emits noToken only when a key was present before.
 */
#include "dashboardwindow.h"

#include "log.h"

DashboardWindow::DashboardWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle("Vexlor Dashboard ");
    const ProxyConfig config = DashboardNetworkManager::readProxySettings();
    displayProxy(config);
    DashboardNetworkManager::SetupProxy(config);

    // Reader and key presence, polled from construction on.
    qRegisterMetaType<QStringList>("QStringList");
    tokenInfo = new DashboardTokenInfo(this);
    connect(tokenInfo, &DashboardTokenInfo::tokenFound, this, &DashboardWindow::tokenFound);
    connect(tokenInfo, &DashboardTokenInfo::readersFound, this, &DashboardWindow::readersFound);
    connect(tokenInfo, &DashboardTokenInfo::noTokenFound, this, &DashboardWindow::tokenNotFound);
    connect(tokenInfo, &DashboardTokenInfo::SmartCardError, this, &DashboardWindow::SCardInterfaceError);
    connect(tokenInfo, &DashboardTokenInfo::SmartCardNoError, this, &DashboardWindow::SCardInterfaceNoError);
}

DashboardWindow::~DashboardWindow()
{
    // The poll thread ends before the window's own parts go.
    delete tokenInfo;
    // Deleting the poller here also removes it from the window's children, so the QObject teardown
    // does not delete it a second time.
    tokenInfo = nullptr;
}

void DashboardWindow::checkForRestart() {}

void DashboardWindow::displayProxy(const ProxyConfig &config)
{
    proxy_ = config;
}

bool DashboardWindow::writeProxySettings(const ProxyConfig &config)
{
    return DashboardNetworkManager::writeProxySettings(config);
}

void DashboardWindow::slotProxyEditFinished(const ProxyConfig &config)
{
    if (!writeProxySettings(config))
        Log::print(4, "Cannot store proxy settings");
    // Read back even when the write failed, so the shown and applied proxy match storage rather
    // than the user's entry.
    const ProxyConfig stored = DashboardNetworkManager::readProxySettings();
    displayProxy(stored);
    DashboardNetworkManager::SetupProxy(stored);
}

void DashboardWindow::updateApplications()
{
    Log::print(7, "Updating applications");
}

void DashboardWindow::slotRaise()
{
    Log::print(7, "Dashboard window raised");
    if (!isVisible()) {
        Log::print(7, "Raising Dashboard");
        show();
        update();
    }
}

void DashboardWindow::slotQuit()
{
    Log::print(7, "DashboardWindow::slotQuit - wait for service threads");
    hide();
    Log::print(7, "DashboardWindow::slotQuit END");
}

void DashboardWindow::setPresence(Presence now)
{
    // Repeated reports of the same state change nothing and emit nothing.
    if (now == presence_)
        return;
    // Only leaving Key signals. Key to ReaderOnly or NoReader emits noToken; Unknown to Key does
    // not.
    const bool keyGone = presence_ == Presence::Key;
    presence_ = now;
    if (keyGone)
        emit noToken();
}

void DashboardWindow::tokenFound()
{
    setPresence(Presence::Key);
}

void DashboardWindow::readersFound(const QStringList &)
{
    setPresence(Presence::ReaderOnly);
}

void DashboardWindow::tokenNotFound()
{
    setPresence(Presence::NoReader);
}

void DashboardWindow::SCardInterfaceError()
{
    smartCardFailed_ = true;
}

void DashboardWindow::SCardInterfaceNoError()
{
    smartCardFailed_ = false;
}
