// The models and controllers that belong to the main thread check it: the
// check answers false on any other thread, and in a debug build a call from
// another thread (as a dispatch step on the communication queue would make)
// stops the program with the method's name.
#include "HistoryTreeModel.h"
#include "TarvoMainThread.h"
#include "TarvoTreeModel.h"
#include "windows_fixture.h"

#include "HistoryCollection.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

// Runs fn on a thread of its own and waits for it.
void offTheMainThread(const std::function<void()> &fn)
{
    std::thread thread(fn);
    thread.join();
}

TEST(MainThreadTest, TheCheckAnswersFalseOffTheMainThread)
{
    testApp();
    EXPECT_TRUE(TarvoIsMainThread());
    bool elsewhere = true;
    offTheMainThread([&] { elsewhere = TarvoIsMainThread(); });
    EXPECT_FALSE(elsewhere);
}

#ifndef QT_NO_DEBUG
// Runs fn here, or on a thread of its own.
void run(bool elsewhere, const std::function<void()> &fn)
{
    if (elsewhere)
        offTheMainThread(fn);
    else
        fn();
}

TEST(MainThreadDeathTest, ModelsStopACallFromAnotherThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testApp();
    struct Case {
        const char *name;
        // Makes the object here and calls the method here or elsewhere.
        std::function<void(bool elsewhere)> call;
        const char *method;
    };
    const Case cases[] = {
        {"storage pane's model",
         [](bool elsewhere) {
             TarvoTreeModel model;
             run(elsewhere, [&] { (void)model.rowCount(); });
         },
         "TarvoTreeModel::rowCount"},
        {"history window's model",
         [](bool elsewhere) {
             HistoryTreeModel model;
             run(elsewhere, [&] { model.reloadData(); });
         },
         "HistoryTreeModel::reloadData"},
        {"history collection",
         [](bool elsewhere) {
             halvane::history::HistoryCollection collection({}, {}, 12);
             run(elsewhere, [&] { collection.createHistoryCollection(); });
         },
         "HistoryCollection::createHistoryCollection"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.call(false);  // on the main thread the call goes through
        EXPECT_DEATH(c.call(true), std::string(c.method) + ".*called off the main thread");
    }
}
#endif

}  // namespace
