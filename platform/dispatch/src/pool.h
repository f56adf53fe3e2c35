// The one thread pool behind every queue of the pool (internal).
#ifndef HALVANE_PLATFORM_DISPATCH_POOL_H
#define HALVANE_PLATFORM_DISPATCH_POOL_H

#include "platform/dispatch.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <sys/types.h>

namespace halvane::dispatch {

// The pool lives as long as the process (workers may still run while it
// ends). When the process exits, it stops: the jobs still queued are
// dropped without running, new ones are refused, and the exit waits a
// while for the running ones, so they finish before the program's static
// objects are destroyed.
class Pool {
public:
    static Pool &instance();
    // Runs job on a worker; higher priorities are taken first. Once the pool
    // has stopped, the job is dropped.
    void submit(Priority priority, Block job);
    bool drain(Nanos limit);
    // True once the process has begun to exit.
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Drops the queued jobs, refuses new ones and waits up to limit for the
    // running ones (but the caller's own, when a job ends the process).
    void stop(Nanos limit);

private:
    Pool();
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable quiet_;
    std::condition_variable stopped_;
    std::array<std::deque<Block>, 4> jobs_;
    std::atomic<bool> stopping_{false};
    pid_t pid_;  // the process whose threads the counts describe
    size_t baseThreads_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    size_t queued_ = 0;
    size_t running_ = 0;
    size_t outstanding_ = 0;  // queued or running
};

}  // namespace halvane::dispatch

#endif
