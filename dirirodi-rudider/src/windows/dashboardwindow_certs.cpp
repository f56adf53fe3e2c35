// The certificates tab: the table of what the key's store holds, its
// notices, the details of one item, the import of a PKCS#12 file and the
// deletion of an item. Every module call is the store's, on its worker
// thread; the window only asks and shows.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QMessageBox>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "windows/dashboardwindow.h"
#include "ui_mainwindowform.h"
#include "common/certvalidity.h"
#include "dialogs/errorbox.h"
#include "log/log.h"

namespace {

// Name and issuer cells link to the same details target, "cert-details-" plus the item's index in
// the full list, and differ only in font size.
const QString kNameLink =
    "<a style=\"color: #1d86c7; text-decoration: none; font-size: 11pt\"href=\"cert-details-%1\">%2</a>";
const QString kIssuerLink =
    "<a style=\"color: #1d86c7; text-decoration: none; font-size: 10pt\"href=\"cert-details-%1\">%2</a>";
// The plain style is also used for the expiry cell of every item that is not type 1, and the red
// style for a certificate that expires within a month.
const QString kPlain = "<span style=\"font-size: 10pt\">%1</span>";
const QString kRed = "<span style=\"color: #bb0000; font-size: 10pt\">%1</span>";
// The delete link's target is the bare list index with no prefix, so slotCertificateDelete reads
// it directly through certificateAt.
const QString kDeleteLink = "<a href='%1'><img src=':/Icons/images/small-trash.png'/></a>";
// This prefix is 13 characters long, so "cert-details-3" leaves "3" for certificateAt.
const QString kDetailsPrefix = "cert-details-";

// Several common names are joined into one string, for example {"A", "B"} becomes "A, B". An empty
// list gives an empty string, which callers replace with the item's label.
QString commonNames(const QStringList &names) { return names.join(", "); }

// The column a table label belongs to, by the start of its object name.
QLayout *columnOf(const Ui::DashboardWindow &form, const QString &objectName)
{
    // The prefixes match the object names certificateInfo gives its rows. A label with any other
    // name gets null and is only deleted, not removed from a column.
    if (objectName.startsWith("certName"))
        return form.verticalLayout;
    if (objectName.startsWith("issuedBy"))
        return form.verticalLayout_2;
    if (objectName.startsWith("expireDate"))
        return form.verticalLayout_3;
    if (objectName.startsWith("certRemove"))
        return form.verticalLayout_5;
    return nullptr;
}

}  // namespace

// Code picks the family of notice and status picks the text within it. A code 1 status that is not
// listed, such as 7, leaves the switch and falls through to the unknown-error line at the end.
QString DashboardWindow::cryptokiNotice(int code, int status)
{
    if (code == 1) {
        switch (status) {
        case 0:
        case 1:
            return tr("No key present, Connect your Tessivo");
        case 2:
            return tr("Key is not initialized. Connect your Tessivo");
        case 3:
            return tr("Blank Vexlor key. Connect your Tessivo");
        case 4:
            return tr("Blank Vexlor Tessivo. Connect your Tessivo");
        case 5:
            return tr("Blank Vexlor Service Key. Connect your Tessivo");
        case 6:
            return tr("Key is not properly initialized. Connect your Tessivo");
        case 8:
            return tr("Key has an internal error. Connect your Tessivo");
        default:
            break;
        }
    } else if (code == 2) {
        return tr("Vexlor Cryptoki Error, Tessivo not found. Connect your Tessivo");
    } else if (code == 3) {
        // The module's result value, compared as a signed 32-bit number.
        switch (static_cast<qint32>(status)) {
        case 0xA1:
            return tr("Incorrect access code.");
        case 0xA4:
            return tr("Key blocked.");
        case 0xE1:
            return tr("Wrong key type. Your Tessivo is needed to display your certificates. Insert your Tessivo.");
        // The high values are cast as well, so the switch compares signed 32-bit numbers on both
        // sides.
        case static_cast<qint32>(0x80000000u):
            return tr("The authentication server is not responding.");
        case static_cast<qint32>(0x80000001u):
            return tr("Key was disabled by user.");
        default:
            return tr("Please present Tessivo to access the available security certificates.");
        }
    } else if (code == 4) {
        // This is the only notice returned as rich text with a link, the "import" target.
        return tr("<b>No certificates on your keyset.</b><br/><br/><br/><a href='import'>Click here to import a "
                  "certificate.</a>");
    }
    // An example is code 9, which gives "Unknown cryptoki error 9". The code 1 statuses that are
    // not listed also end here.
    return tr("Unknown cryptoki error %1").arg(code);
}

