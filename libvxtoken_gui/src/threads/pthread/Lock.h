// A plain (non-recursive) mutex.
#ifndef VXTOKEN_GUI_THREADS_PTHREAD_LOCK_H
#define VXTOKEN_GUI_THREADS_PTHREAD_LOCK_H

#include <pthread.h>

class Lock {
public:
    Lock();
    ~Lock();
    // A pthread_mutex_t must not be copied once initialised, so copying is deleted.
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    void lock();
    void unlock();

protected:
    // Protected so that Event, a derived class, can hand it to the pthread condition waits.
    pthread_mutex_t mutex;
};

#endif
