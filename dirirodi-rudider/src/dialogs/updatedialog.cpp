#include "dialogs/updatedialog.h"

#include <QCoreApplication>
#include <QPixmap>

#include "common/service_addresses.h"

void Ui_UpdateDialog::setupUi(QDialog *UpdateDialog)
{
    if (UpdateDialog->objectName().isEmpty())
        UpdateDialog->setObjectName("UpdateDialog");
    UpdateDialog->resize(405, 502);

    textBrowser = new QTextBrowser(UpdateDialog);
    textBrowser->setObjectName("textBrowser");
    textBrowser->setGeometry(QRect(20, 140, 371, 291));

    verticalLayoutWidget = new QWidget(UpdateDialog);
    verticalLayoutWidget->setObjectName("verticalLayoutWidget");
    verticalLayoutWidget->setGeometry(QRect(20, 10, 371, 121));
    verticalLayout = new QVBoxLayout(verticalLayoutWidget);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    label = new QLabel(verticalLayoutWidget);
    label->setObjectName("label");
    label->setMaximumSize(48, 48);
    label->setPixmap(QPixmap(":/Icons/images/dashboard.png"));
    label->setScaledContents(true);
    horizontalLayout->addWidget(label);
    new_vesion_label = new QLabel(verticalLayoutWidget);
    new_vesion_label->setObjectName("new_vesion_label");
    new_vesion_label->setAlignment(Qt::AlignCenter);
    horizontalLayout->addWidget(new_vesion_label);
    verticalLayout->addLayout(horizontalLayout);
    current_version_label = new QLabel(verticalLayoutWidget);
    current_version_label->setObjectName("current_version_label");
    verticalLayout->addWidget(current_version_label);
    label_4 = new QLabel(verticalLayoutWidget);
    label_4->setObjectName("label_4");
    verticalLayout->addWidget(label_4);

    horizontalLayoutWidget_2 = new QWidget(UpdateDialog);
    horizontalLayoutWidget_2->setObjectName("horizontalLayoutWidget_2");
    horizontalLayoutWidget_2->setGeometry(QRect(20, 440, 371, 51));
    horizontalLayout_2 = new QHBoxLayout(horizontalLayoutWidget_2);
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer);
    cancelButton = new QPushButton(horizontalLayoutWidget_2);
    cancelButton->setObjectName("cancelButton");
    horizontalLayout_2->addWidget(cancelButton);
    installButton = new QPushButton(horizontalLayoutWidget_2);
    installButton->setObjectName("installButton");
    horizontalLayout_2->addWidget(installButton);
    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer_2);

    retranslateUi(UpdateDialog);
    QObject::connect(cancelButton, &QPushButton::clicked, UpdateDialog, &QDialog::reject);
    QObject::connect(installButton, &QPushButton::clicked, UpdateDialog, &QDialog::accept);
    QMetaObject::connectSlotsByName(UpdateDialog);
}

void Ui_UpdateDialog::retranslateUi(QDialog *UpdateDialog)
{
    UpdateDialog->setWindowTitle(QCoreApplication::translate("UpdateDialog", "Software Update"));
    new_vesion_label->setText(
        QCoreApplication::translate("UpdateDialog", "Halvane Version 0.0.0000 \n is now available"));
    current_version_label->setText(QCoreApplication::translate("UpdateDialog", "Current version:"));
    label_4->setText(QCoreApplication::translate("UpdateDialog", "What's New:"));
    cancelButton->setText(QCoreApplication::translate("UpdateDialog", "Update Later"));
    installButton->setText(QCoreApplication::translate("UpdateDialog", "Install Now"));
}

UpdateDialog::UpdateDialog(QString newVersion, QString readme, QWidget *parent) : QDialog(parent)
{
    setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setFixedSize(405, 502);
    setSizeGripEnabled(false);
    // The version text comes from the network as well.
    new_vesion_label->setTextFormat(Qt::PlainText);
    new_vesion_label->setText(tr("Halvane Version %1 \n is now available").arg(newVersion));
    textBrowser->setOpenLinks(false);
    textBrowser->setPlainText(readme);
    current_version_label->setText(tr("Current version: %1").arg(dashboardVersion));
}
