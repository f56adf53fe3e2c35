// The bridge between a task thread that needs an answer and a dialog whose
// window lives on the main thread. The task thread builds the dialog, wraps
// it here and calls showModal: the window is created (or offered again) on
// the main thread through the task's instance, and the task thread sleeps on
// the task's answer event until the window ends the dialog, the wait runs
// out or the task is cancelled. Going out of scope closes the window and
// frees the dialog on the main thread.
#ifndef VXTOKEN_GUI_EVENTS_THREADEDDIALOG_H
#define VXTOKEN_GUI_EVENTS_THREADEDDIALOG_H

#include <memory>

#include "dialogs/BaseMacDialog.h"

namespace VEXLOR {

class BkgTask;

class ThreadedDialog {
public:
    ThreadedDialog(BkgTask &task, std::shared_ptr<BaseMacDialog> dialog);
    ~ThreadedDialog();
    ThreadedDialog(const ThreadedDialog &) = delete;
    ThreadedDialog &operator=(const ThreadedDialog &) = delete;

    // Shows the dialog and waits up to timeoutMs (0 = without limit) for its
    // end: the dialog's answer (1 OK or a found key, 0 Cancel), -1 when the
    // wait ran out. A cancelled task is answered 0 at once without a window.
    // May be called again after an end: the same dialog is offered again.
    int showModal(unsigned timeoutMs);

    BaseMacDialog &dialog() { return *dlg; }

private:
    BkgTask &task;
    std::shared_ptr<BaseMacDialog> dlg;
};

}  // namespace VEXLOR

#endif
