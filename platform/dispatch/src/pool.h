// The one thread pool behind every queue of the pool (internal).
#ifndef HALVANE_PLATFORM_DISPATCH_POOL_H
#define HALVANE_PLATFORM_DISPATCH_POOL_H

#include "platform/dispatch.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace halvane::dispatch {

class Pool {
public:
    static Pool &instance();
    // Runs job on a worker; higher priorities are taken first.
    void submit(Priority priority, Block job);
    bool drain(Nanos limit);

private:
    Pool();
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable quiet_;
    std::array<std::deque<Block>, 4> jobs_;
    size_t baseThreads_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    size_t queued_ = 0;
    size_t outstanding_ = 0;  // queued or running
};

}  // namespace halvane::dispatch

#endif
