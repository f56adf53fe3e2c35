// The offer of a newer suite version with its release notes: "Install Now"
// accepts, "Update Later" rejects.
#ifndef DASHBOARD_UPDATEDIALOG_H
#define DASHBOARD_UPDATEDIALOG_H

#include <QDialog>

class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    // The release notes come from the network: they are shown as plain
    // text, so no markup in them can load pictures or pose as our links.
    UpdateDialog(QString newVersion, QString readme, QWidget *parent);
};

#endif
