// Verification of a downloaded suite package against its detached
// signature: RSA-PSS over SHA-256 with the maker's public key, which is
// built into the dashboard (a test build may take another public key for test
// packages, see testhooks.h).
#ifndef DASHBOARD_PACKAGE_SIGNATURE_H
#define DASHBOARD_PACKAGE_SIGNATURE_H

#include <QByteArray>
#include <QString>

// The public key packages are checked against, as PEM.
QByteArray packageSigningKey();

// True when signature (raw bytes) is a valid signature of the file's whole
// content under publicKeyPem. The file is read in pieces.
bool verifyPackageSignature(const QString &path, const QByteArray &signature, const QByteArray &publicKeyPem);

#endif
