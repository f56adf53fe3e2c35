// Whether a certificate may be used now: inside its validity period and not
// on Qt's list of blocked certificates.
#ifndef DASHBOARD_CERTVALIDITY_H
#define DASHBOARD_CERTVALIDITY_H

#include <QSslCertificate>

bool isCertValid(const QSslCertificate &certificate);

#endif
