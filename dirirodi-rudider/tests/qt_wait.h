// Test helper: runs the Qt event loop until a condition holds.
#ifndef DASHBOARD_TEST_QT_WAIT_H
#define DASHBOARD_TEST_QT_WAIT_H

#include <QCoreApplication>
#include <QElapsedTimer>

namespace dashboard::test {

// Runs the event loop until done() holds or the limit passes. The limit only
// bounds a failure: a loaded machine may take long to get there.
template <typename Done> bool waitFor(Done done, int limitMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace dashboard::test

#endif
