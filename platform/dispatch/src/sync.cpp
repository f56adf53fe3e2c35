/*
 * Group counts members still outstanding and, when the count falls to zero, wakes its waiters and
 * hands each stored notify block to its queue; Semaphore passes units to waiters strictly in
 * arrival order, mixing blocking waiters, woken through a condition variable, with asynchronous
 * ones whose block is posted to their queue once granted. Every queue call is made after the mutex
 * is released.
 */
#include "platform/dispatch.h"

namespace halvane::dispatch {

void Group::enter()
{
    std::lock_guard lock(mutex_);
    ++count_;
}

void Group::leave()
{
    std::deque<std::pair<QueuePtr, Block>> ready;
    {
        std::lock_guard lock(mutex_);
        if (count_ <= 0)
            return;  // an unbalanced leave changes nothing
        if (--count_ > 0)
            return;
        // Taken out under the lock, posted after it is released.
        ready.swap(notify_);
        emptied_.notify_all();
    }
    for (auto &[queue, block] : ready)
        queue->async(std::move(block));
}

bool Group::wait(std::optional<Nanos> limit)
{
    std::unique_lock lock(mutex_);
    if (!limit) {
        emptied_.wait(lock, [this] { return count_ == 0; });
        return true;
    }
    return emptied_.wait_for(lock, *limit, [this] { return count_ == 0; });
}

void Group::notify(const QueuePtr &queue, Block block)
{
    {
        std::lock_guard lock(mutex_);
        // With no members outstanding the block is posted at once instead of stored.
        if (count_ > 0) {
            notify_.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

void async(const QueuePtr &queue, const GroupPtr &group, Block block)
{
    group->enter();
    queue->async([group, block = std::move(block)] {
        // Runs leave() even when the block throws, so the count still reaches zero.
        struct Leave {
            Group &group;
            ~Leave() { group.leave(); }
        } leave{*group};
        block();
    });
}

bool Semaphore::wait(std::optional<Nanos> limit)
{
    std::unique_lock lock(mutex_);
    // Only the fast path when nobody is in line, so a new caller never overtakes earlier waiters.
    if (count_ > 0 && waiters_.empty()) {
        --count_;
        return true;
    }
    auto me = std::make_shared<Waiter>();
    waiters_.push_back(me);
    const auto granted = [&] { return me->granted; };
    if (!limit) {
        granted_.wait(lock, granted);
        return true;
    }
    if (granted_.wait_for(lock, *limit, granted))
        return true;
    // Timed out before a unit came: leave the line.
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == me) {
            waiters_.erase(it);
            break;
        }
    }
    return false;
}

void Semaphore::acquireAsync(const QueuePtr &queue, Block block)
{
    {
        std::lock_guard lock(mutex_);
        if (!(count_ > 0 && waiters_.empty())) {
            auto waiter = std::make_shared<Waiter>();
            waiter->queue = queue;
            waiter->block = std::move(block);
            waiters_.push_back(std::move(waiter));
            return;
        }
        --count_;
    }
    queue->async(std::move(block));
}

void Semaphore::signal()
{
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++count_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        // The unit goes straight to this waiter and count_ stays unchanged: with one holder and
        // one waiter, signal leaves count_ at 0.
        next->granted = true;
        if (!next->queue) {
            // Wakes every blocking waiter; each checks only its own granted flag.
            granted_.notify_all();
            return;
        }
    }
    next->queue->async(std::move(next->block));
}

size_t Semaphore::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

long Semaphore::value() const
{
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace halvane::dispatch
