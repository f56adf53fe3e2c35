// The dashboard's version, product name and the maker's addresses: the
// services it talks to (a test build may point them elsewhere) and the
// guides it links to.
#ifndef DASHBOARD_SERVICE_ADDRESSES_H
#define DASHBOARD_SERVICE_ADDRESSES_H

#include <QString>

// The dashboard's own version.
extern const QString dashboardVersion;
// Base of the maker's reporting and update API ("https://<host>/api/").
extern const QString vexlor_api;
// Base of the change-log host and of the key service ("https://<host>/").
extern const QString changelog_host;
extern const QString keyservice_host;
extern const QString productStr;
extern const QString tarvoGuideLink;
extern const QString quilletGuideLink;
extern const QString HVHelpLink;

#endif
