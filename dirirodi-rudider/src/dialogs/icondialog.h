// A picture beside a rich text whose links open in the browser; following a
// link also closes the dialog.
#ifndef DASHBOARD_ICONDIALOG_H
#define DASHBOARD_ICONDIALOG_H

#include <QDialog>
#include <QIcon>

class IconDialog : public QDialog {
    Q_OBJECT
public:
    IconDialog(const QString &title, const QIcon &icon, const QString &text, QWidget *parent);

public slots:
    void linkActivated(QString link);
};

#endif
