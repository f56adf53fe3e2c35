// A picture beside a rich text whose links open in the browser; following a
// link also closes the dialog.
#ifndef DASHBOARD_ICONDIALOG_H
#define DASHBOARD_ICONDIALOG_H

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>

class Ui_IconDialog {
public:
    QGridLayout *gridLayout;
    QLabel *iconLabel;
    QLabel *textLabel;
    QHBoxLayout *horizontalLayout;
    QSpacerItem *horizontalSpacer;
    QPushButton *okButton;

    void setupUi(QDialog *IconDialog);
    void retranslateUi(QDialog *IconDialog);
};

namespace Ui {
class IconDialog : public Ui_IconDialog {};
}  // namespace Ui

class IconDialog : public QDialog, public Ui::IconDialog {
    Q_OBJECT
public:
    IconDialog(const QString &title, const QIcon &icon, const QString &text, QWidget *parent);

public slots:
    void linkActivated(QString link);
};

#endif
