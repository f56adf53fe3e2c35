#include "platform/dispatch.h"

#include "pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <unistd.h>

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
// How long the exit waits for blocks that are still running; one that runs
// longer is left behind (the pool and the queues are never freed, so it
// finds them whole).
constexpr auto kExitWait = std::chrono::seconds(5);

// Set on the pool's worker threads.
thread_local bool onWorker = false;

void stopAtExit() { Pool::instance().stop(kExitWait); }

}  // namespace

Pool &Pool::instance()
{
    // Never destroyed: detached workers may still touch it while the process
    // ends. The exit hook is registered once the pool exists, so it runs
    // before the static objects made earlier are destroyed, and those are
    // what the blocks can reach.
    static Pool *pool = [] {
        auto *p = new Pool;
        std::atexit(stopAtExit);
        return p;
    }();
    return *pool;
}

Pool::Pool() : pid_(::getpid()), baseThreads_(std::max(2u, std::thread::hardware_concurrency())) {}

void Pool::submit(Priority priority, Block job)
{
    std::unique_lock lock(mutex_);
    if (stopping()) {
        // Dropped outside the lock: what the job holds may queue more work.
        lock.unlock();
        job = nullptr;
        return;
    }
    if (pid_ != ::getpid()) {
        // A forked child has none of its parent's workers.
        pid_ = ::getpid();
        threads_ = idle_ = running_ = 0;
        outstanding_ = queued_;
    }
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
    onWorker = true;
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
            ++running_;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            --running_;
            if (--outstanding_ == 0)
                quiet_.notify_all();
            if (stopping())
                stopped_.notify_all();
            continue;
        }
        if (stopping()) {
            --threads_;
            return;
        }
        ++idle_;
        const bool woken = wake_.wait_for(lock, kIdleExit, [this] { return queued_ > 0 || stopping(); });
        --idle_;
        if (stopping() || (!woken && threads_ > baseThreads_)) {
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

void Pool::stop(Nanos limit)
{
    std::array<std::deque<Block>, 4> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping())
            return;
        stopping_.store(true, std::memory_order_release);
        dropped.swap(jobs_);
        outstanding_ -= queued_;
        queued_ = 0;
        if (outstanding_ == 0)
            quiet_.notify_all();
        wake_.notify_all();
    }
    // What the dropped jobs hold (serial queues with their waiting blocks,
    // groups) is released here, while everything it may reach still exists.
    for (auto &list : dropped)
        list.clear();
    std::unique_lock lock(mutex_);
    if (pid_ != ::getpid())
        return;  // a forked child: the running jobs are its parent's
    const size_t own = onWorker ? 1 : 0;
    stopped_.wait_for(lock, limit, [&] { return running_ <= own; });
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
            Pool::instance().submit(
                target_, [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drainSome(); });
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
                // At exit the blocks still waiting are dropped with the queue.
                if (blocks_.empty() || Pool::instance().stopping()) {
                    scheduled_ = false;
                    return;
                }
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            runBlock(block);
        }
        Pool::instance().submit(
            target_, [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drainSome(); });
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
    // Never destroyed, like the pool: a block that outlives the exit's wait
    // may still queue onto them.
    static const auto *queues = new std::array<QueuePtr, kPriorities>{
        std::make_shared<GlobalQueue>("global.high", Priority::High),
        std::make_shared<GlobalQueue>("global.default", Priority::Default),
        std::make_shared<GlobalQueue>("global.low", Priority::Low),
        std::make_shared<GlobalQueue>("global.background", Priority::Background),
    };
    return (*queues)[static_cast<int>(priority)];
}

bool drain(Nanos limit) { return Pool::instance().drain(limit); }

}  // namespace halvane::dispatch
