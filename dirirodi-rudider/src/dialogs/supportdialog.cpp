#include "dialogs/supportdialog.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTextCursor>

#include "windows/dashboardwindow.h"

void Ui_SupportDialog::setupUi(QDialog *SupportDialog)
{
    if (SupportDialog->objectName().isEmpty())
        SupportDialog->setObjectName("SupportDialog");
    SupportDialog->resize(540, 342);
    SupportDialog->setContextMenuPolicy(Qt::NoContextMenu);
    SupportDialog->setSizeGripEnabled(false);
    verticalLayoutWidget_2 = new QWidget(SupportDialog);
    verticalLayoutWidget_2->setObjectName("verticalLayoutWidget_2");
    verticalLayoutWidget_2->setGeometry(QRect(20, 10, 501, 311));
    verticalLayout_2 = new QVBoxLayout(verticalLayoutWidget_2);
    verticalLayout_2->setObjectName("verticalLayout_2");
    verticalLayout_2->setSpacing(2);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName("horizontalLayout_3");
    label = new QLabel(verticalLayoutWidget_2);
    label->setObjectName("label");
    horizontalLayout_3->addWidget(label);
    horizontalSpacer_3 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_3->addItem(horizontalSpacer_3);
    verticalLayout_2->addLayout(horizontalLayout_3);

    ticketText = new QPlainTextEdit(verticalLayoutWidget_2);
    ticketText->setObjectName("ticketText");
    verticalLayout_2->addWidget(ticketText);

    horizontalLayout_4 = new QHBoxLayout();
    horizontalLayout_4->setObjectName("horizontalLayout_4");
    horizontalLayout_4->setSpacing(8);
    {
        const QMargins m = horizontalLayout_4->contentsMargins();
        horizontalLayout_4->setContentsMargins(m.left(), 6, m.right(), 6);
    }
    gridLayout = new QGridLayout();
    gridLayout->setObjectName("gridLayout");
    label_4 = new QLabel(verticalLayoutWidget_2);
    label_4->setObjectName("label_4");
    gridLayout->addWidget(label_4, 0, 0);
    Name = new QLineEdit(verticalLayoutWidget_2);
    Name->setObjectName("Name");
    gridLayout->addWidget(Name, 0, 1);
    label_2 = new QLabel(verticalLayoutWidget_2);
    label_2->setObjectName("label_2");
    gridLayout->addWidget(label_2, 1, 0);
    Email = new QLineEdit(verticalLayoutWidget_2);
    Email->setObjectName("Email");
    Email->setMinimumWidth(300);
    gridLayout->addWidget(Email, 1, 1);
    horizontalLayout_4->addLayout(gridLayout);
    horizontalSpacer_4 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_4->addItem(horizontalSpacer_4);
    verticalLayout_2->addLayout(horizontalLayout_4);

    label_3 = new QLabel(verticalLayoutWidget_2);
    label_3->setObjectName("label_3");
    label_3->setMinimumWidth(270);
    label_3->setWordWrap(true);
    verticalLayout_2->addWidget(label_3);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    {
        const QMargins m = horizontalLayout->contentsMargins();
        horizontalLayout->setContentsMargins(m.left(), 12, m.right(), m.bottom());
    }
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    submitButton = new QPushButton(verticalLayoutWidget_2);
    submitButton->setObjectName("submitButton");
    submitButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    submitButton->setMinimumWidth(90);
    horizontalLayout->addWidget(submitButton);
    cancelButton = new QPushButton(verticalLayoutWidget_2);
    cancelButton->setObjectName("cancelButton");
    horizontalLayout->addWidget(cancelButton);
    verticalLayout_2->addLayout(horizontalLayout);

    retranslateUi(SupportDialog);
    QObject::connect(cancelButton, &QPushButton::clicked, SupportDialog, &QWidget::close);
    // No connection by name: no widget is called "edit", and Qt would only
    // warn about the slot's name.
}

void Ui_SupportDialog::retranslateUi(QDialog *SupportDialog)
{
    SupportDialog->setWindowTitle(QCoreApplication::translate("SupportDialog", "Vexlor - Support"));
    label->setText(QCoreApplication::translate("SupportDialog", "Describe the issue that you need help with:"));
    label_4->setText(QCoreApplication::translate("SupportDialog", "Name (optional)"));
    label_2->setText(QCoreApplication::translate("SupportDialog", "Email Address (optional)"));
    label_3->setText(QCoreApplication::translate(
        "SupportDialog",
        "This information will be submited to Vexlor support team. The Vexlor Service Desk will "
        "respond to your request immediately with an email reply."));
    submitButton->setText(QCoreApplication::translate("SupportDialog", "Submit Report"));
    cancelButton->setText(QCoreApplication::translate("SupportDialog", "Cancel"));
}

SupportDialog::SupportDialog(DashboardWindow *window)
    : SupportDialog(std::function<bool()>(
          [window] { return window && window->ticketSenderOwner && window->ticketSenderOwner->isRunning(); }))
{}

SupportDialog::SupportDialog(std::function<bool()> senderBusy) : QDialog(nullptr), senderBusy(std::move(senderBusy))
{
    build();
}

void SupportDialog::build()
{
    setupUi(this);
    connect(submitButton, &QPushButton::clicked, this, &SupportDialog::slotSubmit);
    connect(ticketText, &QPlainTextEdit::textChanged, this, &SupportDialog::on_edit_textChanged);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setFixedSize(size());
    setSizeGripEnabled(false);
}

QString SupportDialog::limitText(const QString &text)
{
    if (text.size() <= kMaxText)
        return text;
    int length = kMaxText;
    // A character outside the basic plane takes two units; keep it whole
    // or not at all.
    if (text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

void SupportDialog::slotSubmit()
{
    if (!senderBusy || !senderBusy()) {
        done(QDialog::Accepted);
        return;
    }
    QMessageBox box(
        QMessageBox::Critical, tr("Dashboard warning", "Application messages"),
        tr("%1 is sending your previous support request. Please wait and try again later.").arg("Vexlor Dashboard"),
        QMessageBox::Ok, this);
    box.exec();
}

void SupportDialog::on_edit_textChanged()
{
    const QString text = ticketText->toPlainText();
    if (text.size() <= kMaxText)
        return;
    ticketText->setPlainText(limitText(text));
    QTextCursor cursor = ticketText->textCursor();
    cursor.movePosition(QTextCursor::End);
    ticketText->setTextCursor(cursor);
}
