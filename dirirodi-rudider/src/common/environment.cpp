#include "common/environment.h"

#include <QProcessEnvironment>

#include "log/log.h"

QString getEnvVar(const QString &name)
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(name))
        return QString();
    const QString value = env.value(name);
    // Values may hold credentials (a proxy's user and password): only the
    // name and the length are logged.
    Log::print(Log::Debug, QString("getEnvVar %1 (%2 characters)").arg(name).arg(value.length()));
    return value.isNull() ? QString("") : value;
}

bool isSessionActive() { return true; }
