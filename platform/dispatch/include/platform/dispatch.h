// Queues of work for the desktop applications: serial named queues, global
// queues by priority over one growing thread pool, and the main queue, which
// runs its blocks on the Qt main thread (also inside nested event loops such
// as a modal dialog's). Around them: groups, counting semaphores with an
// asynchronous acquire, one-time initialisation, delayed blocks and timer
// sources, whose clock can be replaced by a virtual one so that tests run on
// virtual time.
//
// A serial queue runs one block at a time in the order the blocks arrived.
// A block submitted with async is never lost: a queue that is released while
// it still holds blocks runs them first, and drain() waits for every queued
// block of the pool to finish.
#ifndef HALVANE_PLATFORM_DISPATCH_H
#define HALVANE_PLATFORM_DISPATCH_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvane::dispatch {

using Block = std::function<void()>;
using Nanos = std::chrono::nanoseconds;

// Priorities of the global queues; a serial queue targets one of them.
enum class Priority { High = 0, Default = 1, Low = 2, Background = 3 };

class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;
    const std::string &label() const { return label_; }

    // Queues the block and returns at once.
    virtual void async(Block block) = 0;
    // Runs the block on the queue and returns when it has run; an exception
    // it throws is thrown again here. A sync onto a serial queue from a block
    // that this queue is running would wait for itself for ever: it aborts
    // the process with a message instead.
    virtual void sync(const Block &block);
    // True while the calling thread runs a block of this queue.
    bool isCurrent() const;

protected:
    explicit Queue(std::string label) : label_(std::move(label)) {}
    // Runs one block with this queue marked as current on the thread.
    void runBlock(const Block &block);

private:
    std::string label_;
};

using QueuePtr = std::shared_ptr<Queue>;

// A new serial queue; its blocks run on the pool at the target's priority.
QueuePtr createSerialQueue(std::string label, Priority target = Priority::Default);
// The global concurrent queue of a priority (one object per priority).
QueuePtr globalQueue(Priority priority = Priority::Default);
// The main queue: FIFO on the Qt main thread. Blocks queued before a
// QCoreApplication exists wait for it (or for runMainQueuePending()).
// sync from the main thread runs the block in place.
QueuePtr mainQueue();
// True on the Qt main thread (on the process's first thread without Qt).
bool isMainThread();
// Runs, on the calling thread, the main-queue blocks queued so far; returns
// how many ran. For programs without an event loop and for the end of a run.
int runMainQueuePending();
// Waits until the pool has run every queued block (including blocks that
// those blocks queue). False when the time limit passed first.
bool drain(Nanos limit = std::chrono::seconds(30));

inline void async(const QueuePtr &queue, Block block) { queue->async(std::move(block)); }
inline void sync(const QueuePtr &queue, const Block &block) { queue->sync(block); }

// One-time initialisation, safe when several threads call at once.
using OnceFlag = std::once_flag;
template <typename F> void once(OnceFlag &flag, F &&f) { std::call_once(flag, std::forward<F>(f)); }

// ---- Clocks ----------------------------------------------------------------

// A monotonic clock that fires scheduled callbacks. A callback with deadline
// D and leeway L fires at some moment in [D, D + L]: the clock wakes at the
// earliest D + L among its callbacks and then fires every callback whose
// deadline has passed, so callbacks with leeway are gathered into fewer
// wake-ups.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Nanos now() const = 0;
    // Returns an id for cancel(); the callback runs on the clock's own thread
    // (the thread that calls advance() for a virtual clock) and must be short.
    virtual uint64_t schedule(Nanos deadline, Nanos leeway, Block fire) = 0;
    // True when the callback was still waiting and will now never fire.
    virtual bool cancel(uint64_t id) = 0;
};

// The steady clock of the system, with one timer thread.
Clock &systemClock();
// The clock after() and new timer sources use when none is given; tests may
// replace it (nullptr restores the system clock).
Clock &defaultClock();
void setDefaultClock(Clock *clock);

