/*
 * Provides the system and manual clocks, after(), and the timer sources built on them. The system
 * clock keeps its callbacks in a map and has one detached thread that sleeps until the earliest
 * deadline plus leeway, then fires every callback whose deadline has passed. The manual clock
 * applies the same rule, but only inside advance(). A TimerSource keeps at most one callback
 * waiting on its clock. When that callback fires, the source queues one handler call and, if it
 * repeats, schedules the next period. A callback made before a setTimer, suspend or cancel carries
 * an old generation and does nothing.
 */
#include "platform/dispatch.h"

#include <atomic>
#include <thread>
#include <vector>

namespace halvane::dispatch {
namespace {

class SystemClock : public Clock {
public:
    Nanos now() const override
    {
        return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
    }

    uint64_t schedule(Nanos deadline, Nanos leeway, Block fire) override
    {
        std::lock_guard lock(mutex_);
        // The thread starts on the first schedule, under the lock, so only one is ever made.
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        const uint64_t id = nextId_++;
        entries_.emplace(id, Entry{deadline, leeway, std::move(fire)});
        // Wakes the timer thread so it recomputes its wake time if the new entry is earlier than
        // the one it sleeps for.
        changed_.notify_one();
        return id;
    }

    bool cancel(uint64_t id) override
    {
        std::lock_guard lock(mutex_);
        return entries_.erase(id) > 0;
    }

private:
    struct Entry {
        Nanos deadline;
        Nanos leeway;
        Block fire;
    };

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                changed_.wait(lock);
                continue;
            }
            // Deadlines 100 and 120 with leeways 30 and 0 give a wake of 120, and at 120 both fire
            // in one wake-up.
            Nanos wake = Nanos::max();
            for (const auto &[id, e] : entries_)
                wake = std::min(wake, e.deadline + e.leeway);
            const Nanos current = now();
            if (current < wake) {
                changed_.wait_for(lock, wake - current);
                continue;
            }
            std::vector<Block> due;
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->second.deadline <= current) {
                    due.push_back(std::move(it->second.fire));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
            // Callbacks run without the lock, so they may schedule or cancel on this clock.
            lock.unlock();
            for (auto &fire : due)
                fire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Entry> entries_;
};

// Null selects the system clock.
std::atomic<Clock *> replacedClock{nullptr};

}  // namespace

Clock &systemClock()
{
    static SystemClock *clock = new SystemClock;  // its thread outlives static destruction
    return *clock;
}

Clock &defaultClock()
{
    Clock *clock = replacedClock.load();
    return clock ? *clock : systemClock();
}

void setDefaultClock(Clock *clock) { replacedClock.store(clock); }

Nanos ManualClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

uint64_t ManualClock::schedule(Nanos deadline, Nanos leeway, Block fire)
{
    std::lock_guard lock(mutex_);
    const uint64_t id = nextId_++;
    entries_.emplace(id, Entry{deadline, leeway, std::move(fire)});
    return id;
}

bool ManualClock::cancel(uint64_t id)
{
    std::lock_guard lock(mutex_);
    return entries_.erase(id) > 0;
}

size_t ManualClock::pending() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ManualClock::advance(Nanos step)
{
    std::unique_lock lock(mutex_);
    const Nanos end = now_ + step;
    for (;;) {
        Nanos wake = Nanos::max();
        for (const auto &[id, e] : entries_)
            wake = std::min(wake, e.deadline + e.leeway);
        if (wake > end)
            break;
        // The max keeps time from going backwards when an entry was scheduled in the past, for
        // example deadline 5 scheduled at time 10.
        now_ = std::max(now_, wake);
        // Fired in deadline order, then in the order they were scheduled.
        std::vector<std::pair<Nanos, std::pair<uint64_t, Block>>> due;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.deadline <= now_) {
                due.push_back({it->second.deadline, {it->first, std::move(it->second.fire)}});
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        std::stable_sort(due.begin(), due.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        lock.unlock();
        for (auto &entry : due)
            entry.second.second();
        // Callbacks scheduled while firing are picked up by the next round if they wake by end.
        // With start 10, interval 10, leeway 0 and advance(35) from 0, the source fires at 10, 20
        // and 30, and now() then reads 35.
        lock.lock();
    }
    now_ = end;
}

void after(Nanos delay, const QueuePtr &queue, Block block, Clock *clock)
{
    Clock &c = clock ? *clock : defaultClock();
    // Zero leeway means the clock wakes exactly at the deadline. The clock's id is dropped, so
    // this block cannot be cancelled.
    c.schedule(c.now() + delay, Nanos(0),
               [queue, block = std::move(block)]() mutable { queue->async(std::move(block)); });
}

// ---- Timer sources ----

std::shared_ptr<TimerSource> TimerSource::create(QueuePtr queue, Clock *clock)
{
    // The constructor is private, so make_shared cannot be used. Ownership by a shared_ptr is what
    // lets weak_from_this() work in arm().
    return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue), clock ? clock : &defaultClock()));
}

