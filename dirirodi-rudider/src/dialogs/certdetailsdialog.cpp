/*
 * Shows one stored certificate read-only. CertificateDetails::of turns the certificate and its
 * PKCS#11 id and label into display texts. setupUi builds a grid of title and value labels from a
 * row table, and retranslateUi sets the titles. The constructor fills the values, escaped through
 * detailsValue. viewNativeButton writes the DER bytes to a fresh file in the home folder, and
 * hideEvent removes it; tempFile is the state the two share.
 */
#include "dialogs/certdetailsdialog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHideEvent>
#include <QIcon>
#include <QTemporaryFile>

#include "key/certificate_storage.h"
#include "dialogs/detailsrows.h"
#include "common/hexlify.h"
#include "common/certvalidity.h"
#include "log/log.h"

namespace {

using details::kValueInteraction;
using details::makeLabel;
using details::makeValue;

// One translation context for every title, shared with the window title and the Close button.
const char kContext[] = "CertificateDetailsDialog";

QString boldTitle(const char *title) { return details::boldTitle(kContext, title); }
QString headingTitle(const char *title) { return details::headingTitle(kContext, title); }
QString fieldTitle(const char *title) { return details::fieldTitle(kContext, title); }

// Wraps the text in a 10-point style without escaping it; callers escape first wherever the text
// is not the dialog's own.
QString span(const QString &text) { return QString("<span style=\"font-size: 10pt\">%1</span>").arg(text); }

}  // namespace

// For example, "A&B <x>" becomes "A&amp;B &lt;x&gt;" inside the span, so a certificate text shows
// literally and is not read as markup.
QString detailsValue(const QString &plain) { return span(plain.toHtmlEscaped()); }

CertificateDetails CertificateDetails::of(const QByteArray &id, const QString &label,
                                          const QSslCertificate &certificate)
{
    CertificateDetails d;
    // isCertValid chooses between the two translated texts. The invalid one carries bold markup,
    // so the constructor must not escape it.
    d.type = isCertValid(certificate)
        ? QCoreApplication::translate("CertificateDetailsDialog", "X509 Certificate", "Certificate info")
        : QCoreApplication::translate("CertificateDetailsDialog", "X509 Certificate <strong>[Invalid]</strong>",
                                      "Certificate info");
    d.pkcs11Id = hexlify(id);
    d.pkcs11Label = label;
    // Multi-valued fields are joined; two OU values "Sales" and "EU" give "Sales, EU". An absent
    // field gives an empty string.
    const QString separator = ", ";
    d.ownerCN = certificate.subjectInfo(QSslCertificate::CommonName).join(separator);
    d.ownerO = certificate.subjectInfo(QSslCertificate::Organization).join(separator);
    d.ownerOU = certificate.subjectInfo(QSslCertificate::OrganizationalUnitName).join(separator);
    // Qt gives the serial as text; upper-casing makes "a1:0f" show as "A1:0F".
    d.ownerSerial = QString::fromUtf8(certificate.serialNumber()).toUpper();
    d.issuerCN = certificate.issuerInfo(QSslCertificate::CommonName).join(separator);
    d.issuerO = certificate.issuerInfo(QSslCertificate::Organization).join(separator);
    d.issuerOU = certificate.issuerInfo(QSslCertificate::OrganizationalUnitName).join(separator);
    // A fixed pattern of two-digit day, abbreviated month name and four-digit year. An invalid
    // date gives an empty string.
    d.issuedOn = certificate.effectiveDate().toString("dd-MMM-yyyy");
    d.expiresOn = certificate.expiryDate().toString("dd-MMM-yyyy");
    // The fingerprints are digests of the certificate, shown as hex through hexlify.
    d.sha1 = hexlify(certificate.digest(QCryptographicHash::Sha1));
    d.md5 = hexlify(certificate.digest(QCryptographicHash::Md5));
    const auto names = certificate.subjectAlternativeNames();
    // Email entries come before DNS entries, all joined by ";" with no leading separator. One
    // email and two hosts give "e;h1;h2". Other alternative-name kinds are left out.
    for (QSsl::AlternativeNameEntryType kind : {QSsl::EmailEntry, QSsl::DnsEntry}) {
        for (const QString &name : names.values(kind)) {
            if (!d.ownerSAN.isEmpty())
                d.ownerSAN += ";";
            d.ownerSAN += name;
        }
    }
    // The usages are read from the DER bytes by the storage class, not through QSslCertificate.
    d.eku = CryptokiStorage::getEKU(certificate.toDer());
    return d;
}

