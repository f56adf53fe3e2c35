#include "dialogs/updatedialog.h"

#include <QCoreApplication>
#include <QPixmap>

#include "common/service_addresses.h"

UpdateDialog::UpdateDialog(QString newVersion, QString readme, QWidget *parent) : QDialog(parent)
{
    setupUi(this);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(installButton, &QPushButton::clicked, this, &QDialog::accept);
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
