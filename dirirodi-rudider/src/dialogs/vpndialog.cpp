#include "dialogs/vpndialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QPixmap>

void Ui_OpenVPNDialog::setupUi(QDialog *OpenVPNDialog)
{
    if (OpenVPNDialog->objectName().isEmpty())
        OpenVPNDialog->setObjectName("OpenVPNDialog");
    OpenVPNDialog->resize(688, 323);
    verticalLayout_5 = new QVBoxLayout(OpenVPNDialog);
    verticalLayout_5->setObjectName("verticalLayout_5");

    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName("horizontalLayout_3");
    label_5 = new QLabel(OpenVPNDialog);
    label_5->setObjectName("label_5");
    label_5->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    label_5->setPixmap(QPixmap(":/Icons/icons/openvpn.png"));
    label_5->setScaledContents(false);
    label_5->setAlignment(Qt::AlignCenter);
    horizontalLayout_3->addWidget(label_5);
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    label_6 = new QLabel(OpenVPNDialog);
    label_6->setObjectName("label_6");
    horizontalLayout_2->addWidget(label_6);
    nameEdit = new QLineEdit(OpenVPNDialog);
    nameEdit->setObjectName("nameEdit");
    horizontalLayout_2->addWidget(nameEdit);
    horizontalLayout_3->addLayout(horizontalLayout_2);
    verticalLayout_5->addLayout(horizontalLayout_3);

    gbServer = new QGroupBox(OpenVPNDialog);
    gbServer->setObjectName("gbServer");
    gbServer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    gridLayout = new QGridLayout(gbServer);
    gridLayout->setObjectName("gridLayout");
    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName("verticalLayout_2");
    label = new QLabel(gbServer);
    label->setObjectName("label");
    verticalLayout_2->addWidget(label);
    label_2 = new QLabel(gbServer);
    label_2->setObjectName("label_2");
    verticalLayout_2->addWidget(label_2);
    gridLayout->addLayout(verticalLayout_2, 0, 0);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName("verticalLayout");
    addressEdit = new QLineEdit(gbServer);
    addressEdit->setObjectName("addressEdit");
    verticalLayout->addWidget(addressEdit);
    portEdit = new QLineEdit(gbServer);
    portEdit->setObjectName("portEdit");
    portEdit->setInputMask("99999; ");
    verticalLayout->addWidget(portEdit);
    gridLayout->addLayout(verticalLayout, 0, 1);
    verticalLayout_5->addWidget(gbServer);

    groupBox = new QGroupBox(OpenVPNDialog);
    groupBox->setObjectName("groupBox");
    gridLayout_2 = new QGridLayout(groupBox);
    gridLayout_2->setObjectName("gridLayout_2");
    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setObjectName("verticalLayout_3");
    label_3 = new QLabel(groupBox);
    label_3->setObjectName("label_3");
    verticalLayout_3->addWidget(label_3);
    label_4 = new QLabel(groupBox);
    label_4->setObjectName("label_4");
    verticalLayout_3->addWidget(label_4);
    gridLayout_2->addLayout(verticalLayout_3, 0, 0);
    verticalLayout_4 = new QVBoxLayout();
    verticalLayout_4->setObjectName("verticalLayout_4");
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    caEdit = new QLineEdit(groupBox);
    caEdit->setObjectName("caEdit");
    horizontalLayout->addWidget(caEdit);
    browseButton = new QPushButton(groupBox);
    browseButton->setObjectName("browseButton");
    horizontalLayout->addWidget(browseButton);
    verticalLayout_4->addLayout(horizontalLayout);
    certCombo = new QComboBox(groupBox);
    certCombo->setObjectName("certCombo");
    // As wide as 45 characters whatever the names are; Qt 5.15 marks the
    // policy deprecated but still honours it.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    certCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLength);
    QT_WARNING_POP
    certCombo->setMinimumContentsLength(45);
    verticalLayout_4->addWidget(certCombo);
    gridLayout_2->addLayout(verticalLayout_4, 0, 1);
    verticalLayout_5->addWidget(groupBox);

    horizontalLayout_4 = new QHBoxLayout();
    horizontalLayout_4->setObjectName("horizontalLayout_4");
    horizontalSpacer = new QSpacerItem(146, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_4->addItem(horizontalSpacer);
    buttonBox = new QDialogButtonBox(OpenVPNDialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    horizontalLayout_4->addWidget(buttonBox);
    verticalLayout_5->addLayout(horizontalLayout_4);

    QWidget::setTabOrder(nameEdit, addressEdit);
    QWidget::setTabOrder(addressEdit, portEdit);
    QWidget::setTabOrder(portEdit, caEdit);
    QWidget::setTabOrder(caEdit, browseButton);
    QWidget::setTabOrder(browseButton, certCombo);
    QWidget::setTabOrder(certCombo, buttonBox);

    retranslateUi(OpenVPNDialog);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, OpenVPNDialog, &QDialog::reject);
    QMetaObject::connectSlotsByName(OpenVPNDialog);
}

void Ui_OpenVPNDialog::retranslateUi(QDialog *OpenVPNDialog)
{
    OpenVPNDialog->setWindowTitle(QCoreApplication::translate("OpenVPNDialog", "Vexlor Security for VPN"));
    label_5->setText(QString());
    label_6->setText(QCoreApplication::translate(
        "OpenVPNDialog",
        "<html><head/><body><p><span style=\" font-weight:600;\">Configuration Name:</span></p></body></html>"));
    gbServer->setTitle(QCoreApplication::translate("OpenVPNDialog", "Server Configuration"));
    label->setText(QCoreApplication::translate("OpenVPNDialog", "Address:"));
    label_2->setText(QCoreApplication::translate("OpenVPNDialog", "Port:"));
    groupBox->setTitle(QCoreApplication::translate("OpenVPNDialog", "Certificate Configuration"));
    label_3->setText(QCoreApplication::translate("OpenVPNDialog", "Certificate Authority:"));
    label_4->setText(QCoreApplication::translate("OpenVPNDialog", "Personal Certificate:"));
    browseButton->setText(QCoreApplication::translate("OpenVPNDialog", "..."));
}

OpenVPNDialog::OpenVPNDialog(const QString &startPath, const QString &defaultName, const QString &defaultPort,
                             const QMap<QString, QString> &certificates, QWidget *parent)
    : QDialog(parent), startPath(startPath), certificates(certificates)
{
    setupUi(this);
    connect(browseButton, &QPushButton::clicked, this, &OpenVPNDialog::slotBrowse);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &OpenVPNDialog::slotOk);
    for (QLineEdit *edit : {addressEdit, portEdit, caEdit, nameEdit})
        connect(edit, &QLineEdit::textChanged, this, &OpenVPNDialog::slotChanged);
    nameEdit->setText(defaultName);
    portEdit->setText(defaultPort);
    for (auto it = this->certificates.cbegin(); it != this->certificates.cend(); ++it)
        certCombo->addItem(it.key());
    slotChanged(QString());
}

QString OpenVPNDialog::cert() const
{
    if (certCombo->count() == 0)
        return QString();
    return certificates.value(certCombo->currentText());
}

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
    if (QPushButton *ok = buttonBox->button(QDialogButtonBox::Ok))
        ok->setEnabled(complete);
}

void OpenVPNDialog::slotOk() { accept(); }
