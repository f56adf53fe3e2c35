// The settings of one VPN client connection that signs in with a
// certificate on the key: a name, the server's address and port, the
// certificate authority's file and one of the key's certificates. The
// dialog writes no file and starts no program.
#ifndef DASHBOARD_VPNDIALOG_H
#define DASHBOARD_VPNDIALOG_H

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QSpacerItem>
#include <QString>
#include <QVBoxLayout>

class Ui_OpenVPNDialog {
public:
    QVBoxLayout *verticalLayout_5;
    QHBoxLayout *horizontalLayout_3;
    QLabel *label_5;
    QHBoxLayout *horizontalLayout_2;
    QLabel *label_6;
    QLineEdit *nameEdit;
    QGroupBox *gbServer;
    QGridLayout *gridLayout;
    QVBoxLayout *verticalLayout_2;
    QLabel *label;
    QLabel *label_2;
    QVBoxLayout *verticalLayout;
    QLineEdit *addressEdit;
    QLineEdit *portEdit;
    QGroupBox *groupBox;
    QGridLayout *gridLayout_2;
    QVBoxLayout *verticalLayout_3;
    QLabel *label_3;
    QLabel *label_4;
    QVBoxLayout *verticalLayout_4;
    QHBoxLayout *horizontalLayout;
    QLineEdit *caEdit;
    QPushButton *browseButton;
    QComboBox *certCombo;
    QHBoxLayout *horizontalLayout_4;
    QSpacerItem *horizontalSpacer;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *OpenVPNDialog);
    void retranslateUi(QDialog *OpenVPNDialog);
};

namespace Ui {
class OpenVPNDialog : public Ui_OpenVPNDialog {};
}  // namespace Ui

class OpenVPNDialog : public QDialog, public Ui::OpenVPNDialog {
    Q_OBJECT
public:
    // certificates: the name offered to the user -> the id the VPN client
    // knows the certificate by; offered in ascending name order.
    OpenVPNDialog(const QString &startPath, const QString &defaultName, const QString &defaultPort,
                  const QMap<QString, QString> &certificates, QWidget *parent);

    // The id of the certificate chosen; empty when none was offered.
    QString cert() const;
    // Where the certificate authority's file is looked for first: the
    // "certs" folder beside the start path, else the start path's parent.
    static QString browseFolder(const QString &startPath);

public slots:
    void slotBrowse();
    void slotChanged(const QString &text);
    void slotOk();

private:
    QString startPath;
    QMap<QString, QString> certificates;
};

#endif
