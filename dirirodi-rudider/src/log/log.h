// The dashboard's application log: eight levels of its own mapped onto the
// log library's, every line under the component "dashboard"; the path for
// critical errors (log, report to the maker, tell the user, exit 1).
#ifndef DASHBOARD_LOG_H
#define DASHBOARD_LOG_H

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QtGlobal>

class Log {
public:
    typedef int LogLevel;
    // The dashboard's own levels, most severe first; libraryLevel() maps them
    // onto the log library's. The windows write at Debug, the most verbose.
    enum Level : LogLevel {
        Emergency = 0,
        Alert = 1,
        Critical = 2,
        Error = 3,
        Warning = 4,
        Notice = 5,
        Info = 6,
        Debug = 7,
    };

    Log();
    ~Log();

    // Every line is written with its control characters escaped ("\xNN"),
    // as the storage application writes its own: text from outside cannot
    // forge or hide lines.
    static void print(LogLevel level, const QString &text);
    static void doPrint(LogLevel level, const QString &text);
    // Text from outside (a service's reply, an address taken from one) as a
    // line shows it: at most its first KiB (its UTF-8 bytes), followed by how
    // many bytes were left out.
    static QString capped(const QString &text);
    static void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text);
    // The log library's level for an application level.
    static int libraryLevel(LogLevel level);

    // The log library keeps the only file; these keep the interface the
    // rest of the dashboard calls.
    void setLog(const QString &path, LogLevel level, unsigned int value);
    void rotateLogFile();
    QByteArray lastLog(int bytes);
    void setupMarker();

    static Log theLog;

private:
    QFile file;
    QString text;
    qint64 marker = 0;
    int sizeCheck = 0;
    QMutex mutex;
};

// Logs the text, reports it to the maker, tells the user and ends the
// process with exit code 1.
[[noreturn]] void criticalMessage(const QString &text);
QString systemConfiguration();
void reportError(const QString &text);
// How long the critical-error box waits for the user before the process
// ends anyway (so a session nobody attends still ends).
void setCriticalBoxTimeout(int milliseconds);

#endif
