#include "dashboardwindow.h"

#include "log.h"

DashboardWindow::DashboardWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle("Vexlor Dashboard ");
    const ProxyConfig config = DashboardNetworkManager::readProxySettings();
    displayProxy(config);
    DashboardNetworkManager::SetupProxy(config);
}

DashboardWindow::~DashboardWindow() = default;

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
