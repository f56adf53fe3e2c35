// The tasks of one dialogs instance, in start order. Touched only by the
// host's thread.
#ifndef VXTOKEN_GUI_THREADS_PTHREAD_THREADPOOL_H
#define VXTOKEN_GUI_THREADS_PTHREAD_THREADPOOL_H

#include <cstddef>
#include <memory>
#include <vector>

#include "threads/pthread/Runnable.h"

class ThreadPool {
public:
    static constexpr unsigned kStopTimeoutMs = 5000;

    ThreadPool() = default;
    // Deletes every task (stopping each first, up to the stop time-out).
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Starts the task's thread. On success sweeps away every finished task,
    // appends the new one and returns 0; otherwise returns the thread-creation
    // error and does not keep the task.
    int start(std::shared_ptr<Runnable> task);
    // Stops every task in list order, waiting up to the stop time-out for each.
    // The tasks stay in the list.
    void stopAll();
    // Stops and deletes every task and empties the list. A task whose thread
    // is still running after its stop lives on until that thread ends.
    void clear();

    std::size_t count() const { return tasks.size(); }
    const std::vector<std::shared_ptr<Runnable>> &list() const { return tasks; }

    // How long a stop waits for each task's thread (5000 ms unless changed).
    void setStopTimeout(unsigned milliseconds) { stopTimeoutMs = milliseconds; }
    unsigned stopTimeout() const { return stopTimeoutMs; }

private:
    std::vector<std::shared_ptr<Runnable>> tasks;
    unsigned stopTimeoutMs = kStopTimeoutMs;
};

#endif
