// A support request: a description of at most 20,000 characters and,
// optionally, the user's name and e-mail address. It cannot be submitted
// while an earlier request is still being sent.
#ifndef DASHBOARD_SUPPORTDIALOG_H
#define DASHBOARD_SUPPORTDIALOG_H

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

class DashboardWindow;

class Ui_SupportDialog {
public:
    QWidget *verticalLayoutWidget_2;
    QVBoxLayout *verticalLayout_2;
    QHBoxLayout *horizontalLayout_3;
    QLabel *label;
    QSpacerItem *horizontalSpacer_3;
    QPlainTextEdit *ticketText;
    QHBoxLayout *horizontalLayout_4;
    QGridLayout *gridLayout;
    QLabel *label_4;
    QLineEdit *Name;
    QLabel *label_2;
    QLineEdit *Email;
    QSpacerItem *horizontalSpacer_4;
    QLabel *label_3;
    QHBoxLayout *horizontalLayout;
    QSpacerItem *horizontalSpacer;
    QPushButton *submitButton;
    QPushButton *cancelButton;

    void setupUi(QDialog *SupportDialog);
    void retranslateUi(QDialog *SupportDialog);
};

namespace Ui {
class SupportDialog : public Ui_SupportDialog {};
}  // namespace Ui

class SupportDialog : public QDialog, public Ui::SupportDialog {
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

public slots:
    void slotSubmit();
    void on_edit_textChanged();

private:
    void build();
    std::function<bool()> senderBusy;
};

#endif
