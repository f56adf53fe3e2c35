#include "threads/pthread/Runnable.h"

#include <atomic>

#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace {

std::atomic<Runnable::ThreadCreator> threadCreator{&pthread_create};

// What the new thread receives: the object, and a reference that keeps a
// shared-owned object alive until run() has returned.
struct ThreadStart {
    Runnable *self;
    std::shared_ptr<Runnable> keepAlive;
};

unsigned long threadNumber(pthread_t id) { return static_cast<unsigned long>(id); }

}  // namespace

Runnable::Runnable() = default;

Runnable::~Runnable()
{
    threadLock.lock();
    const bool wasStarted = started;
    const pthread_t id = threadID;
    threadLock.unlock();
    if (wasStarted)
        VXGUI_CHECK("pthread_detach(threadID)", pthread_detach(id));
}

Runnable::ThreadCreator Runnable::setThreadCreator(ThreadCreator creator)
{
    return threadCreator.exchange(creator != nullptr ? creator : &pthread_create);
}

int Runnable::start()
{
    auto start = std::make_unique<ThreadStart>();
    start->self = this;
    start->keepAlive = weak_from_this().lock();

    // Reads of the state before the thread has set it see "running".
    Event::set(0);
    threadLock.lock();
    pthread_t id{};
    const int ret = threadCreator.load()(&id, nullptr, &Runnable::start_thread, start.get());
    if (ret == 0) {
        start.release();  // the thread owns it now
        threadID = id;
        started = true;
    }
    threadLock.unlock();
    VXGUI_CHECK("ret = pthread_create(&threadID, NULL, &start_thread, this)", ret);
    return ret;
}

void *Runnable::start_thread(void *arg)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(arg));
    Runnable *self = start->self;
    self->Event::set(0);
    self->run();
    self->Event::set(1);
    VEXLOR::guiLog(VXLOGGER_NOTICE, "thread(%lx) finished\n", threadNumber(pthread_self()));
    // The last reference may be this one: the object is then freed here, on
    // its own thread, after run() has returned.
    return nullptr;
}

bool Runnable::isFinished()
{
    threadLock.lock();
    const bool wasStarted = started;
    threadLock.unlock();
    return !wasStarted || Event::get() != 0;
}

int Runnable::stop(unsigned milliseconds)
{
    threadLock.lock();
    const pthread_t id = threadID;
    threadLock.unlock();
    VEXLOR::guiLog(VXLOGGER_WARNING, "stop thread(%lx)\n", threadNumber(id));
    if (isFinished())
        return 0;
    VEXLOR::guiLog(VXLOGGER_NOTICE, "cancel() on thread(%lx)\n", threadNumber(id));
    cancel();
    const int ret = Event::wait(milliseconds);
    VXGUI_CHECK("wait(join_timeout)", ret);
    return ret;
}