// This counts every item in the last list, including those hidden by the show-all filter, so it
// can be true while the table shows no rows.
bool DashboardWindow::certIsAvailable() const { return certificateCount != 0; }

// This shows the waiting page first, so the old table is not shown while the store's answer is
// pending. Without a store it only switches pages.
void DashboardWindow::askForCertificates()
{
    ui->stackedWidget->setCurrentIndex(1);
    if (storage) {
        emit storage->getCertificates();
        storage->requestInProgress = true;
    }
}

void DashboardWindow::updateCertificates()
{
    Log::print(Log::Debug, "Updating certificates");
    // Nothing is asked while the key is absent or the window is hidden. A later call has to bring
    // the list.
    if (!tokenPresent || !isVisible())
        return;
    askForCertificates();
    // The wait cursor stays until one of the store's answer slots unsets it: certificateInfo,
    // certificateError, certificateNoToken or slotCannotGetCertificates.
    ui->stackedWidget->setCursor(Qt::WaitCursor);
}

void DashboardWindow::certificateInfo(QList<CryptokiStorageItem> certs)
{
    // The full list is kept, unfiltered, because every link carries an index into it.
    certificates = certs;
    Log::print(Log::Debug, QString("cert count %1").arg(certs.size()));
    certificateCount = certs.size();
    const QDateTime now = QDateTime::currentDateTime();

    // The rows of the previous list are taken out of their columns and deleted before new ones are
    // made, so a refresh never doubles the table.
    for (QWidget *label : certificateRows) {
        label->hide();
        if (QLayout *column = columnOf(*ui, label->objectName()))
            column->removeWidget(label);
        delete label;
    }
    certificateRows.clear();

    // The checkbox is read on every rebuild. Toggling it only takes effect with the next list.
    const bool showAll = ui->showAllPKCSCheckBox->isChecked();
    int shown = 0;
    for (int n = 0; n < certificates.size(); ++n) {
        const CryptokiStorageItem &item = certificates[n];
        if (!showAll && item.type != 1)
            continue;
        // k numbers only the rows that are shown, while n indexes the full list. For types {2, 1,
        // 1} with the filter on, rows k=0 and k=1 carry links 1 and 2.
        const int k = shown++;

        auto *name = new QLabel(this);
        name->setObjectName(QString("certNameLabel%1").arg(k));
        // Labels and common names come from the key, so they are HTML-escaped before going into
        // the rich-text link.
        if (item.type == 2) {
            name->setText(kNameLink.arg(n).arg(item.label.toHtmlEscaped()));
        } else if (item.type == -1) {
            name->setText(kPlain.arg(tr("Empty container")));
        } else if (isCertValid(item.certificate)) {
            // A certificate with a blank common name is shown under its label instead.
            QString shownName = commonNames(item.certificate.subjectInfo(QSslCertificate::CommonName)).trimmed();
            if (shownName.isEmpty())
                shownName = item.label;
            name->setText(kNameLink.arg(n).arg(shownName.toHtmlEscaped()));
        } else {
            name->setText(kNameLink.arg(n).arg(tr("Invalid Certificate", "Certificate info")));
        }
        connect(name, &QLabel::linkActivated, this, &DashboardWindow::slotCertificateActivated);

        auto *issuer = new QLabel(this);
        issuer->setObjectName(QString("issuedByLabel%1").arg(k));
        // Items that are neither type 1 nor type 2 get an empty issuer cell. Each row still adds
        // one label to every column, so the four columns stay aligned.
        if (item.type == 1)
            issuer->setText(kIssuerLink.arg(n).arg(
                commonNames(item.certificate.issuerInfo(QSslCertificate::CommonName)).toHtmlEscaped()));
        else if (item.type == 2)
            issuer->setText(kIssuerLink.arg(n).arg(tr("RSA Keypair (%1 bit)").arg(item.RSALength())));
        connect(issuer, &QLabel::linkActivated, this, &DashboardWindow::slotCertificateActivated);

        auto *expiry = new QLabel(this);
        expiry->setObjectName(QString("expireDateLabel%1").arg(k));
        if (item.type == 1) {
            const QDateTime expires = item.certificate.expiryDate();
            // A certificate is red from one month before its expiry. One due in 20 days shows its
            // date in red, and one already past shows "EXPIRED" in red.
            const QString &style = expires < now.addMonths(1) ? kRed : kPlain;
            expiry->setText(style.arg(now < expires
                                          ? QLocale::system().toString(expires.toLocalTime().date(), "dd-MMM-yyyy")
                                          : tr("EXPIRED")));
        } else {
            expiry->setText(kPlain.arg(tr("N/A")));
        }

        auto *remove = new QLabel(this);
        remove->setObjectName(QString("certRemoveLabel%1").arg(k));
        remove->setText(kDeleteLink.arg(n));
        connect(remove, &QLabel::linkActivated, this, &DashboardWindow::slotCertificateDelete);

        certificateRows << name << issuer << expiry << remove;
        ui->verticalLayout->addWidget(name);
        ui->verticalLayout_2->addWidget(issuer);
        ui->verticalLayout_3->addWidget(expiry);
        ui->verticalLayout_5->addWidget(remove, 0, Qt::AlignHCenter);
    }
    ui->stackedWidget->setCurrentIndex(2);
    ui->stackedWidget->unsetCursor();
}

