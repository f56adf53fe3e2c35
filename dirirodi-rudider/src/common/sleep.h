// A plain wait of the calling thread.
#ifndef DASHBOARD_SLEEP_H
#define DASHBOARD_SLEEP_H

// Sleeps the calling thread; nothing for zero or a negative time.
void MySleep(int milliseconds);

#endif
