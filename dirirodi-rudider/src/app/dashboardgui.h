// The dashboard's application object: start banner, arguments, the main
// window and the message box it shows on behalf of callers.
#ifndef DASHBOARD_DASHBOARDGUI_H
#define DASHBOARD_DASHBOARDGUI_H

#include <QMap>
#include <QStringList>

#include "app/singleapplication.h"

class DashboardWindow;

class DashboardGUI : public SingleApplication {
    Q_OBJECT
public:
    DashboardGUI(int &argc, char **argv);
    ~DashboardGUI() override;

    bool hasArg(const QString &argument) const;
    void initMainWindow();
    DashboardWindow *window() const { return mainWindow; }

signals:
    void messageClosed();
    void infoClosed(int result);
    void openVPNDialogClosed(bool result, QString name, QString address, QString port, QString ca, QString cert);

public slots:
    void showMessage(const QString &title, const QString &text);
    // The information dialog over the main window; infoClosed(result).
    void showInfo(QString title, QString label, QString text, bool saveAs);
    // The VPN connection dialog over the main window; openVPNDialogClosed
    // with whether it was accepted and what it holds.
    void runOpenVPNDialog(QString openvpn_path, QString default_name, QString default_port,
                          QMap<QString, QString> certs);

private:
    DashboardWindow *mainWindow = nullptr;
    QStringList arguments;
};

#endif
