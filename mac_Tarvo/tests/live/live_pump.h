// Waiting in the live window tests: the window's events, the main queue and
// the core's queues run until a condition holds.
#ifndef TARVO_LIVE_PUMP_H
#define TARVO_LIVE_PUMP_H

#include "platform/dispatch.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>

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

// A visible widget of that type (a message box, a file dialog), nullptr
// when none shows.
template <typename W> W *visible()
{
    for (QWidget *w : QApplication::allWidgets())
        if (auto *typed = qobject_cast<W *>(w); typed && typed->isVisible())
            return typed;
    return nullptr;
}

// Waits until a widget of that type shows, and gives it; nullptr when none
// showed within ms.
template <typename W> W *pumpUntilShown(int ms = 10000)
{
    W *shown = nullptr;
    pumpUntil([&] { return (shown = visible<W>()) != nullptr; }, ms);
    return shown;
}

}  // namespace tarvolive

#endif
