// The application base that keeps one dashboard per user, over the GUI
// kit's per-user instance: the first one holds the instance and listens for
// commands; a later one sends "raise" (or, with "--exit", "exit") and ends.
#ifndef DASHBOARD_SINGLEAPPLICATION_H
#define DASHBOARD_SINGLEAPPLICATION_H

#include <QApplication>
#include <QByteArray>

#include "platform/guikit/single_instance.h"

class SingleApplication : public QApplication {
    Q_OBJECT
public:
    static const char *raise_command;
    static const char *close_command;

    SingleApplication(int &argc, char **argv);
    ~SingleApplication() override;

    // True when another dashboard of this user runs (it was asked to come
    // forward); false when this one now holds the instance, or when no
    // private runtime folder exists (the dashboard then runs alone).
    bool isAppRunning();
    void sendCommand(const char *command);
    // Asks the running dashboard to quit and waits up to 25 s for it to
    // end; 0 when none runs any more.
    int closeApplication();
    QString memoryName() const;

signals:
    void raiseApp();

protected slots:
    void readCommand(const QByteArray &command);

private:
    halvane::gui::SingleInstance instance;
};

#endif
