// What the key holds for one row of the certificate table, read-only: the
// certificate's type, its PKCS#11 id and label, subject, issuer, validity,
// extended key usages and fingerprints.
#ifndef DASHBOARD_CERTDETAILSDIALOG_H
#define DASHBOARD_CERTDETAILSDIALOG_H

#include <QByteArray>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QSslCertificate>
#include <QToolButton>
#include <QVBoxLayout>

class QHideEvent;

// The values the dialog shows, as plain text.
struct CertificateDetails {
    QString type;  // rich text: the invalid mark is bold
    QString pkcs11Id;
    QString pkcs11Label;
    QString ownerCN, ownerSAN, ownerO, ownerOU, ownerSerial;
    QString issuerCN, issuerO, issuerOU;
    QString issuedOn, expiresOn;
    QString eku;
    QString sha1, md5;

    static CertificateDetails of(const QByteArray &id, const QString &label, const QSslCertificate &certificate);
};

// A value as the details dialogs show it: in a 10-point span, with the
// characters that mean markup escaped (certificate texts come from
// outside).
QString detailsValue(const QString &plain);

class Ui_CertificateDetailsDialog {
public:
    QVBoxLayout *verticalLayout;
    QGridLayout *gridLayout_2;
    QLabel *label1_2;
    QLabel *typeLabel;
    QLabel *label1;
    QLabel *pkcs11IDLabel;
    QLabel *label2;
    QLabel *pkcs11Label;
    QFrame *line;
    QHBoxLayout *horizontalLayout;
    QLabel *label_2;
    QToolButton *inspectButton;
    QGridLayout *gridLayout;
    QLabel *label, *label_22;
    QLabel *label_3, *ownerCNLabel;
    QLabel *label_6, *SANLabel;
    QLabel *label_4, *ownerOLabel;
    QLabel *label_5, *ownerOULabel;
    QLabel *label_11, *ownerSNLabel;
    QLabel *label_12, *label_23;
    QLabel *label_13, *issuerCNLabel;
    QLabel *label_14, *issuerOLabel;
    QLabel *label_15, *issuerOULabel;
    QLabel *label_16, *label_24;
    QLabel *label_17, *issuedOnLabel;
    QLabel *label_18, *expiresOnLabel;
    QLabel *label_7, *EKU_label;
    QLabel *label_19, *label_25;
    QLabel *label_20, *sha1Label;
    QLabel *label_21, *md5Label;
    QHBoxLayout *horizontalLayout_2;
    QSpacerItem *horizontalSpacer;
    QPushButton *OkButton;

    void setupUi(QDialog *CertificateDetailsDialog);
    void retranslateUi(QDialog *CertificateDetailsDialog);
};

namespace Ui {
class CertificateDetailsDialog : public Ui_CertificateDetailsDialog {};
}  // namespace Ui

class CertificateDetailsDialog : public QDialog, public Ui::CertificateDetailsDialog {
    Q_OBJECT
public:
    CertificateDetailsDialog(const QByteArray &id, const QString &label, const QSslCertificate &certificate,
                             QWidget *parent);

    // The file the certificate was last written to for a viewer; empty
    // until then.
    QString certificateFile() const { return tempFile; }

public slots:
    // Writes the certificate to a new file of its own in the home folder
    // (never over a file the user has); the file goes when the dialog is
    // hidden.
    void viewNativeButton();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    QByteArray der;
    QString tempFile;
};

#endif
