// The about box: the program's name and version, the maker's notice and
// contact, and a link to the update offer when a newer suite is known.
#ifndef DASHBOARD_ABOUTDIALOG_H
#define DASHBOARD_ABOUTDIALOG_H

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

class Ui_AboutDialog {
public:
    QWidget *horizontalLayoutWidget;
    QHBoxLayout *horizontalLayout;
    QVBoxLayout *verticalLayout_2;
    QLabel *label_2;
    QSpacerItem *verticalSpacer_2;
    QVBoxLayout *verticalLayout;
    QLabel *label_3;
    QLabel *version_label;
    QLabel *label;
    QLabel *label_4;
    QHBoxLayout *horizontalLayout_2;
    QLabel *update_icon;
    QLabel *update_label;
    QSpacerItem *horizontalSpacer_2;
    QHBoxLayout *horizontalLayout_4;
    QSpacerItem *verticalSpacer;
    QHBoxLayout *horizontalLayout_3;
    QSpacerItem *horizontalSpacer;
    QPushButton *pushButton;

    void setupUi(QDialog *AboutDialog);
    void retranslateUi(QDialog *AboutDialog);
};

namespace Ui {
class AboutDialog : public Ui_AboutDialog {};
}  // namespace Ui

class AboutDialog : public QDialog, public Ui::AboutDialog {
    Q_OBJECT
public:
    // exec() gives 1 for OK, 0 when closed and this for the followed
    // new-version link.
    static constexpr int kUpdateResult = 3;

    AboutDialog(bool newVersion, QWidget *parent);

public slots:
    void slotUpdate(QString link);
};

#endif