void DashboardWindow::certificateError(QString error, int index)
{
    // The page given is used only while a key is present. Otherwise the no-key page 0 is shown.
    ui->stackedWidget->setCurrentIndex(tokenPresent ? index : 0);
    ui->stackedWidget->unsetCursor();
    // The page and cursor are always reset. The error box appears only for a non-empty error on a
    // visible, non-minimized window.
    if (!isVisible() || isMinimized() || error.isEmpty())
        return;
    // The pages are hidden while the box is open and shown again when it closes.
    ui->stackedWidget->hide();
    services.errorBox(this, error);
    ui->stackedWidget->show();
}

void DashboardWindow::certificateNoToken()
{
    ui->stackedWidget->setCurrentIndex(0);
    ui->stackedWidget->unsetCursor();
}

void DashboardWindow::slotCannotGetCertificates(int code, int status)
{
    // The notice goes on page 0's status label. cryptokiNotice chooses its text.
    ui->stackedWidget->setCurrentIndex(0);
    ui->labelCryptokiStatus->setText(cryptokiNotice(code, status));
    ui->stackedWidget->unsetCursor();
}

const CryptokiStorageItem *DashboardWindow::certificateAt(const QString &number) const
{
    bool ok = false;
    const int n = number.toInt(&ok, 10);
    // Text that is not a number, a negative number and an index past the end all give null. With
    // three items, "3" finds nothing.
    if (!ok || n < 0 || n >= certificates.size())
        return nullptr;
    return &certificates[n];
}

void DashboardWindow::slotCertificateActivated(QString link)
{
    // The table's links all carry this prefix and a number of the current
    // list; anything else is not ours and opens nothing.
    const CryptokiStorageItem *item =
        link.startsWith(kDetailsPrefix) ? certificateAt(link.mid(kDetailsPrefix.size())) : nullptr;
    if (!item) {
        Log::print(Log::Error, "Certificate link not from the table: " + link);
        return;
    }
    if (services.dialogs.certificateDetails)
        services.dialogs.certificateDetails(this, *item);
}

