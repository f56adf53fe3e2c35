#include "dialogs/icondialog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPixmap>
#include <QUrl>

void Ui_IconDialog::setupUi(QDialog *IconDialog)
{
    if (IconDialog->objectName().isEmpty())
        IconDialog->setObjectName("IconDialog");
    IconDialog->resize(441, 218);
    gridLayout = new QGridLayout(IconDialog);
    gridLayout->setObjectName("gridLayout");
    iconLabel = new QLabel(IconDialog);
    iconLabel->setObjectName("iconLabel");
    iconLabel->setMinimumSize(64, 64);
    iconLabel->setAlignment(Qt::AlignCenter);
    gridLayout->addWidget(iconLabel, 0, 0);
    textLabel = new QLabel(IconDialog);
    textLabel->setObjectName("textLabel");
    textLabel->setTextFormat(Qt::RichText);
    textLabel->setWordWrap(true);
    textLabel->setOpenExternalLinks(false);
    gridLayout->addWidget(textLabel, 0, 1);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalSpacer = new QSpacerItem(376, 26, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    okButton = new QPushButton(IconDialog);
    okButton->setObjectName("okButton");
    horizontalLayout->addWidget(okButton);
    gridLayout->addLayout(horizontalLayout, 1, 0, 1, 2);

    retranslateUi(IconDialog);
    QObject::connect(okButton, &QPushButton::clicked, IconDialog, &QDialog::accept);
    QMetaObject::connectSlotsByName(IconDialog);
}

void Ui_IconDialog::retranslateUi(QDialog *IconDialog)
{
    IconDialog->setWindowTitle(QCoreApplication::translate("IconDialog", "Dialog"));
    iconLabel->setText(QString());
    textLabel->setText(QString());
    okButton->setText(QCoreApplication::translate("IconDialog", "OK"));
}

IconDialog::IconDialog(const QString &title, const QIcon &icon, const QString &text, QWidget *parent) : QDialog(parent)
{
    setupUi(this);
    connect(textLabel, &QLabel::linkActivated, this, &IconDialog::linkActivated);
    setWindowTitle(title);
    // A smaller picture is drawn at the full 48 x 48 as well.
    QPixmap picture = icon.pixmap(48, 48);
    if (!picture.isNull() && picture.size() != QSize(48, 48))
        picture = picture.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    iconLabel->setPixmap(picture);
    textLabel->setText(text);
    resize(sizeHint());
}

void IconDialog::linkActivated(QString link)
{
    QDesktopServices::openUrl(QUrl(link));
    accept();
}
