// The context mutex: recursive, and safe to unlock from a thread that does
// not hold it (that unlock is refused instead of corrupting the lock), since
// hosts pair lock and unlock calls across a library boundary.
#ifndef VXTOKEN_SRC_RECURSIVEMUTEX_H
#define VXTOKEN_SRC_RECURSIVEMUTEX_H

#include <atomic>
#include <mutex>
#include <thread>

namespace vxtoken {

class RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    void lock()
    {
        std::thread::id self = std::this_thread::get_id();
        // Only this thread can have stored its own id here.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        mutex_.lock();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }

    // False when the calling thread does not hold the mutex.
    bool unlock()
    {
        if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id())
            return false;
        if (--depth_ == 0) {
            owner_.store(std::thread::id(), std::memory_order_relaxed);
            mutex_.unlock();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    unsigned long depth_ = 0;
};

}  // namespace vxtoken

#endif