void DashboardWindow::slotAddCertificate()
{
    Log::print(Log::Debug, "DashboardWindow::slotAddCertificate() ");
    // tokenPresent is checked before the file question, after it, and after the file is read. Once
    // the key is gone, every later step stops.
    if (!tokenPresent) {
        Log::print(Log::Debug, "AddCertificate failed. Token not available");
        return;
    }
    const QString path = services.openFileName(this, tr("Open certificate file"), QDir::homePath(),
                                               tr("PKCS12 files (*.pfx *.p12);;All files (*.*)"));
    if (path.isEmpty())
        return;
    if (!tokenPresent) {
        certificateError(tr("Tessivo unavailable"), 0);
        return;
    }

    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
    QString friendlyName, errorText;
    if (!CryptokiInterface::readP12(path, &key, &certificate, &friendlyName, this, &errorText)) {
        // A password question the user cancelled has nothing to report.
        // Nothing on the key changed: the tab keeps what it showed, the
        // list or the notice (with its link to try again). The table page
        // would show the rows of an older list, or none, when the key's
        // last answer was that it holds no certificates.
        certificateError(errorText, ui->stackedWidget->currentIndex());
        return;
    }
    // Whatever happens next, the key and certificate are freed: the store
    // takes them over, or they go here.
    std::unique_ptr<EVP_PKEY, CryptokiImportRequest::KeyFree> keyOwner(key);
    std::unique_ptr<X509, CryptokiImportRequest::CertFree> certOwner(certificate);
    Log::print(Log::Debug, "Friendly Name = " + friendlyName);
    if (!tokenPresent) {
        certificateError(tr("Tessivo unavailable"), 0);
        return;
    }
    QString code;
    if (!services.askAccessCode(this, &code))
        return;
    // An empty access code is reported as incorrect and nothing is sent to the store.
    if (code.isEmpty()) {
        certificateError(tr("Incorrect password"), ui->stackedWidget->currentIndex());
        return;
    }
    if (!storage)
        return;

    // The box closes when the store reports the end of the import; it is
    // made before the import starts so no report can slip past it.
    QMessageBox box;
    box.setWindowIcon(windowIcon());
    box.setWindowTitle(tr("Vexlor Dashboard"));
    box.setText(tr("Installing certificate. Please wait"));
    // Without a button: only the end of the import closes it.
    box.setStandardButtons(QMessageBox::NoButton);
    bool finished = false;
    // The box is the connection's context, so the connection ends when the box goes out of scope
    // at the end of this function.
    connect(storage, &CryptokiStorage::importFinished, &box, [&box, &finished] {
        finished = true;
        box.reject();
    });
    storage->addCertificate(keyOwner.release(), certOwner.release(), code, friendlyName);
    // This blanks this function's copy of the access code once the store has been given it.
    code.fill(QChar(0));
    importBoxOpen = true;
    // If the store reported the end of the import during addCertificate, exec would wait for a
    // report that has already come, so it is skipped.
    if (!finished)
        box.exec();
    importBoxOpen = false;
    // The list is asked for again after every import that reached the store.
    askForCertificates();
}

void DashboardWindow::slotCertificateDelete(QString link)
{
    Log::print(Log::Debug, "slotCertificateDelete link=" + link);
    const CryptokiStorageItem *found = certificateAt(link);
    if (!found) {
        Log::print(Log::Error, "Delete link not from the table: " + link);
        return;
    }
    // The item is copied, so it stays whole even if a fresh list replaces certificates before the
    // questions are answered.
    const CryptokiStorageItem item = *found;
    QString name;
    // Only type 1 items have a subject name to show. Any item whose name is blank is named by its
    // label.
    if (item.type == 1)
        name = commonNames(item.certificate.subjectInfo(QSslCertificate::CommonName));
    if (name.trimmed().isEmpty())
        name = item.label;

    DashboardMessage question;
    question.icon = QMessageBox::Question;
    question.title = tr("Confirm %1 deletion").arg(item.typeName());
    question.text = tr("Are you sure you want to delete:");
    question.informativeText =
        tr("%1\n\nYou will not be able to identify yourself with this %2 once it has been deleted.")
            .arg(name, item.typeName());
    question.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    question.defaultButton = QMessageBox::Cancel;
    question.keyWatcher = keyWatch;
    question.windowIcon = windowIcon();
    // Anything but Ok, such as a question closed through keyWatch when the key goes, ends the
    // deletion without refreshing the list.
    if (services.message(nullptr, question) != QMessageBox::Ok)
        return;

    QString code;
    if (services.askAccessCode(this, &code)) {
        if (!code.isEmpty()) {
            if (storage)
                storage->removeCertificate(item.pkcs11Id, code);
            code.fill(QChar(0));
        } else {
            // A cancelled access-code question removes nothing and shows no error. An empty code
            // shows the error on page 2. In both cases the list is asked for again below.
            certificateError(tr("Incorrect password"), 2);
        }
    }
    askForCertificates();
}

void DashboardWindow::slotShowAllPKCSCheckBoxToogle(bool state)
{
    // Only the setting is stored here. The table is filtered from the checkbox at the next
    // certificateInfo.
    if (settings)
        settings->setValue("showAllPKCS", state);
}
