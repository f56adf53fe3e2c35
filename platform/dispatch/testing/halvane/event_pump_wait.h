// Test helper: waits for a condition that the application's own event
// handling brings about. Between tries it runs Qt's pending events and lets
// the dispatch pool finish its queued blocks, so results that travel from a
// worker queue back through the main thread arrive while the test waits.
// The limit only bounds a wait that never ends: a loaded machine makes the
// event late, never absent.
#ifndef HALVANE_TEST_EVENT_PUMP_WAIT_H
#define HALVANE_TEST_EVENT_PUMP_WAIT_H

#include "platform/dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>

namespace halvane::test {

// True once condition() holds; false when the limit passed first.
inline bool pumpUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        halvane::dispatch::drain(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace halvane::test

#endif
