#include "dialogs/DialogRunner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <memory>

#include "dialogs/BaseMacDialog.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

int runDialogModal(BaseMacDialog &dialog)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        guiLog(VXLOGGER_NOTICE, "modal dialog run off the main thread\n");
        return -255;
    }
    // Shared with the listener, which may run on another thread (the key
    // search) and even after this function has returned.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    dialog.setEndListener([ended](int) {
        ended->store(true);
        // Wakes the loop below wherever the end came from.
        if (QCoreApplication *application = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                application, [] {}, Qt::QueuedConnection);
    });
    dialog.showInit();
    dialog.create();
    while (!ended->load())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    dialog.setEndListener({});
    dialog.destroy();
    return dialog.getAnswer();
}

}  // namespace VEXLOR
