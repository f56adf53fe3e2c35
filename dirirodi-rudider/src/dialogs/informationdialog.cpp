/*
 * A dialog showing a label above a message in a text browser. Cancel rejects and OK accepts
 * through slotOk. The format argument picks plain or rich text for the message. When it is plain,
 * the label is forced to plain text too. Clicked anchors go to linkClicked, which opens them
 * through the desktop services.
 */
#include "dialogs/informationdialog.h"

#include "ui_informationdialog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QIcon>

#include "log/log.h"

InformationDialog::InformationDialog(const QString &title, const QString &label, const QString &text, bool saveAs,
                                     QWidget *parent, Qt::TextFormat format)
    : QDialog(parent)
{
    Ui::InformationDialog form;
    form.setupUi(this);
    connect(form.cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(form.okButton, &QPushButton::clicked, this, &InformationDialog::slotOk);
    setWindowTitle(title);
    // With any other format, the label keeps its own format setting, so it may still render
    // markup.
    if (format == Qt::PlainText)
        form.label->setTextFormat(Qt::PlainText);
    form.label->setText(label);
    // saveAs changes only the button's text; the button still just accepts.
    if (saveAs)
        form.okButton->setText(tr("Save", "Button text"));
    if (format == Qt::PlainText)
        form.message->setPlainText(text);
    else
        form.message->setHtml(text);
    resize(sizeHint());
    connect(form.message, &QTextBrowser::anchorClicked, this, &InformationDialog::linkClicked);
}

void InformationDialog::linkClicked(const QUrl &url)
{
    // The URL is logged at debug level before it is handed to the desktop.
    Log::print(Log::Debug, "Opening url: " + url.toString());
    QDesktopServices::openUrl(url);
}

void InformationDialog::slotOk() { accept(); }
