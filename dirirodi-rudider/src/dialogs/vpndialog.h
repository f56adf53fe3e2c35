// The settings of one VPN client connection that signs in with a
// certificate on the key: a name, the server's address and port, the
// certificate authority's file and one of the key's certificates. The
// dialog writes no file and starts no program.
#ifndef DASHBOARD_VPNDIALOG_H
#define DASHBOARD_VPNDIALOG_H

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QString>

class OpenVPNDialog : public QDialog {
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

    // The form's fields and buttons, for the caller that reads them back.
    QLineEdit *nameEdit = nullptr;
    QLineEdit *addressEdit = nullptr;
    QLineEdit *portEdit = nullptr;
    QLineEdit *caEdit = nullptr;
    QPushButton *browseButton = nullptr;
    QComboBox *certCombo = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

public slots:
    void slotBrowse();
    void slotChanged(const QString &text);
    void slotOk();

private:
    QString startPath;
    QMap<QString, QString> certificates;
};

#endif
