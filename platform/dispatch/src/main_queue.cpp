// The main queue: each block travels to the Qt main thread as one posted
// event, so any event loop running there (the application's, or a modal
// dialog's nested one) runs it, in the order the blocks were queued.
#include "platform/dispatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <sys/syscall.h>
#include <unistd.h>

namespace halvane::dispatch {
namespace {

const QEvent::Type kRunEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class MainQueue;

class Receiver : public QObject {
public:
    explicit Receiver(MainQueue *queue) : queue_(queue) {}
    bool event(QEvent *e) override;

private:
    MainQueue *queue_;
};

class MainQueue : public Queue {
public:
    MainQueue() : Queue("main") {}

    void async(Block block) override
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        postLocked(1);
    }

    void sync(const Block &block) override
    {
        if (isMainThread()) {
            runBlock(block);
            return;
        }
        Queue::sync(block);
    }

    // Runs the oldest queued block, if any.
    bool runOne()
    {
        Block block;
        {
            std::lock_guard lock(mutex_);
            if (blocks_.empty())
                return false;
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        runBlock(block);
        return true;
    }

    int runPending()
    {
        size_t count;
        {
            std::lock_guard lock(mutex_);
            count = blocks_.size();
        }
        int ran = 0;
        while (count-- > 0 && runOne())
            ++ran;
        return ran;
    }

private:
    // Posts one run event per block; blocks queued before the application
    // existed get their events once it does.
    void postLocked(size_t events)
    {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) {
            unposted_ += events;
            return;
        }
        if (!receiver_) {
            receiver_ = new Receiver(this);  // lives as long as the process
            receiver_->moveToThread(app->thread());
            events += unposted_;
            unposted_ = 0;
        }
        for (size_t i = 0; i < events; ++i)
            QCoreApplication::postEvent(receiver_, new QEvent(kRunEvent));
    }

    std::mutex mutex_;
    std::deque<Block> blocks_;
    Receiver *receiver_ = nullptr;
    size_t unposted_ = 0;
};

bool Receiver::event(QEvent *e)
{
    if (e->type() != kRunEvent)
        return QObject::event(e);
    queue_->runOne();
    return true;
}

MainQueue &theMainQueue()
{
    // Never destroyed: its receiver lives in Qt's main thread until the end.
    static const auto *queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return **queue;
}

}  // namespace

QueuePtr mainQueue() { return theMainQueue().shared_from_this(); }

bool isMainThread()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        return QThread::currentThread() == app->thread();
    return ::syscall(SYS_gettid) == ::getpid();
}

int runMainQueuePending() { return theMainQueue().runPending(); }

}  // namespace halvane::dispatch
