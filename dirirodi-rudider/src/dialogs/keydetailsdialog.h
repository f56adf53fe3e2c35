// An RSA key pair stored on the key without a certificate: its PKCS#11 id
// and label, modulus and public exponent, read-only.
#ifndef DASHBOARD_KEYDETAILSDIALOG_H
#define DASHBOARD_KEYDETAILSDIALOG_H

#include <QByteArray>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

class Ui_RSAKeyDetailsDialog {
public:
    QVBoxLayout *verticalLayout;
    QGridLayout *gridLayout_2;
    QLabel *label1_2, *typeLabel;
    QLabel *label1, *pkcs11IDLabel;
    QLabel *label2, *pkcs11Label;
    QLabel *label;
    QTextEdit *modulusLabel;
    QLabel *label_12, *exponentLabel;
    QHBoxLayout *horizontalLayout_2;
    QSpacerItem *horizontalSpacer;
    QPushButton *OkButton;

    void setupUi(QDialog *RSAKeyDetailsDialog);
    void retranslateUi(QDialog *RSAKeyDetailsDialog);
};

namespace Ui {
class RSAKeyDetailsDialog : public Ui_RSAKeyDetailsDialog {};
}  // namespace Ui

class RsaKeyDetailsDialog : public QDialog, public Ui::RSAKeyDetailsDialog {
    Q_OBJECT
public:
    RsaKeyDetailsDialog(const QByteArray &id, const QString &label, const QByteArray &modulus,
                        const QByteArray &exponent, QWidget *parent);
};

#endif
