/*
 * A support request form. The constructor taking a window wraps it in a test that reports whether
 * that window is still sending a request. Submit accepts the dialog only when that test is missing
 * or false; otherwise it shows a warning and stays open. Every edit of the description passes
 * through on_edit_textChanged, which cuts the text with limitText once it exceeds kMaxText.
 */
#include "dialogs/supportdialog.h"

#include "ui_supportdialog.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTextCursor>

#include <tuple>

#include "windows/dashboardwindow.h"

// A null window gives a test that is always false, so submitting is never blocked.
SupportDialog::SupportDialog(DashboardWindow *window)
    : SupportDialog(std::function<bool()>([window] { return window && window->supportRequestRunning(); }))
{}

// The dialog has no parent, whichever constructor is used.
SupportDialog::SupportDialog(std::function<bool()> senderBusy) : QDialog(nullptr), senderBusy(std::move(senderBusy))
{
    build();
}

void SupportDialog::build()
{
    Ui::SupportDialog form;
    form.setupUi(this);
    // Copies the widget pointers out of the local form into the public members. The widgets
    // themselves belong to the dialog.
    std::tie(ticketText, Name, Email, submitButton, cancelButton) =
        std::tie(form.ticketText, form.Name, form.Email, form.submitButton, form.cancelButton);
    connect(cancelButton, &QPushButton::clicked, this, &QWidget::close);
    connect(submitButton, &QPushButton::clicked, this, &SupportDialog::slotSubmit);
    connect(ticketText, &QPlainTextEdit::textChanged, this, &SupportDialog::on_edit_textChanged);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Freezes the size the form set up.
    setFixedSize(size());
    setSizeGripEnabled(false);
}

// Example: 20,001 units with a high surrogate at index 19,999 give length 19,999, which drops that
// surrogate together with its partner.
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
    // A missing test counts as "not busy".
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
    // This triggers textChanged again, but the text is now within the limit, so the second call
    // returns at once. The cursor is then moved to the end so typing continues there.
    ticketText->setPlainText(limitText(text));
    QTextCursor cursor = ticketText->textCursor();
    cursor.movePosition(QTextCursor::End);
    ticketText->setTextCursor(cursor);
}
