#include "dialogs/informationdialog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QIcon>

#include "log/log.h"

InformationDialog::InformationDialog(const QString &title, const QString &label, const QString &text, bool saveAs,
                                     QWidget *parent, Qt::TextFormat format)
    : QDialog(parent)
{
    setupUi(this);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(okButton, &QPushButton::clicked, this, &InformationDialog::slotOk);
    setWindowTitle(title);
    if (format == Qt::PlainText)
        this->label->setTextFormat(Qt::PlainText);
    this->label->setText(label);
    if (saveAs)
        okButton->setText(tr("Save", "Button text"));
    if (format == Qt::PlainText)
        message->setPlainText(text);
    else
        message->setHtml(text);
    resize(sizeHint());
    connect(message, &QTextBrowser::anchorClicked, this, &InformationDialog::linkClicked);
}

void InformationDialog::linkClicked(const QUrl &url)
{
    Log::print(Log::Debug, "Opening url: " + url.toString());
    QDesktopServices::openUrl(url);
}

void InformationDialog::slotOk() { accept(); }
