/*
 * Builds a QMessageBox from the alert's style, texts and button titles, and tags each button with
 * its answer in a property. runModal blocks on the box and reads the clicked button's tag. The
 * sheet form opens the box and hands the tag to the completion when a button is clicked. box_
 * follows the most recent box while it lives.
 */
#include "platform/guikit/alert.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QVariant>

namespace halvane::gui {

Alert::Alert() = default;

// A box still alive when the alert goes is deleted through the event loop, not at once.
Alert::~Alert()
{
    if (box_)
        box_->deleteLater();
}

QMessageBox *Alert::makeBox(QWidget *parent)
{
    auto *box = new QMessageBox(parent);
    // The window manager lists the alert under the application's name.
    box->setWindowTitle(QGuiApplication::applicationDisplayName());
    switch (style_) {
    case Style::Warning:
        box->setIcon(QMessageBox::Warning);
        break;
    case Style::Informational:
        box->setIcon(QMessageBox::Information);
        break;
    case Style::Critical:
        box->setIcon(QMessageBox::Critical);
        break;
    }
    box->setText(message_);
    box->setInformativeText(informative_);
    // With no titles added, a single "OK" button answers kAlertFirstButtonReturn.
    const QStringList titles = buttons_.isEmpty() ? QStringList{QStringLiteral("OK")} : buttons_;
    for (int i = 0; i < titles.size(); ++i) {
        // Every button is an accept-role button, so the box does not reorder
        // them; the first is the default, as the first button of an alert is.
        QPushButton *button = box->addButton(titles[i], QMessageBox::AcceptRole);
        // The answer is 1000 plus the index, so the third title answers 1002; answerFor reads it
        // back.
        button->setProperty("halvaneAlertAnswer", kAlertFirstButtonReturn + i);
        if (i == 0)
            box->setDefaultButton(button);
    }
    box_ = box;
    return box;
}

// A null button, or one without the property, answers as the first button.
int Alert::answerFor(QObject *button)
{
    if (!button)
        return kAlertFirstButtonReturn;
    const QVariant answer = button->property("halvaneAlertAnswer");
    return answer.isValid() ? answer.toInt() : kAlertFirstButtonReturn;
}

int Alert::runModal()
{
    QMessageBox *box = makeBox(nullptr);
    box->setWindowModality(Qt::ApplicationModal);
    box->exec();
    // The answer is read before deleteLater, while the box is still valid.
    const int answer = answerFor(box->clickedButton());
    box->deleteLater();
    return answer;
}

void Alert::beginSheetModalForWindow(QWidget *window, Completion completion, std::any context)
{
    QMessageBox *box = makeBox(window);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box is the connection's context, so the lambda with its completion and context goes away
    // with the box.
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [box, completion = std::move(completion), context = std::move(context)](QAbstractButton *b) {
                         const int answer = answerFor(b);
                         // The box is hidden before the completion runs.
                         box->hide();
                         if (completion)
                             completion(answer, context);
                     });
    // open() returns at once, unlike exec(); the answer arrives only through buttonClicked.
    box->open();
}

}  // namespace halvane::gui
