#include "threads/pthread/ThreadPool.h"

#include <cerrno>

ThreadPool::~ThreadPool() { clear(); }

int ThreadPool::start(std::shared_ptr<Runnable> task)
{
    if (!task)
        return EINVAL;
    const int ret = task->start();
    if (ret != 0)
        return ret;
    std::erase_if(tasks, [](const std::shared_ptr<Runnable> &t) { return t->isFinished(); });
    tasks.push_back(std::move(task));
    return 0;
}

void ThreadPool::stopAll()
{
    for (const auto &task : tasks)
        task->stop(stopTimeoutMs);
}

void ThreadPool::clear()
{
    // Deleting a task stops it once more; the stop happens here, while the
    // pool still holds the task, so that the wait is bounded by the time-out
    // whoever drops the last reference.
    std::vector<std::shared_ptr<Runnable>> old;
    old.swap(tasks);
    for (auto &task : old) {
        task->stop(stopTimeoutMs);
        task.reset();
    }
}
