#include "dialogs/informationdialog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QIcon>

#include "log/log.h"

void Ui_InformationDialog::setupUi(QDialog *InformationDialog)
{
    if (InformationDialog->objectName().isEmpty())
        InformationDialog->setObjectName("InformationDialog");
    InformationDialog->resize(555, 338);
    InformationDialog->setWindowIcon(QIcon(":/Icons/images/vxicon.png"));
    gridLayout = new QGridLayout(InformationDialog);
    gridLayout->setObjectName("gridLayout");
    message = new QTextBrowser(InformationDialog);
    message->setObjectName("message");
    message->setFrameShape(QFrame::Box);
    message->setFrameShadow(QFrame::Plain);
    message->setOpenLinks(false);
    gridLayout->addWidget(message, 1, 0, 1, 3);
    label = new QLabel(InformationDialog);
    label->setObjectName("label");
    gridLayout->addWidget(label, 0, 0, 1, 3);
    okButton = new QPushButton(InformationDialog);
    okButton->setObjectName("okButton");
    gridLayout->addWidget(okButton, 2, 1);
    cancelButton = new QPushButton(InformationDialog);
    cancelButton->setObjectName("cancelButton");
    gridLayout->addWidget(cancelButton, 2, 2);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    gridLayout->addItem(horizontalSpacer, 2, 0);

    retranslateUi(InformationDialog);
    QObject::connect(cancelButton, &QPushButton::clicked, InformationDialog, &QDialog::reject);
    QMetaObject::connectSlotsByName(InformationDialog);
}

void Ui_InformationDialog::retranslateUi(QDialog *InformationDialog)
{
    InformationDialog->setWindowTitle(QString());
    message->setHtml(QCoreApplication::translate(
        "InformationDialog",
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
        "<html><head><meta name=\"qrichtext\" content=\"1\" /><title></title></head>"
        "<body style=\" font-family:'Verdana'; font-size:11pt; font-weight:400; font-style:normal;\">\n"
        "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; "
        "margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><br /></p></body></html>"));
    label->setText(QCoreApplication::translate("InformationDialog", "Label"));
    okButton->setText(QCoreApplication::translate("InformationDialog", "OK"));
    cancelButton->setText(QCoreApplication::translate("InformationDialog", "Cancel"));
}

InformationDialog::InformationDialog(const QString &title, const QString &label, const QString &text, bool saveAs,
                                     QWidget *parent, Qt::TextFormat format)
    : QDialog(parent)
{
    setupUi(this);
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
