/*
 * The offer of a newer version, at a fixed 405 by 502 size. Cancel rejects and Install accepts.
 * The new version and the release notes are shown as plain text. The current version comes from
 * dashboardVersion.
 */
#include "dialogs/updatedialog.h"

#include "ui_updatedialog.h"

#include <QCoreApplication>
#include <QPixmap>

#include "common/service_addresses.h"

UpdateDialog::UpdateDialog(QString newVersion, QString readme, QWidget *parent) : QDialog(parent)
{
    Ui::UpdateDialog form;
    form.setupUi(this);
    connect(form.cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(form.installButton, &QPushButton::clicked, this, &QDialog::accept);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setFixedSize(405, 502);
    setSizeGripEnabled(false);
    // The version text comes from the network as well.
    form.new_vesion_label->setTextFormat(Qt::PlainText);
    // The embedded newline puts "is now available" on its own line in the plain-text label.
    form.new_vesion_label->setText(tr("Halvane Version %1 \n is now available").arg(newVersion));
    // Clicking a link does not make the browser follow it.
    form.textBrowser->setOpenLinks(false);
    form.textBrowser->setPlainText(readme);
    form.current_version_label->setText(tr("Current version: %1").arg(dashboardVersion));
}
