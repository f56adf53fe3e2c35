/*
 * Keeps the process-wide shown hook and the list of shown dialog windows, and drives those windows
 * as a user would. Dialogs report through dialogWindowShown and dialogWindowClosed. The list holds
 * QPointer entries, so a deleted window reads as null: openDialogWindows skips it, and the next
 * report prunes it. The hook is guarded by a mutex because setDialogShownHook may run on any
 * thread, while the list is touched only on the main thread. The DialogDriver functions find
 * controls by object name and act only on visible ones (and, for buttons and fields, enabled
 * ones).
 */
#include "dialogs/DialogHook.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>

#include <algorithm>
#include <mutex>
#include <utility>

#include "dialogs/BaseMacDialog.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/PluginWindow.h"

namespace VEXLOR {

namespace {

// Guards shownHook only; shownWindows is not locked.
std::mutex hookLock;
DialogShownHook shownHook;
// Touched on the main thread only.
std::vector<QPointer<PluginWindow>> shownWindows;

void sendKey(QWidget *target, int key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    // Press then release are sent synchronously, so the target has handled a whole keystroke
    // before sendKey returns.
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(target, &release);
}

bool clickButton(PluginWindow &window, const char *name)
{
    // A missing, hidden or disabled button gives false without a click, so callers can tell that
    // nothing happened.
    auto *button = window.findChild<QAbstractButton *>(QString::fromLatin1(name));
    if (!button || !button->isVisible() || !button->isEnabled())
        return false;
    button->click();
    return true;
}

}  // namespace

DialogShownHook setDialogShownHook(DialogShownHook hook)
{
    std::lock_guard<std::mutex> guard(hookLock);
    DialogShownHook previous = std::move(shownHook);
    shownHook = std::move(hook);
    return previous;
}

std::vector<PluginWindow *> openDialogWindows()
{
    std::vector<PluginWindow *> open;
    // Entries keep the order of dialogWindowShown calls, so the back of the result is the newest
    // window.
    for (const QPointer<PluginWindow> &window : shownWindows) {
        if (window && window->isVisible())
            open.push_back(window.data());
    }
    return open;
}

PluginWindow *newestOpenDialogWindow()
{
    const std::vector<PluginWindow *> open = openDialogWindows();
    return open.empty() ? nullptr : open.back();
}

void dialogWindowShown(BaseMacDialog &dialog, PluginWindow &window)
{
    // Removes this window (one shown again) and null entries first, so each live window appears
    // once and moves to the back.
    dialogWindowClosed(&window);
    shownWindows.emplace_back(&window);
    DialogShownHook hook;
    {
        std::lock_guard<std::mutex> guard(hookLock);
        // The hook is copied under the lock and called outside it, so a hook may call
        // setDialogShownHook without deadlocking on the non-recursive mutex.
        hook = shownHook;
    }
    if (hook)
        hook(dialog, window);
}

void dialogWindowClosed(PluginWindow *window)
{
    shownWindows.erase(std::remove_if(shownWindows.begin(), shownWindows.end(),
                                      [window](const QPointer<PluginWindow> &w) { return !w || w == window; }),
                       shownWindows.end());
}

namespace DialogDriver {

bool pressOk(PluginWindow &window) { return clickButton(window, DialogNames::kOkButton); }

bool pressCancel(PluginWindow &window) { return clickButton(window, DialogNames::kCancelButton); }

bool typeText(PluginWindow &window, const char *fieldName, const QString &text)
{
    auto *field = window.findChild<QLineEdit *>(QString::fromLatin1(fieldName));
    if (!field || !field->isVisible() || !field->isEnabled())
        return false;
    field->setFocus(Qt::OtherFocusReason);
    // Select-all then Backspace clears the old text through the same key handling that typing
    // uses.
    if (!field->text().isEmpty()) {
        field->selectAll();
        sendKey(field, Qt::Key_Backspace, Qt::NoModifier, QString());
    }
    // Each character goes as its own key event with key code 0, carried only by the event text.
    for (const QChar c : text)
        sendKey(field, 0, Qt::NoModifier, QString(c));
    return true;
}

bool clickGenerateLink(PluginWindow &window)
{
    auto *link = window.findChild<QLabel *>(QString::fromLatin1(DialogNames::kGenerateLink));
    if (!link || !link->isVisible())
        return false;
    // The release at the label's centre reports no button still held, as after a real click.
    const QPointF at(link->width() / 2.0, link->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, link->mapToGlobal(at.toPoint()), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(link, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, link->mapToGlobal(at.toPoint()), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(link, &release);
    return true;
}

QString textOf(PluginWindow &window, const char *objectName)
{
    const QString name = QString::fromLatin1(objectName);
    // A label is tried before a field, so a label wins when both carry the name.
    if (auto *label = window.findChild<QLabel *>(name))
        return label->text();
    if (auto *field = window.findChild<QLineEdit *>(name))
        return field->text();
    return QString();
}

}  // namespace DialogDriver

}  // namespace VEXLOR
