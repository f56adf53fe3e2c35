// The about box: the program's name and version, the maker's notice and
// contact, and a link to the update offer when a newer suite is known.
#ifndef DASHBOARD_ABOUTDIALOG_H
#define DASHBOARD_ABOUTDIALOG_H

#include <QDialog>

class AboutDialog : public QDialog {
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
