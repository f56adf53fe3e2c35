// A support request: a description of at most 20,000 characters and,
// optionally, the user's name and e-mail address. It cannot be submitted
// while an earlier request is still being sent.
#ifndef DASHBOARD_SUPPORTDIALOG_H
#define DASHBOARD_SUPPORTDIALOG_H

#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <functional>

class DashboardWindow;

class SupportDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxText = 20000;

    // Asks the window's ticket sender whether a request is still on its
    // way; the window is not owned and not the dialog's parent.
    explicit SupportDialog(DashboardWindow *window);
    // The same with any test of "still sending".
    explicit SupportDialog(std::function<bool()> senderBusy);

    // text cut to at most kMaxText UTF-16 units, never inside a character
    // that takes two of them.
    static QString limitText(const QString &text);

    // The form's fields and buttons, for the caller that reads them back.
    QPlainTextEdit *ticketText = nullptr;
    QLineEdit *Name = nullptr;
    QLineEdit *Email = nullptr;
    QPushButton *submitButton = nullptr;
    QPushButton *cancelButton = nullptr;

public slots:
    void slotSubmit();
    void on_edit_textChanged();

private:
    void build();
    std::function<bool()> senderBusy;
};

#endif
