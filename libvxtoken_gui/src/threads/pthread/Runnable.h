// An object that runs run() once on a thread of its own. Its own event is 0
// while run() runs and 1 once it has returned.
//
// Ownership: a Runnable owned by a std::shared_ptr (the normal case: tasks in
// a ThreadPool) is kept alive by its thread until run() has returned, so
// dropping the last outside reference while the thread still runs never
// frees the object under it. A Runnable owned otherwise (a member, or a plain
// pointer) must be stopped before it is destroyed.
#ifndef VXTOKEN_GUI_THREADS_PTHREAD_RUNNABLE_H
#define VXTOKEN_GUI_THREADS_PTHREAD_RUNNABLE_H

#include <pthread.h>

#include <memory>

#include "threads/pthread/Event.h"

class Runnable : private Event, public std::enable_shared_from_this<Runnable> {
public:
    // How threads are made; replaceable so that tests can make creation fail.
    using ThreadCreator = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

    Runnable();
    ~Runnable() override;

    // 0 when the thread was created, else the creation's error number.
    int start();
    // Cancels a running thread and waits up to milliseconds (0 = without
    // limit) for run() to return. 0 when the thread is not running or ended
    // in time, else the error of the wait (ETIMEDOUT).
    int stop(unsigned milliseconds);
    // True when no thread was started or run() has returned.
    bool isFinished();

    virtual void run() = 0;
    virtual void cancel() = 0;

    static ThreadCreator setThreadCreator(ThreadCreator creator);

private:
    static void *start_thread(void *start);

    ::Lock threadLock;  // guards threadID and started
    pthread_t threadID{};
    bool started = false;
};

#endif