TimerSource::TimerSource(QueuePtr queue, Clock *clock) : queue_(std::move(queue)), clock_(clock) {}

TimerSource::~TimerSource()
{
    std::lock_guard lock(mutex_);
    // A callback that has already left the clock finds its weak pointer expired and does nothing.
    if (scheduled_)
        clock_->cancel(scheduled_);
}

void TimerSource::setTimer(Nanos start, Nanos interval, Nanos leeway)
{
    std::lock_guard lock(mutex_);
    if (cancelled_)
        return;
    if (scheduled_)
        clock_->cancel(scheduled_);
    scheduled_ = 0;
    ++generation_;
    start_ = start;
    interval_ = interval;
    leeway_ = leeway;
    // start counts from this call, not from resume().
    nextDeadline_ = clock_->now() + start;
    timerSet_ = true;
    arm();
}

void TimerSource::setEventHandler(Block handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void TimerSource::setCancelHandler(Block handler)
{
    std::lock_guard lock(mutex_);
    cancelHandler_ = std::move(handler);
}

void TimerSource::resume()
{
    std::lock_guard lock(mutex_);
    if (cancelled_ || !suspended_)
        return;
    suspended_ = false;
    // Before setTimer, arm() returns at once, so resume() only clears the suspended flag.
    arm();
}

void TimerSource::suspend()
{
    std::lock_guard lock(mutex_);
    if (cancelled_ || suspended_)
        return;
    suspended_ = true;
    if (scheduled_)
        clock_->cancel(scheduled_);
    scheduled_ = 0;
    ++generation_;
}

void TimerSource::cancel()
{
    Block cancelHandler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_)
            return;
        cancelled_ = true;
        if (scheduled_)
            clock_->cancel(scheduled_);
        scheduled_ = 0;
        ++generation_;
        cancelHandler = std::move(cancelHandler_);
        // Handler calls already queued read handler_ and cancelled_ when they run, so none of them
        // calls the event handler after this point.
        handler_ = nullptr;
    }
    // Queued after the lock is released. On a serial queue it runs after every handler call that
    // fired() queued earlier.
    if (cancelHandler)
        queue_->async(std::move(cancelHandler));
}

bool TimerSource::isCancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

uint64_t TimerSource::firings() const
{
    std::lock_guard lock(mutex_);
    return firings_;
}

void TimerSource::arm()
{
    // A nonzero scheduled_ means a firing already waits, so arm() never schedules two.
    if (!timerSet_ || suspended_ || cancelled_ || scheduled_)
        return;
    if (interval_ > Nanos(0)) {
        // Periods missed while suspended fire once, at once, not one by one.
        const Nanos now = clock_->now();
        // Deadline 100, interval 10, now 135: the deadline moves by 35 / 10 * 10 = 30 to 130. That
        // is already past, so it fires at once, and the next deadline is 140.
        if (nextDeadline_ + interval_ <= now)
            nextDeadline_ += (now - nextDeadline_) / interval_ * interval_;
    }
    const uint64_t generation = generation_;
    std::weak_ptr<TimerSource> weak = weak_from_this();
    scheduled_ = clock_->schedule(nextDeadline_, leeway_, [weak, generation] {
        if (auto self = weak.lock())
            self->fired(generation);
    });
}

void TimerSource::fired(uint64_t generation)
{
    std::lock_guard lock(mutex_);
    // A stale generation means this callback was replaced or stopped after it was scheduled.
    if (generation != generation_ || cancelled_)
        return;
    scheduled_ = 0;
    ++firings_;
    std::weak_ptr<TimerSource> weak = weak_from_this();
    // The handler is looked up when the call runs, so a cancel in between wins.
    queue_->async([weak] {
        Block handler;
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            if (self->cancelled_)
                return;
            handler = self->handler_;
        }
        if (handler)
            handler();
    });
    if (interval_ > Nanos(0)) {
        // Periods count from the planned deadline, so a late firing does not shift later ones.
        nextDeadline_ += interval_;
        arm();
    } else {
        // A one-shot timer clears timerSet_, so a later suspend and resume does not fire it again.
        timerSet_ = false;
    }
}

}  // namespace halvane::dispatch
