#include "dialogs/aboutdialog.h"

#include <QCoreApplication>
#include <QPixmap>

#include "common/service_addresses.h"

AboutDialog::AboutDialog(bool newVersion, QWidget *parent) : QDialog(parent)
{
    setupUi(this);
    connect(pushButton, &QPushButton::pressed, this, &QDialog::accept);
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
