// A dialog shown in a PluginWindow. Derived dialogs build their window in
// create(), then call BaseMacDialog::create(), which keeps the window and
// shows it. Window work (create, show, destroy) runs on the main thread.
// The dialog object may be made on any thread and is deleted on the main
// thread once its window is built (a task posts the deletion there, as it
// posts destroy()). A window that outlives its dialog, deleted elsewhere or
// with a close still queued, is closed on the main thread and ends nothing.
//
// A dialog ends once per showing: by OK (1), Cancel (0), its own time-out
// (-1, see BaseDialog::timeoutMs) or, for the insert-key dialog,
// closeDialog(value) from its key search. Whatever comes first wins; later
// ends of the same showing are ignored. create() starts a showing: called
// again after an end, it offers the same window again.
#ifndef VXTOKEN_GUI_DIALOGS_BASEMACDIALOG_H
#define VXTOKEN_GUI_DIALOGS_BASEMACDIALOG_H

#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

#include "dialogs/BaseDialog.h"

namespace VEXLOR {

class BaseMacDialog;
class PluginWindow;

// The window's way back to its dialog. The dialog cuts it when it goes away,
// so a window that outlives its dialog (its closing is posted to the main
// thread) never reaches a deleted one.
class DialogLink {
public:
    explicit DialogLink(BaseMacDialog *d) : dialog(d) {}
    // Runs fn(dialog) while the dialog lives; false when it is gone.
    template <class F> bool with(F &&fn)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!dialog)
            return false;
        fn(*dialog);
        return true;
    }
    void cut()
    {
        std::lock_guard<std::mutex> guard(lock);
        dialog = nullptr;
    }

private:
    std::mutex lock;
    BaseMacDialog *dialog;
};

class BaseMacDialog : public virtual BaseDialog {
public:
    BaseMacDialog();
    ~BaseMacDialog() override;

    // Starts a showing of the window the derived create() built and shows
    // it. Derived classes build the window only when there is none yet.
    void create() override;
    void destroy() override;
    // Brings the window up, above other windows, with its time-out running;
    // nothing once the current showing has ended.
    virtual void show();

    // The window while it exists (main thread).
    PluginWindow *window() const;
    // Whether the current showing has ended.
    bool hasEnded() const { return ended.load(); }

    // The window tells of its end: 1 OK, 0 Cancel, -1 time-out (main thread).
    void windowEnded(int value);

    // Title of the dialogs that carry the host application's name.
    static QString hostDisplayName();

protected:
    // Takes the built window (main thread).
    void setWindow(PluginWindow *built);
    // What a window built for this dialog is handed (the builder's Pd).
    const std::shared_ptr<DialogLink> &dialogLink() const { return link; }
    // Called on the main thread when the window ends the dialog (value as in
    // windowEnded), before the answer is stored: after OK the dialog keeps
    // what the user entered.
    virtual void windowEnding(int value) { (void)value; }
    // A new showing: the dialog can end again.
    void beginShowing() { ended.store(false); }
    // Claims the end of the current showing; false when it has ended already.
    bool claimEnd() { return !ended.exchange(true); }
    // Hides the window from any thread (posted to the main thread when needed).
    void hideWindow();

private:
    void disposeWindow();

    std::shared_ptr<DialogLink> link;
    mutable std::mutex windowLock;
    QPointer<PluginWindow> win;
    std::atomic<bool> ended{false};
};

}  // namespace VEXLOR

#endif
