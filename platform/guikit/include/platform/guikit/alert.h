// An alert: a message box whose buttons answer 1000, 1001, 1002, ... in the
// order they were added, run either application-modal (the call returns the
// answer) or as a sheet on a window (the completion receives the answer and
// the caller's context).
#ifndef HALVANE_GUIKIT_ALERT_H
#define HALVANE_GUIKIT_ALERT_H

#include <QPointer>
#include <QString>
#include <QStringList>

#include <any>
#include <functional>

#include <QMessageBox>
class QWidget;

namespace halvane::gui {

// Answers of the buttons, first to fourth.
constexpr int kAlertFirstButtonReturn = 1000;
constexpr int kAlertSecondButtonReturn = 1001;
constexpr int kAlertThirdButtonReturn = 1002;

class Alert {
public:
    enum class Style { Warning, Informational, Critical };
    using Completion = std::function<void(int answer, const std::any &context)>;

    Alert();
    ~Alert();
    Alert(const Alert &) = delete;
    Alert &operator=(const Alert &) = delete;

    void setStyle(Style style) { style_ = style; }
    Style style() const { return style_; }
    void setMessageText(const QString &text) { message_ = text; }
    const QString &messageText() const { return message_; }
    void setInformativeText(const QString &text) { informative_ = text; }
    const QString &informativeText() const { return informative_; }
    // Buttons in order; with none the alert shows one "OK" button.
    void addButtonWithTitle(const QString &title) { buttons_ << title; }
    const QStringList &buttonTitles() const { return buttons_; }

    // Application-modal: returns the answer of the button pressed.
    int runModal();
    // Window-modal on the window (application-modal without one); returns at
    // once, the completion runs on the main thread when a button is pressed.
    void beginSheetModalForWindow(QWidget *window, Completion completion, std::any context = {});

    // The box while it shows (none otherwise), so tests can press its buttons.
    QMessageBox *box() const { return box_; }
    // The answer of a button of the box: 1000 for the first added.
    static int answerFor(QObject *button);

private:
    QMessageBox *makeBox(QWidget *parent);

    Style style_ = Style::Warning;
    QString message_;
    QString informative_;
    QStringList buttons_;
    QPointer<QMessageBox> box_;
};

}  // namespace halvane::gui

#endif
