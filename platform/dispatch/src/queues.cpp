#include "platform/dispatch.h"

#include "pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace halvane::dispatch {
namespace {

// The queues whose blocks the calling thread is running, innermost last.
thread_local std::vector<const Queue *> currentQueues;

constexpr int kPriorities = 4;
// Threads kept even when idle; more are added while every thread is busy
// (a block that waits for another block must not stop the pool), up to the
// limit, and the extra ones leave after a while without work.
constexpr size_t kLimit = 256;
constexpr auto kIdleExit = std::chrono::seconds(5);

}  // namespace

Pool &Pool::instance()
{
    // Never destroyed: detached workers may still touch it while the process ends.
    static Pool *pool = new Pool;
    return *pool;
}

Pool::Pool() : baseThreads_(std::max(2u, std::thread::hardware_concurrency())) {}

void Pool::submit(Priority priority, Block job)
{
    std::unique_lock lock(mutex_);
    jobs_[static_cast<int>(priority)].push_back(std::move(job));
    ++queued_;
    ++outstanding_;
    if (queued_ > idle_ && threads_ < kLimit) {
        ++threads_;
        std::thread([this] { work(); }).detach();
    } else {
        wake_.notify_one();
    }
}

void Pool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        Block job;
        for (auto &list : jobs_) {
            if (!list.empty()) {
                job = std::move(list.front());
                list.pop_front();
                break;
            }
        }
        if (job) {
            --queued_;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (--outstanding_ == 0)
                quiet_.notify_all();
            continue;
        }
        ++idle_;
        const bool woken = wake_.wait_for(lock, kIdleExit, [this] { return queued_ > 0; });
        --idle_;
        if (!woken && threads_ > baseThreads_) {
            --threads_;
            return;
        }
    }
}

bool Pool::drain(Nanos limit)
{
    std::unique_lock lock(mutex_);
    return quiet_.wait_for(lock, limit, [this] { return outstanding_ == 0; });
}

bool Queue::isCurrent() const
{
    return std::find(currentQueues.begin(), currentQueues.end(), this) != currentQueues.end();
}

void Queue::runBlock(const Block &block)
{
    currentQueues.push_back(this);
    struct Pop {
        ~Pop() { currentQueues.pop_back(); }
    } pop;
    block();
}

void Queue::sync(const Block &block)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto done = std::make_shared<Done>();
    async([block, done] {
        try {
            block();
        } catch (...) {
            done->error = std::current_exception();
        }
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
    if (done->error)
        std::rethrow_exception(done->error);
}

namespace {

class GlobalQueue : public Queue {
public:
    GlobalQueue(std::string label, Priority priority) : Queue(std::move(label)), priority_(priority) {}

    void async(Block block) override
    {
        Pool::instance().submit(priority_, [this, block = std::move(block)] { runBlock(block); });
    }

    // A concurrent queue needs no turn: the block runs on the caller's thread.
    void sync(const Block &block) override { runBlock(block); }

private:
    Priority priority_;
};

class SerialQueue : public Queue {
public:
    SerialQueue(std::string label, Priority target) : Queue(std::move(label)), target_(target) {}

    void async(Block block) override
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        if (!scheduled_) {
            scheduled_ = true;
            // The job holds the queue, so released queues still run their blocks.
            Pool::instance().submit(target_, [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] {
                self->drainSome();
            });
        }
    }

    void sync(const Block &block) override
    {
        if (isCurrent()) {
            std::fprintf(stderr, "dispatch: sync onto queue \"%s\" from its own block would wait for ever\n",
                         label().c_str());
            std::abort();
        }
        Queue::sync(block);
    }

private:
    // Runs a few blocks, then gives the pool back so other queues get a turn.
    void drainSome()
    {
        for (int i = 0; i < 16; ++i) {
            Block block;
            {
                std::lock_guard lock(mutex_);
                if (blocks_.empty()) {
                    scheduled_ = false;
                    return;
                }
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            runBlock(block);
        }
        Pool::instance().submit(target_, [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] {
            self->drainSome();
        });
    }

    Priority target_;
    std::mutex mutex_;
    std::deque<Block> blocks_;
    bool scheduled_ = false;
};

}  // namespace

QueuePtr createSerialQueue(std::string label, Priority target)
{
    return std::make_shared<SerialQueue>(std::move(label), target);
}

QueuePtr globalQueue(Priority priority)
{
    static const QueuePtr queues[kPriorities] = {
        std::make_shared<GlobalQueue>("global.high", Priority::High),
        std::make_shared<GlobalQueue>("global.default", Priority::Default),
        std::make_shared<GlobalQueue>("global.low", Priority::Low),
        std::make_shared<GlobalQueue>("global.background", Priority::Background),
    };
    return queues[static_cast<int>(priority)];
}

bool drain(Nanos limit)
{
    return Pool::instance().drain(limit);
}

}  // namespace halvane::dispatch
