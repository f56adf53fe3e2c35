// Waiting in the live window tests: the window's events, the main queue and
// the core's queues run until a condition holds.
#ifndef TARVO_LIVE_PUMP_H
#define TARVO_LIVE_PUMP_H

#include "halvane/event_pump_wait.h"
#include "platform/dispatch.h"

#include <QApplication>
#include <QWidget>

#include <chrono>

namespace tarvolive {

// Also runs the main queue's pending blocks before each look at pred, so
// that the core's answers queued for the main thread are in.
template <typename Pred> bool pumpUntil(Pred pred, int ms = 30000)
{
    return halvane::test::pumpUntil(
        [&pred] {
            halvane::dispatch::runMainQueuePending();
            return pred();
        },
        std::chrono::milliseconds(ms));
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
