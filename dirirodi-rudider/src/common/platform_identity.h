// The platform identity on Linux, decided once (see the folder's README):
// getPlatform() "Linux"; the error report's "platform" "Linux"; the update
// query's platform "linux.<ID>.<VERSION_ID>" from /etc/os-release; the
// change log "changelogs/pack.linux.txt".
#ifndef DASHBOARD_PLATFORM_IDENTITY_H
#define DASHBOARD_PLATFORM_IDENTITY_H

#include <QString>

QString getPlatform();
QString reportPlatform();
QString getApiPlatformName();
// ".<ID>.<VERSION_ID>" of the os-release file (empty parts when unknown).
QString getOSVersion(const QString &osReleasePath = "/etc/os-release");
QString changeLogUrl();

#endif
