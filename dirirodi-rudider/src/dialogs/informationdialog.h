// A titled message in a browser widget with OK (or Save) and Cancel; the
// caller decides what OK means. Links in the message open in the browser
// and leave the dialog open.
#ifndef DASHBOARD_INFORMATIONDIALOG_H
#define DASHBOARD_INFORMATIONDIALOG_H

#include <QDialog>
#include <QUrl>

class InformationDialog : public QDialog {
    Q_OBJECT
public:
    // text is rich text unless the caller says otherwise: a text the user
    // is to copy as it stands (a configuration) goes in as Qt::PlainText,
    // and so does the label then.
    InformationDialog(const QString &title, const QString &label, const QString &text, bool saveAs, QWidget *parent,
                      Qt::TextFormat format = Qt::RichText);

public slots:
    void linkClicked(const QUrl &url);
    void slotOk();
};

#endif
