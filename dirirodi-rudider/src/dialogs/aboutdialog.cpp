#include "dialogs/aboutdialog.h"

#include "ui_aboutdialog.h"

#include <QCoreApplication>
#include <QPixmap>

#include "common/service_addresses.h"

AboutDialog::AboutDialog(bool newVersion, QWidget *parent) : QDialog(parent)
{
    Ui::AboutDialog form;
    form.setupUi(this);
    connect(form.pushButton, &QPushButton::pressed, this, &QDialog::accept);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setSizeGripEnabled(false);
    setWindowTitle(tr("About %1").arg("Vexlor Dashboard"));
    form.version_label->setText(tr("Version %1").arg(dashboardVersion));
    if (newVersion) {
        form.update_label->setText("<a href=\"update\" style=\" text-decoration: none;\">" +
                                   tr("New version available") + "</a>");
        connect(form.update_label, &QLabel::linkActivated, this, &AboutDialog::slotUpdate);
    } else {
        form.update_label->hide();
        form.update_icon->hide();
    }
    // As tall as what it shows, at the form's width: a fixed height left a
    // wide empty band between the short text and the button.
    const int width = form.horizontalLayoutWidget->width();
    form.verticalSpacer->changeSize(20, 12, QSizePolicy::Minimum, QSizePolicy::Expanding);
    form.horizontalLayout->invalidate();
    form.horizontalLayout->activate();
    const int height = form.horizontalLayout->hasHeightForWidth() ? form.horizontalLayout->totalHeightForWidth(width)
                                                                  : form.horizontalLayout->totalSizeHint().height();
    form.horizontalLayoutWidget->resize(width, height);
    // Lay the items out in the new height now, not at the first show.
    form.horizontalLayout->invalidate();
    form.horizontalLayout->activate();
    setFixedSize(size().width(), form.horizontalLayoutWidget->y() + height + 4);
}

void AboutDialog::slotUpdate(QString) { done(kUpdateResult); }
