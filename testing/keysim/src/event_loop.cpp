/*
 * Runs a single-threaded poll loop. watches_ maps descriptors to an event mask and a handler, and
 * watching a descriptor again replaces its entry. timers_ maps counter-issued ids to a due time
 * and an action. Each pass of run() derives the poll timeout from the nearest timer, polls a
 * snapshot of the watches, runs the due timers, and then calls handlers for descriptors that
 * reported events. running_ is checked after each callback, so a callback that clears it stops
 * run() at once.
 */
#include "event_loop.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>

namespace keysim {

void EventLoop::watch(int fd, short events, Handler handler) { watches_[fd] = Watch{events, std::move(handler)}; }

void EventLoop::setEvents(int fd, short events)
{
    auto it = watches_.find(fd);
    if (it != watches_.end())
        it->second.events = events;
}

void EventLoop::unwatch(int fd) { watches_.erase(fd); }

EventLoop::TimerId EventLoop::after(std::chrono::milliseconds delay, std::function<void()> action)
{
    TimerId id = nextTimer_++;
    timers_[id] = Timer{std::chrono::steady_clock::now() + delay, std::move(action)};
    return id;
}

void EventLoop::cancel(TimerId id) { timers_.erase(id); }

void EventLoop::run()
{
    running_ = true;
    while (running_) {
        // With no timers the timeout stays at -1 and poll blocks. With timers, the wait is capped
        // at 60000 ms.
        int timeout = -1;
        auto now = std::chrono::steady_clock::now();
        for (const auto &[id, t] : timers_) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count();
            if (ms < 0)
                ms = 0;
            if (timeout < 0 || ms < timeout)
                timeout = static_cast<int>(std::min<long long>(ms, 60000));
        }
        // A snapshot is taken because handlers may add or remove watches during this pass.
        std::vector<pollfd> fds;
        fds.reserve(watches_.size());
        for (const auto &[fd, w] : watches_)
            fds.push_back(pollfd{fd, w.events, 0});
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        // Timers first: a delayed reply goes out before new input is read.
        now = std::chrono::steady_clock::now();
        // Ids are collected first because actions may add or cancel timers. A timer cancelled by
        // an earlier action is skipped below.
        std::vector<TimerId> due;
        for (const auto &[id, t] : timers_)
            if (t.due <= now)
                due.push_back(id);
        for (TimerId id : due) {
            auto it = timers_.find(id);
            if (it == timers_.end())
                continue;
            // The action is moved out and erased before it runs, so it can schedule or cancel
            // timers without touching its own entry.
            auto action = std::move(it->second.action);
            timers_.erase(it);
            action();
            if (!running_)
                return;
        }
        // After a poll timeout or EINTR there are no descriptor events to deliver.
        if (n <= 0)
            continue;
        for (const pollfd &p : fds) {
            if (p.revents == 0)
                continue;
            // A handler may have removed or replaced this descriptor meanwhile.
            auto it = watches_.find(p.fd);
            if (it == watches_.end())
                continue;
            // The handler is copied so it stays alive even if it unwatches or replaces its own
            // descriptor.
            Handler h = it->second.handler;
            h(p.revents);
            if (!running_)
                return;
        }
    }
}

}  // namespace keysim
