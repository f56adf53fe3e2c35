// The parts of a dialog that the task waiting for its answer sees.
//
// A dialog object may be made on any thread; its window is built (create()),
// shown and closed (destroy()) on the main thread only. The window ends the
// dialog with endDialog(value): 1 for OK (or a found key), 0 for Cancel and
// -1 when the dialog's own time-out ran out. endDialog is safe from any
// thread (the insert-key search ends its dialog from its own thread); it
// stores the answer and then calls the end listener, which is how a waiting
// task (or DialogRunner) learns of the answer.
//
// A task thread that needs an answer: sets the end listener (to signal what
// it waits on), posts create() to the main thread, calls showInit(), waits
// up to timeoutMs() (0: without limit) and reads getAnswer() (-1 when its
// wait ran out); then it posts destroy() and the deletion of the dialog to
// the main thread.
#ifndef VXTOKEN_GUI_DIALOGS_BASEDIALOG_H
#define VXTOKEN_GUI_DIALOGS_BASEDIALOG_H

#include <atomic>
#include <functional>
#include <mutex>

namespace VEXLOR {

class BkgTask;

// Shared by every dialog and by the key search behind the insert-key dialog:
// the task the dialog belongs to (NULL for a dialog shown without a task).
class _Common {
public:
    virtual ~_Common() = default;
    BkgTask *task = nullptr;
};

class BaseDialog : public virtual _Common {
public:
    using EndListener = std::function<void(int value)>;

    BaseDialog() = default;
    BaseDialog(const BaseDialog &) = delete;
    BaseDialog &operator=(const BaseDialog &) = delete;
    ~BaseDialog() override = default;

    // Builds and shows the window (main thread).
    virtual void create() = 0;
    // Closes the window and forgets it (main thread); nothing when there is none.
    virtual void destroy() = 0;
    // Stores value as the answer and tells the end listener.
    virtual void endDialog(int value);
    // Before each wait: the answer goes back to 0 (declined).
    virtual void showInit();

    // The answer the dialog ended with (0 until it ends).
    int getAnswer() const { return answer.load(); }

    // Called by endDialog, on the thread that ended the dialog. Set it before
    // the window is created; an empty function removes it.
    void setEndListener(EndListener listener);

    // How long a task waits for this dialog, after the test scale
    // (DialogTimeouts.h); 0 = without limit. The window ends itself with -1
    // when this time has passed since it was shown.
    unsigned timeoutMs() const;
    // The same before scaling.
    virtual unsigned nominalTimeoutMs() const { return 0; }

private:
    std::atomic<int> answer{0};
    std::mutex listenerLock;
    EndListener endListener;
};

}  // namespace VEXLOR

#endif
