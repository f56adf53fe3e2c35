#include "mainthread/AsyncCallEngine.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>

#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

namespace {

std::atomic<int> liveCount{0};
std::mutex handOver;

void *functionAddress(void (*fn)(void *)) { return reinterpret_cast<void *>(fn); }

// One posted call (func(funcData)). Runs at most once, and only while the
// engine that posted it lives; when it does not run, a bound call object
// behind the trampoline is freed with it.
class Functional {
public:
    Functional(std::shared_ptr<AsyncCallEngine::State> owner, void (*func)(void *), void *funcData)
        : owner(std::move(owner)), func(func), funcData(funcData)
    {}
    ~Functional() { drop(); }
    Functional(const Functional &) = delete;
    Functional &operator=(const Functional &) = delete;

    void run()
    {
        if (func == nullptr || !owner->active.load())
            return;  // dropped: freed by the destructor
        void (*call)(void *) = func;
        void *data = funcData;
        func = nullptr;
        funcData = nullptr;
        guiLog(VXLOGGER_NOTICE, "[%p(%p)]\n", functionAddress(call), data);
        call(data);
    }

private:
    void drop()
    {
        if (func == &vxtoken_gui_async_call_cb)
            delete static_cast<AsyncCallBase *>(funcData);
        func = nullptr;
        funcData = nullptr;
    }

    std::shared_ptr<AsyncCallEngine::State> owner;
    void (*func)(void *);
    void *funcData;
};

// Runs a posted Functional on the main thread and releases it.
struct AsyncRunner {
    static void run(const std::shared_ptr<Functional> &object)
    {
        {
            std::lock_guard<std::mutex> served(handOver);
        }
        if (object)
            object->run();
    }
};

}  // namespace

AsyncCallEngine::AsyncCallEngine() : shared(std::make_shared<State>()) { liveCount.fetch_add(1); }

AsyncCallEngine::~AsyncCallEngine()
{
    shared->active.store(false);
    liveCount.fetch_sub(1);
}

bool AsyncCallEngine::active() { return liveCount.load() > 0; }

int AsyncCallEngine::liveEngines() { return liveCount.load(); }

void AsyncCallEngine::async_call(void (*fn)(void *), void *arg) { post(shared, fn, arg); }

void AsyncCallEngine::async_call(std::unique_ptr<AsyncCallBase> call)
{
    post(shared, &vxtoken_gui_async_call_cb, call.release());
}

void AsyncCallEngine::post(const std::shared_ptr<State> &state, void (*fn)(void *), void *arg)
{
    auto call = std::make_shared<Functional>(state, fn, arg);
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr) {
        guiLog(VXLOGGER_ERROR, "no application object: call [%p(%p)] dropped\n", functionAddress(fn), arg);
        return;  // freed with `call`
    }
    // Queued to the application object, which lives on the main thread; an
    // event that is never served (the application ends first) is deleted
    // with the call, which frees what it owns. The hand-over lock orders the
    // posting thread's writes before the main thread's reads in a way race
    // detectors see (Qt's queue synchronises through its own futex locks).
    std::lock_guard<std::mutex> guard(handOver);
    QMetaObject::invokeMethod(
        app, [call] { AsyncRunner::run(call); }, Qt::QueuedConnection);
}

}  // namespace VEXLOR