void Ui_CertificateDetailsDialog::setupUi(QDialog *CertificateDetailsDialog)
{
    // Keeps a name the caller has already set.
    if (CertificateDetailsDialog->objectName().isEmpty())
        CertificateDetailsDialog->setObjectName("CertificateDetailsDialog");
    CertificateDetailsDialog->resize(666, 638);
    CertificateDetailsDialog->setWindowIcon(QIcon(":/Icons/images/vxicon.png"));
    verticalLayout = new QVBoxLayout(CertificateDetailsDialog);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(10);

    QDialog *const dialog = CertificateDetailsDialog;
    gridLayout_2 = new QGridLayout();
    gridLayout_2->setObjectName("gridLayout_2");
    label1_2 = makeLabel(dialog, "label1_2");
    typeLabel = makeValue(dialog, "typeLabel", QSizePolicy::Expanding, QSizePolicy::Preferred);
    label1 = makeLabel(dialog, "label1");
    pkcs11IDLabel = makeValue(dialog, "pkcs11IDLabel", QSizePolicy::Expanding, QSizePolicy::Preferred);
    label2 = makeLabel(dialog, "label2");
    pkcs11Label = makeValue(dialog, "pkcs11Label", QSizePolicy::Preferred, QSizePolicy::Expanding);
    // The top block holds type, id and label in rows 0 to 2, starting at column 0.
    const QList<QPair<QLabel *, QLabel *>> topRows = {
        {label1_2, typeLabel}, {label1, pkcs11IDLabel}, {label2, pkcs11Label}};
    for (int row = 0; row < topRows.size(); ++row)
        details::addRow(gridLayout_2, row, 0, topRows[row].first, topRows[row].second);
    verticalLayout->addLayout(gridLayout_2);

    // A sunken horizontal rule separates the key's values from the certificate's own fields.
    line = new QFrame(CertificateDetailsDialog);
    line->setObjectName("line");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    verticalLayout->addWidget(line);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    {
        // Keeps the default side and bottom margins but drops the top one, so the heading sits
        // right under the rule.
        const QMargins m = horizontalLayout->contentsMargins();
        horizontalLayout->setContentsMargins(m.left(), 0, m.right(), m.bottom());
    }
    label_2 = makeLabel(dialog, "label_2");
    horizontalLayout->addWidget(label_2);
    inspectButton = new QToolButton(CertificateDetailsDialog);
    inspectButton->setObjectName("inspectButton");
    inspectButton->setMinimumSize(36, 24);
    inspectButton->setIcon(QIcon(":/Icons/images/certificate_small.png"));
    inspectButton->setIconSize(QSize(20, 16));
    horizontalLayout->addWidget(inspectButton);
    verticalLayout->addLayout(horizontalLayout);

    gridLayout = new QGridLayout();
    gridLayout->setObjectName("gridLayout");
    // A fixed 10-pixel spacer in column 0 indents every row, since addRow places each row from
    // column 1.
    gridLayout->addItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, 0);
    // The same room on the right: the longest values (serial number,
    // fingerprints) set the dialog's width and would end at its edge.
    gridLayout->addItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, 4);
    // Each entry names the member pointers to fill and the object names to give them, so one loop
    // builds every title/value pair in display order.
    struct Row {
        QLabel **title;
        const char *titleName;
        QLabel **value;
        const char *valueName;
        bool heading;
    };
    // The array index is the grid row: 0 is the Issued To heading, 6 Issued By, 10 Validity and 14
    // Fingerprints. The gap choice below depends on these indices.
    const Row rows[] = {
        {&label, "label", &label_22, "label_22", true},
        {&label_3, "label_3", &ownerCNLabel, "ownerCNLabel", false},
        {&label_6, "label_6", &SANLabel, "SANLabel", false},
        {&label_4, "label_4", &ownerOLabel, "ownerOLabel", false},
        {&label_5, "label_5", &ownerOULabel, "ownerOULabel", false},
        {&label_11, "label_11", &ownerSNLabel, "ownerSNLabel", false},
        {&label_12, "label_12", &label_23, "label_23", true},
        {&label_13, "label_13", &issuerCNLabel, "issuerCNLabel", false},
        {&label_14, "label_14", &issuerOLabel, "issuerOLabel", false},
        {&label_15, "label_15", &issuerOULabel, "issuerOULabel", false},
        {&label_16, "label_16", &label_24, "label_24", true},
        {&label_17, "label_17", &issuedOnLabel, "issuedOnLabel", false},
        {&label_18, "label_18", &expiresOnLabel, "expiresOnLabel", false},
        {&label_7, "label_7", &EKU_label, "EKU_label", false},
        {&label_19, "label_19", &label_25, "label_25", true},
        {&label_20, "label_20", &sha1Label, "sha1Label", false},
        {&label_21, "label_21", &md5Label, "md5Label", false},
    };
    for (int row = 0; row < int(std::size(rows)); ++row) {
        // Stores each new label through its member pointer and keeps a local copy for the settings
        // that follow.
        QLabel *title = *rows[row].title = makeLabel(dialog, rows[row].titleName);
        QLabel *value = *rows[row].value = makeLabel(dialog, rows[row].valueName);
        // Every value gets the shared interaction flags from the details helpers.
        value->setTextInteractionFlags(kValueInteraction);
        // The SAN and EKU values keep makeLabel's own size policy; every other value expands
        // horizontally.
        const bool keepsPolicy = value->objectName() == "SANLabel" || value->objectName() == "EKU_label";
        if (!keepsPolicy)
            value->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Heading rows get a fixed 25-pixel minimum height with bottom alignment, which leaves
        // room above each section title.
        if (rows[row].heading) {
            title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
            title->setMinimumHeight(25);
            title->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignBottom);
        }
        // Rows 3 and 4 (Organization and Organization Unit) use a 17-pixel gap; every other row
        // uses 20.
        details::addRow(gridLayout, row, 1, title, value, {.gap = row == 3 || row == 4 ? 17 : 20});
    }
    verticalLayout->addLayout(gridLayout);

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer);
    OkButton = new QPushButton(CertificateDetailsDialog);
    OkButton->setObjectName("OkButton");
    horizontalLayout_2->addWidget(OkButton);
    verticalLayout->addLayout(horizontalLayout_2);

    line->raise();
    // Texts are set only after every label exists, because retranslateUi dereferences all of them.
    retranslateUi(CertificateDetailsDialog);
    QObject::connect(OkButton, &QPushButton::clicked, CertificateDetailsDialog, &QDialog::accept);
    // Auto-connects slots named after objects and signals; the Close button was already wired
    // explicitly above.
    QMetaObject::connectSlotsByName(CertificateDetailsDialog);
}

