#include "events/ThreadedDialog.h"

#include <utility>

#include "tasks/BkgTask.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

ThreadedDialog::ThreadedDialog(BkgTask &t, std::shared_ptr<BaseMacDialog> dialog) : task(t), dlg(std::move(dialog))
{
    dlg->task = &task;
    // The window's end wakes the waiting task. The task may be gone by the
    // time a late end comes (the key search ends its dialog from its own
    // thread): the listener then holds a reference while it signals, or does
    // nothing.
    std::weak_ptr<Runnable> owner = task.weak_from_this();
    ::Event *answer = &task.answerEvent();
    dlg->setEndListener([owner, answer](int) {
        if (std::shared_ptr<Runnable> alive = owner.lock())
            answer->set(1);
    });
}

ThreadedDialog::~ThreadedDialog()
{
    dlg->setEndListener({});
    // The window is closed and the dialog freed where the window lives; a
    // call that is dropped (the instance is gone) still frees the dialog,
    // which closes its window on the main thread.
    task.post([dialog = std::move(dlg)]() mutable {
        dialog->destroy();
        dialog.reset();
    });
}

int ThreadedDialog::showModal(unsigned timeoutMs)
{
    dlg->showInit();
    // The event is reset before the window can end the dialog, so that an end
    // that comes at once (a key already there) is not lost. A cancelled task
    // keeps its -1.
    const int state = task.answerEvent().set(0);
    guiLog(VXLOGGER_DEBUG, "before modal wait %p\n", static_cast<void *>(dlg.get()));
    int waitResult = 0;
    if (state >= 0) {
        task.post([dialog = dlg] { dialog->create(); });
        waitResult = task.answerEvent().wait(timeoutMs);
    }
    const int answer = dlg->getAnswer();
    guiLog(VXLOGGER_DEBUG, "after modal wait %p, result = %d, waitResult = %X\n", static_cast<void *>(dlg.get()),
           answer, static_cast<unsigned>(waitResult));
    return waitResult != 0 ? -1 : answer;
}

}  // namespace VEXLOR
