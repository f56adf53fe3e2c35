/*
 * Manages a dialog's PluginWindow across threads. The window pointer is guarded by a mutex and
 * held in a QPointer, which reads null once Qt deletes the window. A close requested off the main
 * thread is queued to the window's thread. windowEnded lets only the first end of a showing
 * through, hides the window, then stores the answer through endDialog.
 */
#include "dialogs/BaseMacDialog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QThread>

#include "dialogs/DialogHook.h"
#include "dialogs/PluginWindow.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

namespace {

bool onMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void *currentThreadId() { return reinterpret_cast<void *>(QThread::currentThreadId()); }

// Closes a window that is going away; entered codes are cleared first.
void closeAndDelete(PluginWindow *window)
{
    // The time-out is stopped first, and every line edit is cleared, so typed codes do not stay in
    // memory until the deferred deletion runs.
    window->stopDeadline();
    for (QLineEdit *field : window->findChildren<QLineEdit *>())
        field->clear();
    dialogWindowClosed(window);
    window->hide();
    window->deleteLater();
}

}  // namespace

BaseMacDialog::BaseMacDialog() : link(std::make_shared<DialogLink>(this)) {}

BaseMacDialog::~BaseMacDialog()
{
    // The link is cut before disposing, so a close already queued for the window finds no dialog
    // to call back into.
    link->cut();
    disposeWindow();
}

void BaseMacDialog::create()
{
    beginShowing();
    show();
}

void BaseMacDialog::show()
{
    guiLog(VXLOGGER_DEBUG, "Dialog Show: %p threadid=%p\n", static_cast<void *>(this), currentThreadId());
    // Widgets are touched only on the main thread; a call from any other thread is logged and
    // ignored.
    if (!onMainThread()) {
        guiLog(VXLOGGER_NOTICE, "dialog shown off the main thread\n");
        return;
    }
    PluginWindow *window = this->window();
    if (!window || ended.load())
        return;
    window->show();
    window->raise();
    window->activateWindow();
    window->startDeadline(timeoutMs());
    guiLog(VXLOGGER_DEBUG, "End of Show. \n");
    dialogWindowShown(*this, *window);
}

void BaseMacDialog::destroy()
{
    guiLog(VXLOGGER_NOTICE, "DESTROY %p threadid=%p\n", static_cast<void *>(this), currentThreadId());
    disposeWindow();
}

PluginWindow *BaseMacDialog::window() const
{
    std::lock_guard<std::mutex> guard(windowLock);
    return win.data();
}

void BaseMacDialog::setWindow(PluginWindow *built)
{
    PluginWindow *old = nullptr;
    {
        std::lock_guard<std::mutex> guard(windowLock);
        old = win.data();
        win = built;
    }
    // Setting the same window again must not close and delete it.
    if (old && old != built)
        closeAndDelete(old);
}

void BaseMacDialog::windowEnded(int value)
{
    // Only the first end of a showing gets through. For example, an OK that arrives after the
    // time-out has already ended the showing returns here and stores no second answer.
    if (!claimEnd())
        return;
    windowEnding(value);
    if (PluginWindow *window = this->window()) {
        window->stopDeadline();
        window->hide();
        dialogWindowClosed(window);
    }
    endDialog(value);
}

void BaseMacDialog::hideWindow()
{
    std::lock_guard<std::mutex> guard(windowLock);
    PluginWindow *window = win.data();
    if (!window)
        return;
    if (onMainThread()) {
        window->stopDeadline();
        window->hide();
        dialogWindowClosed(window);
        return;
    }
    // Runs only while the window still exists.
    QMetaObject::invokeMethod(
        window,
        [window] {
            window->stopDeadline();
            window->hide();
            dialogWindowClosed(window);
        },
        Qt::QueuedConnection);
}

void BaseMacDialog::disposeWindow()
{
    PluginWindow *window = nullptr;
    {
        std::lock_guard<std::mutex> guard(windowLock);
        window = win.data();
        win.clear();
        if (!window)
            return;
        if (!onMainThread()) {
            // The window is closed where it lives.
            QMetaObject::invokeMethod(
                window, [window] { closeAndDelete(window); }, Qt::QueuedConnection);
            return;
        }
    }
    closeAndDelete(window);
}

QString BaseMacDialog::hostDisplayName() { return QGuiApplication::applicationDisplayName(); }

}  // namespace VEXLOR
