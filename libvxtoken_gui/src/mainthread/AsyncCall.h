// Bound call objects: one heap object holding a callable and what it needs,
// handed across threads as the argument of the trampoline
// vxtoken_gui_async_call_cb. The trampoline runs the callable once and frees
// the object. A call that is dropped instead (its instance was released) is
// only freed: whatever the callable owns is released by its destructor, so a
// callable should own its payload (a result, a dialog to delete) by value or
// by smart pointer.
#ifndef VXTOKEN_GUI_MAINTHREAD_ASYNCCALL_H
#define VXTOKEN_GUI_MAINTHREAD_ASYNCCALL_H

#include <memory>
#include <type_traits>
#include <utility>

namespace VEXLOR {

class AsyncCallBase {
public:
    virtual ~AsyncCallBase() = default;
    virtual void invoke() = 0;
};

template <class F> class BoundCall final : public AsyncCallBase {
public:
    explicit BoundCall(F &&f) : callable(std::move(f)) {}
    void invoke() override { callable(); }

private:
    F callable;
};

template <class F> std::unique_ptr<AsyncCallBase> bindCall(F &&f)
{
    return std::make_unique<BoundCall<std::decay_t<F>>>(std::forward<F>(f));
}

}  // namespace VEXLOR

extern "C" {
// Runs the bound call object arg once and frees it.
void vxtoken_gui_async_call_cb(void *arg);
}

#endif
