/*
 * Fixes the Linux platform names and builds the update query's platform from the os-release file;
 * the change-log URL joins changelog_host, which ends with a slash, and a fixed path.
 */
#include "common/platform_identity.h"

#include <QFile>
#include <QRegExp>

#include "common/service_addresses.h"
#include "log/log.h"

QString getPlatform() { return "Linux"; }

QString reportPlatform() { return "Linux"; }

QString getOSVersion(const QString &osReleasePath)
{
    QString id, version;
    QFile file(osReleasePath);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            const int eq = line.indexOf('=');
            // Lines without '=' or starting with it are skipped.
            if (eq <= 0)
                continue;
            QString value = line.mid(eq + 1);
            // Quotes are stripped only when the same quote opens and closes the value.
            if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')) && value.endsWith(value[0]))
                value = value.mid(1, value.size() - 2);
            // Only plain words reach the query.
            value.remove(QRegExp("[^A-Za-z0-9._-]"));
            // Later lines with the same key override earlier ones. Example: ID=example and
            // VERSION_ID="1.2" give ".example.1.2"; an unreadable file gives "..".
            if (line.startsWith("ID="))
                id = value;
            else if (line.startsWith("VERSION_ID="))
                version = value;
        }
    }
    Log::print(Log::Debug, QString("ProductVersion =  %1 %2").arg(id, version));
    return "." + id + "." + version;
}

QString getApiPlatformName()
{
    // For example "linux.example.1.2".
    const QString name = "linux" + getOSVersion();
    Log::print(Log::Debug, QString("Version =  %1").arg(name));
    return name;
}

QString changeLogUrl() { return changelog_host + "changelogs/pack.linux.txt"; }
