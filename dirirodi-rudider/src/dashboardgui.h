// The dashboard's application object: start banner, arguments, the main
// window and the message box it shows on behalf of callers.
#ifndef DASHBOARD_DASHBOARDGUI_H
#define DASHBOARD_DASHBOARDGUI_H

#include <QStringList>

#include "singleapplication.h"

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

public slots:
    void showMessage(const QString &title, const QString &text);

private:
    DashboardWindow *mainWindow = nullptr;
    QStringList arguments;
};

#endif