void Ui_CertificateDetailsDialog::retranslateUi(QDialog *CertificateDetailsDialog)
{
    CertificateDetailsDialog->setWindowTitle(
        QCoreApplication::translate("CertificateDetailsDialog", "Certificate Details"));
    label1_2->setText(boldTitle("Certificate Type"));
    label1->setText(boldTitle("PKCS#11 ID"));
    label2->setText(boldTitle("PKCS#11 Label"));
    label_2->setText(
        QString("<span style=\" font-size:10pt; font-weight:600;\">%1</span>")
            .arg(QCoreApplication::translate("CertificateDetailsDialog", "Public Certificate Information")));
    inspectButton->setText("...");
    label->setText(boldTitle("Issued To:"));
    label_3->setText(fieldTitle("Common Name (CN)"));
    // Indented by three non-breaking spaces and built by hand rather than through fieldTitle.
    label_6->setText("<html><head/><body><p><span style=\" font-size:10pt;\">\u00a0\u00a0\u00a0" +
                     QCoreApplication::translate("CertificateDetailsDialog", "Alternative Names (SAN)") +
                     "</span></p></body></html>");
    label_4->setText(fieldTitle("Organization (O)"));
    label_5->setText(fieldTitle("Organization Unit (OU)"));
    label_11->setText(fieldTitle("Serial Number"));
    label_12->setText(headingTitle("Issued By:"));
    label_13->setText(fieldTitle("Common Name (CN)"));
    label_14->setText(fieldTitle("Organization (O)"));
    label_15->setText(fieldTitle("Organization Unit (OU)"));
    label_16->setText(headingTitle("Validity:"));
    label_17->setText(fieldTitle("Issued On"));
    label_18->setText(fieldTitle("Expires On"));
    label_7->setText(fieldTitle("Extended Key Usage"));
    label_19->setText(headingTitle("Fingerprints:"));
    label_20->setText(fieldTitle("SHA1 Fingerprint"));
    label_21->setText(fieldTitle("MD5 Fingerprint"));
    OkButton->setText(QCoreApplication::translate("CertificateDetailsDialog", "Close"));
}