// Virtual time: nothing fires until advance() moves the time on.
class ManualClock : public Clock {
public:
    Nanos now() const override;
    uint64_t schedule(Nanos deadline, Nanos leeway, Block fire) override;
    bool cancel(uint64_t id) override;
    // Moves the time forward by step, waking at every wake-up point on the
    // way (now() reads that point while its callbacks fire), then stops at
    // the end of the step.
    void advance(Nanos step);
    // Number of callbacks waiting.
    size_t pending() const;

private:
    struct Entry {
        Nanos deadline;
        Nanos leeway;
        Block fire;
    };
    mutable std::mutex mutex_;
    Nanos now_{0};
    uint64_t nextId_ = 1;
    std::map<uint64_t, Entry> entries_;
};

// Runs the block on the queue once delay has passed on the clock.
void after(Nanos delay, const QueuePtr &queue, Block block, Clock *clock = nullptr);

// A repeating (or one-shot) timer whose handler runs on a queue. Made
// suspended: set the timer and the handlers, then resume(). cancel() stops
// it for good; the cancel handler then runs once on the queue, after any
// handler call already queued. Each firing queues one handler call, so a
// virtual clock moved several intervals at once gives one call per interval.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
public:
    static std::shared_ptr<TimerSource> create(QueuePtr queue, Clock *clock = nullptr);
    ~TimerSource();

    // First firing start after now, then every interval (0: once only), each
    // at most leeway late.
    void setTimer(Nanos start, Nanos interval, Nanos leeway);
    void setEventHandler(Block handler);
    void setCancelHandler(Block handler);
    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;
    // Number of firings so far.
    uint64_t firings() const;

private:
    TimerSource(QueuePtr queue, Clock *clock);
    void arm();  // with mutex_ held
    void fired(uint64_t generation);

    mutable std::mutex mutex_;
    QueuePtr queue_;
    Clock *clock_;
    Block handler_;
    Block cancelHandler_;
    Nanos start_{0}, interval_{0}, leeway_{0};
    Nanos nextDeadline_{0};
    bool timerSet_ = false;
    bool suspended_ = true;
    bool cancelled_ = false;
    uint64_t scheduled_ = 0;   // the clock's id of the waiting firing, 0 for none
    uint64_t generation_ = 0;  // bumped by every setTimer, suspend and cancel
    uint64_t firings_ = 0;
};
using TimerPtr = std::shared_ptr<TimerSource>;

// ---- Groups and semaphores ---------------------------------------------------

// Tracks a set of blocks; notify blocks run once the set is empty.
class Group {
public:
    void enter();
    void leave();
    // True when the group became empty within the limit (no limit: waits).
    bool wait(std::optional<Nanos> limit = std::nullopt);
    // Queues block on queue once the group is empty (at once when it is).
    void notify(const QueuePtr &queue, Block block);

private:
    std::mutex mutex_;
    std::condition_variable emptied_;
    long count_ = 0;
    std::deque<std::pair<QueuePtr, Block>> notify_;
};
using GroupPtr = std::shared_ptr<Group>;

// Runs block on queue as a member of group.
void async(const QueuePtr &queue, const GroupPtr &group, Block block);

// A counting semaphore whose waiters are served first come, first served,
// whether they block a thread (wait) or only leave a continuation
// (acquireAsync, which parks no thread while it waits).
class Semaphore {
public:
    explicit Semaphore(long count) : count_(count) {}
    // True when a unit was taken within the limit (no limit: waits).
    bool wait(std::optional<Nanos> limit = std::nullopt);
    // Queues block on queue once a unit is taken for it; the block must
    // signal() when it is done with the unit.
    void acquireAsync(const QueuePtr &queue, Block block);
    void signal();
    long value() const;
    // Waiters in line (blocked threads and parked continuations).
    size_t waiting() const;

private:
    struct Waiter {
        bool granted = false;
        QueuePtr queue;  // set for an asynchronous waiter
        Block block;
    };
    mutable std::mutex mutex_;
    std::condition_variable granted_;
    long count_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};
using SemaphorePtr = std::shared_ptr<Semaphore>;

}  // namespace halvane::dispatch

#endif
