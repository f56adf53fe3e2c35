/*
 * Waits the calling thread through POSIX nanosleep.
 */
#include "common/sleep.h"

#include <time.h>

void MySleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    // For example, 1500 gives 1 s plus 500000000 ns.
    timespec request{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&request, nullptr);
}
