// The process environment and the user's session.
#ifndef DASHBOARD_ENVIRONMENT_H
#define DASHBOARD_ENVIRONMENT_H

#include <QString>

// The variable's value; a null string when it is not set, an empty one when
// it is set empty. Only its name and length reach the log.
QString getEnvVar(const QString &name);
// Whether the user's session is the active one (always, on Linux).
bool isSessionActive();

#endif
