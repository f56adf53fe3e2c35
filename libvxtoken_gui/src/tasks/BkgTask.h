// A task of a dialogs instance: a Runnable whose thread runs one token-library
// operation (or a host function) with the task as the operation's userData,
// so that the event handler finds the task, shows its dialogs on the main
// thread and waits for their answers on the answer event.
//
// Tasks are made with std::make_shared and handed to the instance's pool; the
// pool (and, while it runs, the task's own thread) owns them. A task keeps
// its own reference on the instance's context for its whole life, and
// reaches the instance only through the instance's link, so a thread that
// outlives the instance's release neither uses freed memory nor delivers
// anything.
#ifndef VXTOKEN_GUI_TASKS_BKGTASK_H
#define VXTOKEN_GUI_TASKS_BKGTASK_H

#include <memory>
#include <string>
#include <utility>

#include "instance/InstanceLink.h"
#include "mainthread/AsyncCall.h"
#include "threads/pthread/Event.h"
#include "threads/pthread/Runnable.h"
#include "vxtoken.h"

struct vxtoken_gui_instance;

namespace VEXLOR {

class BkgTask : public Runnable {
public:
    static constexpr unsigned kStopTimeoutMs = 5000;

    explicit BkgTask(vxtoken_gui_instance *instance);
    ~BkgTask() override;

    // Ends the current dialog wait of the task at once and makes every later
    // one end at once with "declined".
    void cancel() override;

    // Every dialog of the task resets it to 0 and waits on it; a dialog's end
    // sets it to 1; cancel() sets it to -1 for good.
    ::Event &answerEvent() { return answer; }

    // The owning instance. Valid only while the instance lives; task threads
    // go through link() (or the helpers below) instead.
    vxtoken_gui_instance *instance() const { return owner; }
    const std::shared_ptr<InstanceLink> &link() const { return instanceLink; }
    // The instance's context; the task holds a reference of its own on it.
    VXTokenContext context() const { return ctx; }

    // The pointer handed to the token library as userData (parameter 1) and to
    // background functions; fromUserData turns it back into the task.
    void *userData() { return static_cast<void *>(this); }
    static BkgTask *fromUserData(void *data) { return static_cast<BkgTask *>(data); }

    // The instance's async_call, safe after the instance's release (the call
    // is then dropped and freed on the main thread).
    void async_call(void (*fn)(void *), void *arg) { instanceLink->async_call(fn, arg); }
    void async_call(std::unique_ptr<AsyncCallBase> call) { instanceLink->async_call(std::move(call)); }
    template <class F> void post(F &&f) { async_call(bindCall(std::forward<F>(f))); }

    // The instance's application name ("Unknown" once it is released).
    std::string applicationName();
    // The requester's origin the host gave the instance ("" when none).
    std::string requesterOrigin();

    // The live task whose userData() is data, kept alive while the caller
    // holds the result; empty when data is no task of this library (a host
    // that ran its own operation on the context with other user data) or the
    // task is going away.
    static std::shared_ptr<BkgTask> liveTask(void *data);

protected:
    // Copies result into the instance's last result while the instance lives.
    void storeLastResult(const VXTokenResult &result);

private:
    ::Event answer;
    vxtoken_gui_instance *owner;
    std::shared_ptr<InstanceLink> instanceLink;
    VXTokenContext ctx;
    bool holdsContext = false;
};

}  // namespace VEXLOR

#endif
