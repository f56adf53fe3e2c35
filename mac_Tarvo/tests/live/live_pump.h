// Waiting in the live window tests: the window's events, the main queue and
// the core's queues run until a condition holds.
#ifndef TARVO_LIVE_PUMP_H
#define TARVO_LIVE_PUMP_H

#include "platform/dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>

namespace tarvolive {

template <typename Pred> bool pumpUntil(Pred pred, int ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        halvane::dispatch::runMainQueuePending();
        halvane::dispatch::drain(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tarvolive

#endif
