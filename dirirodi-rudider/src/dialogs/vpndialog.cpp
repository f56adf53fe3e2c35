/*
 * A form for one VPN connection. Four line edits, a browse button that fills the certificate
 * authority's path, and a combo box of certificate names. slotChanged enables OK only while all
 * four edits hold text. cert maps the chosen name back to its id through the certificates map. The
 * caller reads the public fields after the dialog is accepted.
 */
#include "dialogs/vpndialog.h"

#include "ui_vpndialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QPixmap>

#include <tuple>

OpenVPNDialog::OpenVPNDialog(const QString &startPath, const QString &defaultName, const QString &defaultPort,
                             const QMap<QString, QString> &certificates, QWidget *parent)
    : QDialog(parent), startPath(startPath), certificates(certificates)
{
    Ui::OpenVPNDialog form;
    form.setupUi(this);
    // The widget pointers are copied from the local form. The widgets stay owned by the dialog.
    std::tie(nameEdit, addressEdit, portEdit, caEdit, browseButton, certCombo, buttonBox) = std::tie(
        form.nameEdit, form.addressEdit, form.portEdit, form.caEdit, form.browseButton, form.certCombo, form.buttonBox);
    // As wide as 45 characters whatever the names are (the form sets the
    // length); Qt 5.15 marks the policy deprecated but still honours it, and
    // uic would write the deprecated name into generated code.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    certCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLength);
    QT_WARNING_POP
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(browseButton, &QPushButton::clicked, this, &OpenVPNDialog::slotBrowse);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &OpenVPNDialog::slotOk);
    // Any change to one of the four edits rechecks whether OK may be enabled.
    for (QLineEdit *edit : {addressEdit, portEdit, caEdit, nameEdit})
        connect(edit, &QLineEdit::textChanged, this, &OpenVPNDialog::slotChanged);
    nameEdit->setText(defaultName);
    portEdit->setText(defaultPort);
    // A QMap iterates in ascending key order, so the names are listed sorted.
    for (auto it = this->certificates.cbegin(); it != this->certificates.cend(); ++it)
        certCombo->addItem(it.key());
    // Sets OK's state for the defaults filled in above, before the user has typed anything.
    slotChanged(QString());
}

// value() also returns an empty string for a name that has no entry in the map.
QString OpenVPNDialog::cert() const
{
    if (certCombo->count() == 0)
        return QString();
    return certificates.value(certCombo->currentText());
}

// Example: "/opt/app/bin" goes up to "/opt/app" and then into "/opt/app/certs" if that folder
// exists. If cd fails, the QDir stays where it was.
QString OpenVPNDialog::browseFolder(const QString &startPath)
{
    QDir folder(startPath);
    folder.cdUp();
    folder.cd("certs");
    return folder.absolutePath();
}

void OpenVPNDialog::slotBrowse()
{
    QFileDialog dialog(this);
    const QString title = QCoreApplication::translate("OpenVPNDialog", "Select File", "Dialog titles");
    dialog.setWindowTitle(title);
    dialog.setLabelText(QFileDialog::LookIn, title);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setViewMode(QFileDialog::List);
    // The same dialog on every desktop, and one a test can reach.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowFlags(dialog.windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog.setDirectory(browseFolder(startPath));
    // On cancel, caEdit keeps its text.
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList files = dialog.selectedFiles();
    if (!files.isEmpty())
        caEdit->setText(QDir::toNativeSeparators(files.first()));
}

void OpenVPNDialog::slotChanged(const QString &)
{
    const bool complete = !nameEdit->text().isEmpty() && !addressEdit->text().isEmpty() &&
        !portEdit->text().isEmpty() && !caEdit->text().isEmpty();
    // Without an OK button in the box, nothing is enabled or disabled.
    if (QPushButton *ok = buttonBox->button(QDialogButtonBox::Ok))
        ok->setEnabled(complete);
}

// Only closes the dialog with Accepted; reading the fields is left to the caller.
void OpenVPNDialog::slotOk() { accept(); }
