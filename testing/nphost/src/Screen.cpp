/*
 * Drives the application's visible top-level windows the way a test user would, finding them by
 * object name. The usual order is to find a shown window with findShown, then read a label or line
 * edit with textOf, fill a line edit with typeInto, or click a button with press. Each lookup
 * searches the given window's children by object name, and each action fails quietly on a null
 * window. Typing goes through synthetic key events, so the field reacts as it would to real
 * typing.
 */
#include "nphost/Screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

namespace nphost::screen {

namespace {

// Sends a press and then a release for the same key, synchronously and straight to the target, so
// the widget has handled both before this returns.
void sendKey(QWidget *target, int key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &release);
}

}  // namespace

std::vector<std::string> shownWindows()
{
    std::vector<std::string> names;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->isVisible())
            names.push_back(window->objectName().toStdString());
    }
    return names;
}

QWidget *findShown(const std::string &objectName)
{
    const QString name = QString::fromStdString(objectName);
    QWidget *found = nullptr;
    // Every visible top-level window is checked, so when several share the name the last one in
    // the list wins; hidden windows never match.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->objectName() == name)
            found = window;
    }
    return found;
}

std::string textOf(QWidget *window, const std::string &childName)
{
    if (!window)
        return "";
    const QString name = QString::fromStdString(childName);
    // A label is looked for before a line edit, so a label with the same child name shadows the
    // field; an empty string comes back when neither exists.
    if (auto *label = window->findChild<QLabel *>(name))
        return label->text().toStdString();
    if (auto *field = window->findChild<QLineEdit *>(name))
        return field->text().toStdString();
    return "";
}

bool typeInto(QWidget *window, const std::string &fieldName, const std::string &text)
{
    auto *field = window ? window->findChild<QLineEdit *>(QString::fromStdString(fieldName)) : nullptr;
    // Hidden or disabled fields are refused, so a test cannot type where a user could not.
    if (!field || !field->isVisible() || !field->isEnabled())
        return false;
    field->setFocus(Qt::OtherFocusReason);
    // Old text is replaced by selecting all of it and sending Backspace, which removes the
    // selection the way a keystroke would.
    if (!field->text().isEmpty()) {
        field->selectAll();
        sendKey(field, Qt::Key_Backspace, QString());
    }
    // Each character goes out as its own key event with key code 0 and the character as the event
    // text.
    for (const QChar c : QString::fromStdString(text))
        sendKey(field, 0, QString(c));
    return true;
}

bool press(QWidget *window, const std::string &buttonName)
{
    auto *button = window ? window->findChild<QAbstractButton *>(QString::fromStdString(buttonName)) : nullptr;
    if (!button || !button->isVisible() || !button->isEnabled())
        return false;
    // The button is clicked only when it is visible and enabled; false means nothing was clicked.
    button->click();
    return true;
}

}  // namespace nphost::screen
