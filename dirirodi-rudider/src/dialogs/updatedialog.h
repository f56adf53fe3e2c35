// The offer of a newer suite version with its release notes: "Install Now"
// accepts, "Update Later" rejects.
#ifndef DASHBOARD_UPDATEDIALOG_H
#define DASHBOARD_UPDATEDIALOG_H

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWidget>

class Ui_UpdateDialog {
public:
    QTextBrowser *textBrowser;
    QWidget *verticalLayoutWidget;
    QVBoxLayout *verticalLayout;
    QHBoxLayout *horizontalLayout;
    QLabel *label;
    QLabel *new_vesion_label;
    QLabel *current_version_label;
    QLabel *label_4;
    QWidget *horizontalLayoutWidget_2;
    QHBoxLayout *horizontalLayout_2;
    QSpacerItem *horizontalSpacer;
    QPushButton *cancelButton;
    QPushButton *installButton;
    QSpacerItem *horizontalSpacer_2;

    void setupUi(QDialog *UpdateDialog);
    void retranslateUi(QDialog *UpdateDialog);
};

namespace Ui {
class UpdateDialog : public Ui_UpdateDialog {};
}  // namespace Ui

class UpdateDialog : public QDialog, public Ui::UpdateDialog {
    Q_OBJECT
public:
    // The release notes come from the network: they are shown as plain
    // text, so no markup in them can load pictures or pose as our links.
    UpdateDialog(QString newVersion, QString readme, QWidget *parent);
};

#endif
