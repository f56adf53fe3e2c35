// Log rotation: a worker that compresses the suite's two log files into a
// numbered gzip series once they pass their size limit, folds in the file
// the log library leaves behind when it rolls a log over (".1"), and lists
// the files a support ticket attaches.
#ifndef DASHBOARD_LOGMANAGER_H
#define DASHBOARD_LOGMANAGER_H

#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>

struct logItem {
    int maxSize = 0;  // a file strictly larger is rotated
    QString path;     // the live log
    int keep = 0;     // generations counting the live file
};

// Nine entries; the eighth and ninth are the per-user and the system log.
struct logRotateCfg {
    logItem items[9];
};

// Compresses one file in place (path becomes path + ".gz"), in-process.
void gzipfile(const QString &path);

class LogManager : public QThread {
    Q_OBJECT
public:
    static constexpr int kMaxSize = 0x500000;
    static constexpr int kKeep = 4;
    // How often the window starts a run.
    static constexpr int kRotateIntervalMs = 86400000;

    explicit LogManager(QObject *parent = nullptr);
    ~LogManager() override;

    // The paths the log library gives for the per-user and the system log
    // (tests name scratch files); null: ask the library.
    void setPaths(const QString &user, const QString &system);

    void doRotate(logItem item);
    void archiveLog(QString path, int depth, int keep);
    bool ziplog(QString path);
    void setLogCfg(logItem *item, QString path, int maxSize, int keep);
    // The logs a support ticket attaches: the two live logs and their newest
    // archives.
    QList<QString> filesToSend();
    logItem entry(int index);

public slots:
    void rotateLogs();
    void readSettings();

protected:
    void run() override;

private:
    // The table is refilled by the rotation thread and by filesToSend() on
    // the caller's thread.
    QMutex tableMutex;
    logRotateCfg cfg;
    QString userOverride, systemOverride;
};

#endif
