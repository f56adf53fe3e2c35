// The dialogs instance: one token-library context, the tasks started on it,
// the host's settings and the route of its calls to the main thread.
//
// Life cycle, as the exported functions drive it:
//   create:  vxtoken_addRef(context); auto *i = new vxtoken_gui_instance(context);
//            (the engine starts and the pool is empty here), then the callback,
//            the log function and the other settings.
//   start:   i->pool.start(std::make_shared<VEXLOR::AuthenticationTask>(i, ...))
//   abort:   i->pool.stopAll();
//   release: i->pool.stopAll(); vxtoken_releaseContext(i->context); delete i;
// Deleting it deletes the remaining tasks (each is stopped once more, up to
// the pool's stop time-out), cuts the tasks' link to it (a task thread that
// outlives the release can no longer reach it) and ends its engine (its calls
// still waiting for the main loop are dropped; other instances' calls are not
// affected). Every task holds a reference of its own on the context, so a
// task thread never uses a context that has been destroyed.
#ifndef VXTOKEN_GUI_INSTANCE_INSTANCE_H
#define VXTOKEN_GUI_INSTANCE_INSTANCE_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "instance/InstanceLink.h"
#include "mainthread/AsyncCall.h"
#include "mainthread/AsyncCallEngine.h"
#include "threads/pthread/ThreadPool.h"
#include "vxtoken.h"
#include "vxtoken_gui.h"

// Flags bit 0 = modal (data id 5); the pointer is the parent window (id 1).
struct GuiSettings {
    uint64_t flags = 0;
    void *parentWindow = nullptr;
};

struct vxtoken_gui_instance {
    explicit vxtoken_gui_instance(VXTokenContext context);
    ~vxtoken_gui_instance();
    vxtoken_gui_instance(const vxtoken_gui_instance &) = delete;
    vxtoken_gui_instance &operator=(const vxtoken_gui_instance &) = delete;

    VEXLOR::AsyncCallEngine engine;
    ThreadPool pool;
    GuiSettings GUI;
    VXTokenContext context;
    // Copy of the last operation, authentication or user-commands result,
    // with buffers of its own (the result handed to the task's callback is
    // freed once the callback has returned; this copy stays until the next
    // such result or the release). Written by task threads under the link's
    // lock through storeLastResult.
    VXTokenResult lastResult{};
    // Data id 7; "Unknown" until set. Use the accessors below.
    std::string applicationName{"Unknown"};
    // Data ids 4 and 3: read by task threads, written by the host.
    std::atomic<void *> asyncCallData{nullptr};
    std::atomic<vxtoken_gui_async_call_fn> asyncCall{nullptr};
    const std::shared_ptr<VEXLOR::InstanceLink> link;

    // fn(arg) on the main thread, through the host dispatcher when set,
    // otherwise the library's own engine. Never waits for fn to run.
    void async_call(void (*fn)(void *), void *arg);
    // The same with a bound call object (freed when it is dropped).
    void async_call(std::unique_ptr<VEXLOR::AsyncCallBase> call);
    template <class F> void post(F &&f) { async_call(VEXLOR::bindCall(std::forward<F>(f))); }

    // Replaces the last result with a copy of result (texts and session key
    // duplicated; the session key of the previous copy is wiped). Called with
    // the link's lock held.
    void storeLastResult(const VXTokenResult &result);

    // Who asked for the running tasks (a web page's or extension's origin),
    // as the host reports it; shown by the confirmation dialog beside the
    // service name the ticket claims. NULL or "" clears it. The pointer
    // stays valid until the next set or the release.
    void setRequesterOrigin(const char *origin);
    const char *requesterOriginText();
    std::string requesterOriginCopy();

    // Thread-safe access to the application name (NULL sets "Unknown"). The
    // pointer stays valid until the next set or the release.
    void setApplicationName(const char *name);
    const char *applicationNameText();
    std::string applicationNameCopy();

private:
    std::mutex nameLock;
    std::string requesterOrigin;  // guarded by nameLock
};

#endif
