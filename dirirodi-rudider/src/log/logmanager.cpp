#include "log/logmanager.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <vxlogger.h>

#include "common/files.h"
#include "common/gzip.h"
#include "log/log.h"

namespace {

QString libraryPath(int id)
{
    const auto *text = static_cast<const char *>(vxlogger_get_param(id));
    return text ? QString::fromLocal8Bit(text) : QString("");
}

QString archiveName(const QString &path, int depth)
{
    return depth == 0 ? path : QString("%1%2.gz").arg(path).arg(depth);
}

}  // namespace

void gzipfile(const QString &path)
{
    // In-process: the path never passes through a command line, so blanks
    // or a leading "-" in it change nothing.
    gzipFile(path);
}

LogManager::LogManager(QObject *parent) : QThread(parent) {}

LogManager::~LogManager()
{
    // A run in progress finishes its renames before the object goes.
    wait();
}

void LogManager::setPaths(const QString &user, const QString &system)
{
    QMutexLocker lock(&tableMutex);
    userOverride = user;
    systemOverride = system;
}

void LogManager::run()
{
    readSettings();
    rotateLogs();
}

void LogManager::readSettings()
{
    QMutexLocker lock(&tableMutex);
    const QString user = userOverride.isNull() ? libraryPath(VXLOGGER_PARAM_USER_PATH) : userOverride;
    const QString system = systemOverride.isNull() ? libraryPath(VXLOGGER_PARAM_SYSTEM_PATH) : systemOverride;
    Log::print(Log::Debug, "LOGROTATE: userpath=" + user);
    Log::print(Log::Debug, "LOGROTATE: systempath=" + system);
    setLogCfg(&cfg.items[7], user, kMaxSize, kKeep);
    setLogCfg(&cfg.items[8], system, kMaxSize, kKeep);
}

void LogManager::setLogCfg(logItem *item, QString path, int maxSize, int keep)
{
    item->path = path;
    item->maxSize = maxSize;
    item->keep = keep;
}

logItem LogManager::entry(int index)
{
    QMutexLocker lock(&tableMutex);
    return cfg.items[index];
}

void LogManager::rotateLogs()
{
    // Copies taken under the lock: a concurrent filesToSend() may refill
    // the table meanwhile.
    doRotate(entry(7));
    doRotate(entry(8));
}

void LogManager::doRotate(logItem item)
{
    const QString &path = item.path;
    Log::print(Log::Debug, "LOGROTATE: cheking log file " + QString::fromLatin1(path.toLatin1()));
    if (path.isEmpty())
        return;  // the library gave no path: nothing to treat
    if (QFileInfo(path).size() > item.maxSize) {
        Log::print(Log::Debug, "LOGROTATE: perform rotation " + QString::fromLatin1(path.toLatin1()));
        archiveLog(path, 0, item.keep);
    }
    const QString previous = path + ".1";
    if (checkFile(previous)) {
        Log::print(Log::Debug, "LOGROTATE: found previous log" + QString::fromLatin1(previous.toLatin1()));
        const QString first = path + "1";
        QFile::remove(first);
        if (!QFile::rename(previous, first)) {
            Log::print(Log::Debug, "LOGROTATE: rename previouslog failed");
            return;
        }
        archiveLog(path, 1, item.keep);
        gzipfile(first);
    }
}

void LogManager::archiveLog(QString path, int depth, int keep)
{
    if (depth + 1 == keep) {
        QFile::remove(archiveName(path, depth));
        return;
    }
    if (QFile::exists(archiveName(path, depth + 1)))
        archiveLog(path, depth + 1, keep);
    if (depth != 0) {
        const QString from = archiveName(path, depth), to = archiveName(path, depth + 1);
        Log::print(Log::Debug, QString("LOGROTATE: rename %1 to %2").arg(from, to));
        if (!QFile::rename(from, to))
            Log::print(Log::Debug, "LOGROTATE: rename failed");
    } else if (!ziplog(path)) {
        Log::print(Log::Debug, "LOGROTATE: Cannot archive file " + path);
    }
}

bool LogManager::ziplog(QString path)
{
    const QString first = path + "1";
    QFile::remove(first);
    for (int attempt = 1;; ++attempt) {
        if (QFile::rename(path, first))
            break;
        if (attempt == 3) {
            Log::print(Log::Debug, "LOGROTATE: Cannot rotate log file:" + path);
            return false;
        }
        QThread::msleep(100);
    }
    gzipfile(first);
    return true;
}

QList<QString> LogManager::filesToSend()
{
    readSettings();
    const logItem user = entry(7), system = entry(8);
    return {user.path, system.path, user.path + "1.gz", system.path + "1.gz"};
}
