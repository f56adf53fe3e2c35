// The one application object of a test process (the dialogs library's own
// delivery posts to its main loop), and waiting while that loop runs.
#ifndef VXTOKEN_GUI_RIG_QT_TEST_APP_H
#define VXTOKEN_GUI_RIG_QT_TEST_APP_H

#include <QApplication>
#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>

namespace guitest {

// Creates the process's QApplication on first use (on the calling thread,
// which becomes the main thread) unless one exists already.
inline QCoreApplication *ensureQtApplication()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        return app;
    static int argc = 1;
    static char name[] = "vxtoken_gui_tests";
    static char *argv[] = {name, nullptr};
    // Never destroyed: it lives as long as the test process.
    return new QApplication(argc, argv);
}

inline bool onMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Runs the main loop's events until done() holds or the time runs out;
// returns done(). The limit only bounds a failure.
inline bool runEventsUntil(const std::function<bool()> &done,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Serves the main loop until everything posted to it before this call has
// run: a marker posted now is served after them (posted calls keep their
// order). A check that nothing was delivered follows this, not a pause.
inline bool deliverPosted(std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    auto served = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        ensureQtApplication(), [served] { *served = true; }, Qt::QueuedConnection);
    return runEventsUntil([&] { return *served; }, limit);
}

// Every task of the pool has returned and the main loop has served all they
// posted: a check that nothing more came follows this, not a pause.
template <class Pool> bool settleTasks(Pool &pool, std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    const bool ended = runEventsUntil(
        [&] {
            for (const auto &task : pool.list())
                if (!task->isFinished())
                    return false;
            return true;
        },
        limit);
    return ended && deliverPosted(limit);
}

// Serves whatever is queued for the main loop right now, for a while.
inline void runEventsFor(std::chrono::milliseconds span)
{
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

}  // namespace guitest

#endif
