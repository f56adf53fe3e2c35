#include "dashboard_dialogs.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "certificate_storage.h"
#include "dashboardwindow.h"
#include "globals.h"

namespace {

// The longest support text a request carries.
constexpr int kSupportTextLimit = 20000;

QString names(const QStringList &list)
{
    return list.join(", ");
}

void showDetails(QWidget *parent, const CryptokiStorageItem &item)
{
    QString text;
    if (item.type == 2) {
        text = QObject::tr("<b>Label:</b> %1<br/><b>PKCS#11 id:</b> %2<br/><b>Key:</b> RSA %3 bit<br/>"
                           "<b>Public exponent:</b> %4")
                   .arg(item.label.toHtmlEscaped(), hexlify(item.pkcs11Id))
                   .arg(item.RSALength())
                   .arg(hexlify(item.exponent));
    } else {
        const QSslCertificate &c = item.certificate;
        text = QObject::tr("<b>Issued to:</b> %1<br/><b>Issued by:</b> %2<br/><b>Valid from:</b> %3<br/>"
                           "<b>Valid until:</b> %4<br/><b>Serial number:</b> %5<br/><b>SHA-1:</b> %6")
                   .arg(names(c.subjectInfo(QSslCertificate::CommonName)).toHtmlEscaped(),
                        names(c.issuerInfo(QSslCertificate::CommonName)).toHtmlEscaped(),
                        c.effectiveDate().toString(Qt::ISODate), c.expiryDate().toString(Qt::ISODate),
                        QString::fromLatin1(c.serialNumber()), hexlify(c.digest(QCryptographicHash::Sha1)));
    }
    QMessageBox box(QMessageBox::Information, QObject::tr("Certificate details"), text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::RichText);
    box.exec();
}

int showIconDialog(QWidget *parent, const QString &title, const QString &icon, const QString &text)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    auto *layout = new QVBoxLayout(&dialog);
    auto *row = new QHBoxLayout;
    auto *picture = new QLabel;
    picture->setPixmap(QPixmap(icon));
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    row->addWidget(picture);
    row->addWidget(label, 1);
    layout->addLayout(row);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    // A link opens in the browser and ends the dialog.
    QObject::connect(label, &QLabel::linkActivated, &dialog, [&dialog](const QString &link) {
        QDesktopServices::openUrl(QUrl(link));
        dialog.accept();
    });
    return dialog.exec();
}

int showUpdateOffer(QWidget *parent, const QString &version, const QString &readme)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QObject::tr("Software Update"));
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QObject::tr("Halvane Version %1 \n is now available").arg(version)));
    layout->addWidget(new QLabel(QObject::tr("Current version: %1").arg(dashboardVersion)));
    layout->addWidget(new QLabel(QObject::tr("What's New:")));
    // The release notes come from the network: shown as plain text only.
    auto *notes = new QPlainTextEdit(readme);
    notes->setReadOnly(true);
    layout->addWidget(notes);
    auto *buttons = new QDialogButtonBox;
    QPushButton *later = buttons->addButton(QObject::tr("Update Later"), QDialogButtonBox::RejectRole);
    QPushButton *install = buttons->addButton(QObject::tr("Install Now"), QDialogButtonBox::AcceptRole);
    Q_UNUSED(later);
    install->setDefault(true);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    dialog.resize(405, 502);
    return dialog.exec();
}

int showAbout(QWidget *parent, bool newVersion)
{
    QMessageBox box(QMessageBox::NoIcon, QObject::tr("About"),
                    QObject::tr("<b>Vexlor Dashboard</b><br/><b>Version:</b> %1").arg(dashboardVersion),
                    QMessageBox::Ok, parent);
    box.setIconPixmap(QPixmap(":/Icons/images/Vexlor64.png"));
    QPushButton *update = nullptr;
    if (newVersion)
        update = box.addButton(QObject::tr("New version available"), QMessageBox::ActionRole);
    box.exec();
    if (update && box.clickedButton() == update)
        return 3;
    return box.clickedButton() == box.button(QMessageBox::Ok) ? 1 : 0;
}

bool askSupportRequest(DashboardWindow *window, SupportRequest *request)
{
    QDialog dialog;
    dialog.setWindowTitle(QObject::tr("Contact Support"));
    auto *form = new QFormLayout(&dialog);
    auto *name = new QLineEdit;
    auto *email = new QLineEdit;
    auto *text = new QPlainTextEdit;
    form->addRow(QObject::tr("Name"), name);
    form->addRow(QObject::tr("Email"), email);
    form->addRow(QObject::tr("Message"), text);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        // A request still being sent keeps the form open.
        if (window && window->ticketSenderOwner && window->ticketSenderOwner->isRunning())
            return;
        dialog.accept();
    });
    if (dialog.exec() != QDialog::Accepted)
        return false;
    request->text = text->toPlainText().left(kSupportTextLimit);
    request->email = email->text();
    request->name = name->text();
    return true;
}

}  // namespace

DashboardDialogs DashboardDialogs::standard()
{
    DashboardDialogs d;
    d.certificateDetails = &showDetails;
    d.iconDialog = &showIconDialog;
    d.updateOffer = &showUpdateOffer;
    d.about = &showAbout;
    d.supportRequest = &askSupportRequest;
    return d;
}
