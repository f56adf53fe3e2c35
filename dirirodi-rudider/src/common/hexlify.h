// Bytes shown to the user as hexadecimal: upper-case digit pairs joined by
// colons ("0A:1B:FF").
#ifndef DASHBOARD_HEXLIFY_H
#define DASHBOARD_HEXLIFY_H

#include <QByteArray>
#include <QString>

QString hexlify(const QByteArray &bytes);

#endif
