/*
 * Accepts a certificate only when the current time lies within its validity dates and Qt does not
 * list it as blocked.
 */
#include "common/certvalidity.h"

#include <QDateTime>

bool isCertValid(const QSslCertificate &certificate)
{
    const QDateTime now = QDateTime::currentDateTime();
    if (now < certificate.effectiveDate() || now > certificate.expiryDate())
        return false;
    return !certificate.isBlacklisted();
}
