#include "threads/pthread/Event.h"

#include <errno.h>
#include <time.h>

#include "threads/GuiLog.h"

Event::Event()
{
    // Deadlines are taken on the monotonic clock: a change of the wall clock
    // must not stretch or cut a dialog's time-out.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    VXGUI_CHECK("pthread_cond_init(&condition, NULL)", pthread_cond_init(&condition, &attributes));
    pthread_condattr_destroy(&attributes);
}

Event::~Event() { VXGUI_CHECK("pthread_cond_destroy(&condition)", pthread_cond_destroy(&condition)); }

int Event::set(int value)
{
    lock();
    if (state >= 0)
        state = value;
    const int result = state;
    // Every waiter sees the sticky state; waking only one would leave a second
    // waiter asleep until its time-out although the event is set. The wake-up
    // happens under the mutex: a woken waiter may free the event (a task whose
    // dialog has ended) as soon as it runs, so nothing here touches the event
    // after the unlock.
    VXGUI_CHECK("pthread_cond_broadcast(&condition)", pthread_cond_broadcast(&condition));
    unlock();
    return result;
}

int Event::get()
{
    lock();
    const int result = state;
    unlock();
    return result;
}

int Event::wait(unsigned milliseconds)
{
    timespec deadline{};
    if (milliseconds != 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }

    int error = 0;
    lock();
    while (state == 0 && error == 0) {
        error = milliseconds != 0 ? pthread_cond_timedwait(&condition, &mutex, &deadline)
                                  : pthread_cond_wait(&condition, &mutex);
    }
    // A set that raced with the end of the time-out still counts.
    if (state != 0)
        error = 0;
    unlock();
    return error;
}
