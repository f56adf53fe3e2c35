/*
 * Stores each dialog's answer and hands it to the end listener, and scales the dialog's nominal
 * time-out.
 */
#include "dialogs/BaseDialog.h"

#include <utility>

#include "dialogs/DialogTimeouts.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

void BaseDialog::endDialog(int value)
{
    guiLog(VXLOGGER_DEBUG, "endDialog \n");
    answer.store(value);
    EndListener listener;
    {
        std::lock_guard<std::mutex> guard(listenerLock);
        // The listener is copied under the lock and called after the lock is released. A listener
        // can therefore call setEndListener without deadlocking.
        listener = endListener;
    }
    if (listener)
        listener(value);
}

void BaseDialog::showInit() { answer.store(0); }

void BaseDialog::setEndListener(EndListener listener)
{
    std::lock_guard<std::mutex> guard(listenerLock);
    endListener = std::move(listener);
}

unsigned BaseDialog::timeoutMs() const { return scaledTimeoutMs(nominalTimeoutMs()); }

}  // namespace VEXLOR
