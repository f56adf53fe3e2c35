// The application base that keeps one dashboard per user: the first one
// holds the instance channel and polls it every 100 ms for a command; a
// later one sends "raise" (or, with "--exit", "exit") and ends.
#ifndef DASHBOARD_SINGLEAPPLICATION_H
#define DASHBOARD_SINGLEAPPLICATION_H

#include <QApplication>
#include <QTimer>

#include "instancechannel.h"

class SingleApplication : public QApplication {
    Q_OBJECT
public:
    static const char *raise_command;
    static const char *close_command;

    SingleApplication(int &argc, char **argv);
    ~SingleApplication() override;

    bool isAppRunning();
    void sendCommand(const char *command);
    int closeApplication();
    QString memoryName() const;

signals:
    void raiseApp();

protected slots:
    void readCommand();

private:
    InstanceChannel sharedMemory;
    QTimer *read_timer = nullptr;
};

#endif
