#include "dialogs/aboutdialog.h"

#include <QCoreApplication>
#include <QFont>
#include <QPixmap>

#include "common/service_addresses.h"

namespace {
QFont pointFont(int points)
{
    QFont font;
    font.setPointSize(points);
    return font;
}
}  // namespace

void Ui_AboutDialog::setupUi(QDialog *AboutDialog)
{
    if (AboutDialog->objectName().isEmpty())
        AboutDialog->setObjectName("AboutDialog");
    AboutDialog->resize(490, 235);
    AboutDialog->setWindowModality(Qt::WindowModal);
    AboutDialog->setModal(true);
    AboutDialog->setAutoFillBackground(true);
    AboutDialog->setStyleSheet(QString());

    horizontalLayoutWidget = new QWidget(AboutDialog);
    horizontalLayoutWidget->setObjectName("horizontalLayoutWidget");
    horizontalLayoutWidget->setGeometry(QRect(10, 0, 480, 230));
    horizontalLayout = new QHBoxLayout(horizontalLayoutWidget);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setSpacing(24);
    horizontalLayout->setContentsMargins(18, 18, 12, 12);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName("verticalLayout_2");
    label_2 = new QLabel(horizontalLayoutWidget);
    label_2->setObjectName("label_2");
    label_2->setFixedSize(64, 64);
    label_2->setLayoutDirection(Qt::LeftToRight);
    label_2->setAutoFillBackground(false);
    label_2->setPixmap(QPixmap(":/Icons/images/Vexlor64.png"));
    label_2->setScaledContents(true);
    label_2->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(label_2);
    verticalSpacer_2 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_2->addItem(verticalSpacer_2);
    horizontalLayout->addLayout(verticalLayout_2);

    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(6);
    verticalLayout->setContentsMargins(0, 0, 8, 0);
    label_3 = new QLabel(horizontalLayoutWidget);
    label_3->setObjectName("label_3");
    label_3->setFont(pointFont(14));
    verticalLayout->addWidget(label_3);
    version_label = new QLabel(horizontalLayoutWidget);
    version_label->setObjectName("version_label");
    version_label->setFont(pointFont(10));
    version_label->setTextFormat(Qt::RichText);
    version_label->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    version_label->setWordWrap(true);
    verticalLayout->addWidget(version_label);
    label = new QLabel(horizontalLayoutWidget);
    label->setObjectName("label");
    label->setFont(pointFont(10));
    label->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    label->setWordWrap(true);
    verticalLayout->addWidget(label);
    label_4 = new QLabel(horizontalLayoutWidget);
    label_4->setObjectName("label_4");
    label_4->setFont(pointFont(10));
    label_4->setOpenExternalLinks(true);
    verticalLayout->addWidget(label_4);
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    update_icon = new QLabel(horizontalLayoutWidget);
    update_icon->setObjectName("update_icon");
    update_icon->setPixmap(QPixmap(":/Icons/images/update16.png"));
    update_icon->setAlignment(Qt::AlignCenter);
    horizontalLayout_2->addWidget(update_icon);
    update_label = new QLabel(horizontalLayoutWidget);
    update_label->setObjectName("update_label");
    update_label->setFont(pointFont(10));
    update_label->setAlignment(Qt::AlignCenter);
    horizontalLayout_2->addWidget(update_label);
    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer_2);
    verticalLayout->addLayout(horizontalLayout_2);
    horizontalLayout_4 = new QHBoxLayout();
    horizontalLayout_4->setObjectName("horizontalLayout_4");
    verticalLayout->addLayout(horizontalLayout_4);
    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);
    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName("horizontalLayout_3");
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_3->addItem(horizontalSpacer);
    pushButton = new QPushButton(horizontalLayoutWidget);
    pushButton->setObjectName("pushButton");
    pushButton->setMinimumSize(90, 28);
    horizontalLayout_3->addWidget(pushButton);
    verticalLayout->addLayout(horizontalLayout_3);
    horizontalLayout->addLayout(verticalLayout);

    retranslateUi(AboutDialog);
    QObject::connect(pushButton, &QPushButton::pressed, AboutDialog, &QDialog::accept);
    QMetaObject::connectSlotsByName(AboutDialog);
}

void Ui_AboutDialog::retranslateUi(QDialog *AboutDialog)
{
    AboutDialog->setWindowTitle(QCoreApplication::translate("AboutDialog", "Dialog"));
    label_3->setText(QCoreApplication::translate("AboutDialog", "Vexlor Dashboard "));
    version_label->setText(QCoreApplication::translate("AboutDialog", "<b>Version:</b> 0.0.000"));
    label->setText(QCoreApplication::translate("AboutDialog", "Copyright \u00a9 2026 Vexlor. All rights reserved."));
    label_4->setText(QCoreApplication::translate(
        "AboutDialog", "Tel. +1 555 0142 &middot; <a href=\"https://www.vexlor.com/\">www.vexlor.com</a>"));
    update_label->setText(QCoreApplication::translate("AboutDialog", "New version available"));
    pushButton->setText(QCoreApplication::translate("AboutDialog", "OK"));
}

AboutDialog::AboutDialog(bool newVersion, QWidget *parent) : QDialog(parent)
{
    setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setSizeGripEnabled(false);
    setWindowTitle(tr("About %1").arg("Vexlor Dashboard"));
    version_label->setText(tr("Version %1").arg(dashboardVersion));
    if (newVersion) {
        update_label->setText("<a href=\"update\" style=\" text-decoration: none;\">" + tr("New version available") +
                              "</a>");
        connect(update_label, &QLabel::linkActivated, this, &AboutDialog::slotUpdate);
    } else {
        update_label->hide();
        update_icon->hide();
    }
    // As tall as what it shows, at the form's width: a fixed height left a
    // wide empty band between the short text and the button.
    const int width = horizontalLayoutWidget->width();
    verticalSpacer->changeSize(20, 12, QSizePolicy::Minimum, QSizePolicy::Expanding);
    horizontalLayout->invalidate();
    horizontalLayout->activate();
    const int height = horizontalLayout->hasHeightForWidth() ? horizontalLayout->totalHeightForWidth(width)
                                                             : horizontalLayout->totalSizeHint().height();
    horizontalLayoutWidget->resize(width, height);
    // Lay the items out in the new height now, not at the first show.
    horizontalLayout->invalidate();
    horizontalLayout->activate();
    setFixedSize(size().width(), horizontalLayoutWidget->y() + height + 4);
}

void AboutDialog::slotUpdate(QString) { done(kUpdateResult); }
