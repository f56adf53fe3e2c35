// A sticky state with a condition to wait on. State 0 is "not signalled", a
// positive value "signalled with that value", a negative value "cancelled";
// a cancelled event stays cancelled whatever is set later.
#ifndef VXTOKEN_GUI_THREADS_PTHREAD_EVENT_H
#define VXTOKEN_GUI_THREADS_PTHREAD_EVENT_H

#include <pthread.h>
#include <stdint.h>

#include "threads/pthread/Lock.h"

class Event : private Lock {
public:
    Event();
    virtual ~Event();

    // Makes value the state unless the event is cancelled, wakes every waiter
    // and returns the state after the call.
    int set(int value);
    // 0 once the state is nonzero (at once when it already is), otherwise the
    // error of the wait (ETIMEDOUT when milliseconds ran out). 0 milliseconds
    // waits without limit. The state is left as it is.
    int wait(unsigned milliseconds);
    // The current state.
    int get();

private:
    pthread_cond_t condition;
    int32_t state = 0;
};

#endif
