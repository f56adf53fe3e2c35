// The library's own route to the main thread: a call is posted to the Qt
// main loop of the process (the thread of the application object) and runs
// there when the loop serves its events. A host without a running loop
// receives nothing until its loop runs.
//
// Every engine belongs to one dialogs instance. Calls posted through an
// engine that has ended by the time the main loop serves them are dropped:
// the function is not called, and a bound call object handed with the
// trampoline vxtoken_gui_async_call_cb is freed (with whatever it owns).
// Other engines' calls are not affected.
#ifndef VXTOKEN_GUI_MAINTHREAD_ASYNCCALLENGINE_H
#define VXTOKEN_GUI_MAINTHREAD_ASYNCCALLENGINE_H

#include <atomic>
#include <memory>

#include "mainthread/AsyncCall.h"

namespace VEXLOR {

class AsyncCallEngine {
public:
    // What a posted call keeps of its engine: whether it still delivers.
    struct State {
        std::atomic<bool> active{true};
    };

    AsyncCallEngine();
    ~AsyncCallEngine();
    AsyncCallEngine(const AsyncCallEngine &) = delete;
    AsyncCallEngine &operator=(const AsyncCallEngine &) = delete;

    // Posts fn(arg) to the main thread and returns at once.
    void async_call(void (*fn)(void *), void *arg);
    void async_call(std::unique_ptr<AsyncCallBase> call);

    // The engine's delivery state; outlives the engine.
    std::shared_ptr<State> state() const { return shared; }

    // Posts through an engine's state: delivered while that engine lives,
    // dropped (and freed, on the main thread) once it has ended.
    static void post(const std::shared_ptr<State> &state, void (*fn)(void *), void *arg);

    // True while any engine of the process lives.
    static bool active();
    static int liveEngines();

private:
    std::shared_ptr<State> shared;
};

}  // namespace VEXLOR

#endif
