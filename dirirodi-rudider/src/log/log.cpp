/*
 * Routes the application's and the Qt framework's messages into the shared logging library at
 * mapped levels, escaping control characters on the way. It also handles critical errors: the
 * error is logged, reported to the service with system details, shown in a dialog that closes
 * itself after a timeout in a GUI process, and the process then ends.
 */
#include "log/log.h"

#include <unistd.h>

#include <QApplication>
#include <QMap>
#include <QMessageBox>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <string>

#include "common/platform_identity.h"
#include "common/service_addresses.h"
#include "platform/logtext.h"
#include "vxlogger.h"
#include "web/webaccess.h"

// The one shared Log instance that reportError reads from.
Log Log::theLog;

namespace {

constexpr const char *kComponent = "dashboard";
// Time in milliseconds before the critical dialog closes itself; atomic so any thread may set it.
std::atomic<int> criticalBoxTimeout{120000};

}  // namespace

Log::Log() = default;

Log::~Log()
{
    if (file.isOpen())
        file.close();
}

// The three top levels collapse into the library's critical level, and any level not listed maps
// to debug.
int Log::libraryLevel(LogLevel level)
{
    switch (level) {
    case Emergency:
    case Alert:
    case Critical:
        return VXLOGGER_CRITICAL;
    case Error:
        return VXLOGGER_ERROR;
    case Warning:
        return VXLOGGER_WARNING;
    case Notice:
        return VXLOGGER_NOTICE;
    case Info:
        return VXLOGGER_INFO;
    default:
        return VXLOGGER_DEBUG;
    }
}

void Log::print(LogLevel level, const QString &text) { doPrint(level, text); }

void Log::doPrint(LogLevel level, const QString &text)
{
    // A line end or a terminal escape in text from outside would forge or
    // hide lines: control characters are written escaped. The one line end
    // a text may close with is the line's own, which the log library writes.
    const QString own = text.endsWith('\n') ? text.chopped(1) : text;
    // Only control characters below 0x80 are checked, and the text is rebuilt only when at least
    // one is present.
    const bool controls = std::any_of(own.begin(), own.end(), [](QChar c) {
        return c.unicode() < 0x80 && halvane::logtext::isControl(static_cast<unsigned char>(c.unicode()));
    });
    const QString line = controls ? QString::fromStdString(halvane::logtext::escapeControls(own.toStdString())) : own;
    // One wide character per code point, as the wide format expects.
    std::wstring wide = line.toStdWString();
    vxlogger_logw(libraryLevel(level), kComponent, L"%S", wide.c_str());
}

QString Log::capped(const QString &text)
{
    return QString::fromStdString(halvane::logtext::capped(text.toStdString()));
}

void Log::messageHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    switch (type) {
    case QtDebugMsg:
        doPrint(Debug, text);
        break;
    case QtInfoMsg:
        // Informational framework messages rank with its debug output.
        doPrint(Debug, text);
        break;
    case QtWarningMsg:
        doPrint(Warning, text);
        break;
    case QtCriticalMsg:
        doPrint(Error, text);
        break;
    // A fatal message is logged before the process aborts, so it reaches the log first.
    case QtFatalMsg:
        doPrint(Critical, text);
        abort();
    }
}

void Log::setLog(const QString &, LogLevel, unsigned int) {}

void Log::rotateLogFile() {}

QByteArray Log::lastLog(int) { return QByteArray(); }

// Append mode puts the position at the end of the file, so marker records where the log ended at
// this call.
void Log::setupMarker()
{
    if (sizeCheck != 0)
        (void)file.size();
    QMutexLocker lock(&mutex);
    if (!file.isOpen())
        file.open(QIODevice::Append);
    marker = file.pos();
}

QString systemConfiguration()
{
    return QSysInfo::prettyProductName() + " (" + QSysInfo::kernelType() + " " + QSysInfo::kernelVersion() + ", " +
        QSysInfo::currentCpuArchitecture() + ")";
}

// A blocking post that attaches the recent log as a file next to the identifying fields.
void reportError(const QString &text)
{
    QMap<QString, QString> fields;
    fields["application"] = "Dashboard";
    fields["platform"] = reportPlatform();
    fields["sysconfig"] = systemConfiguration();
    fields["title"] = "Critical error: " + text;
    fields["version"] = dashboardVersion;
    const QByteArray log = Log::theLog.lastLog(0x20000);
    WebAccess web(nullptr);
    (void)web.syncPost(vexlor_api + "report", fields, "crash.log", log);
}

void setCriticalBoxTimeout(int milliseconds) { criticalBoxTimeout = milliseconds; }

// The dialog is shown only in a widget application. _exit then ends the process without running
// destructors or exit handlers, whether or not a dialog was shown.
void criticalMessage(const QString &text)
{
    Log::print(Log::Alert, text);
    reportError(text);
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        QMessageBox box(QMessageBox::Critical, QObject::tr("%1 Error", "Dialog titles").arg("Vexlor Dashboard"),
                        QObject::tr("The application encountered a critical problem and will be closed "
                                    "immediately.\nPlease contact Vexlor support if the problem remains.",
                                    "Warning messages"),
                        QMessageBox::Ok);
        // Nobody may be there to answer: the process ends in any case.
        QTimer::singleShot(criticalBoxTimeout.load(), &box, &QMessageBox::reject);
        box.exec();
    }
    ::_exit(1);
}