CertificateDetailsDialog::CertificateDetailsDialog(const QByteArray &id, const QString &label,
                                                   const QSslCertificate &certificate, QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    // Connected after setupUi, because the button exists only from then on.
    connect(inspectButton, &QToolButton::clicked, this, &CertificateDetailsDialog::viewNativeButton);
    // Removes the context-help button from the title bar.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    const CertificateDetails d = CertificateDetails::of(id, label, certificate);
    // The type text is ours (its mark is bold); every other value comes
    // from the certificate or the key and is shown as text.
    typeLabel->setText(span(d.type));
    pkcs11IDLabel->setText(detailsValue(d.pkcs11Id));
    pkcs11Label->setText(detailsValue(d.pkcs11Label));
    ownerCNLabel->setText(detailsValue(d.ownerCN));
    ownerOLabel->setText(detailsValue(d.ownerO));
    ownerOULabel->setText(detailsValue(d.ownerOU));
    ownerSNLabel->setText(detailsValue(d.ownerSerial));
    issuerCNLabel->setText(detailsValue(d.issuerCN));
    issuerOLabel->setText(detailsValue(d.issuerO));
    issuerOULabel->setText(detailsValue(d.issuerOU));
    issuedOnLabel->setText(detailsValue(d.issuedOn));
    expiresOnLabel->setText(detailsValue(d.expiresOn));
    sha1Label->setText(detailsValue(d.sha1));
    md5Label->setText(detailsValue(d.md5));
    // Kept for viewNativeButton, which writes exactly these bytes.
    der = certificate.toDer();
    SANLabel->setText(detailsValue(d.ownerSAN));
    EKU_label->setText(detailsValue(d.eku));
    // Hidden once the dialog is filled, so clicking cannot reach the file-writing slot.
    inspectButton->hide();
    // Sized to the filled texts, so the longest value decides the width.
    resize(sizeHint());
}

void CertificateDetailsDialog::viewNativeButton()
{
    Log::print(Log::Debug, "CertificateDetailsDialog::viewNativeButton()");
    // Any earlier file from this dialog is removed first, so at most one such file exists per
    // dialog.
    if (!tempFile.isEmpty())
        QFile::remove(tempFile);
    tempFile.clear();
    // QTemporaryFile replaces XXXXXX with a unique suffix, so an existing file in the home folder
    // is never overwritten.
    QTemporaryFile file(QDir::homePath() + QDir::separator() + "temp-XXXXXX.cer");
    // The file stays on disk after the QTemporaryFile object goes out of scope; hideEvent deletes
    // it.
    file.setAutoRemove(false);
    // On failure tempFile stays empty, so certificateFile reports no file.
    if (!file.open())
        return;
    tempFile = file.fileName();
    file.write(der);
    file.close();
}

void CertificateDetailsDialog::hideEvent(QHideEvent *event)
{
    // Hiding, which closing also does, removes the written file, so it does not outlive the view.
    if (!tempFile.isEmpty())
        QFile::remove(tempFile);
    tempFile.clear();
    event->accept();
}
