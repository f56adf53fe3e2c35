// A host of the dialogs library as the tests play it: every result callback
// recorded with the thread it came on, and the answers a test gives the
// dialogs it is shown (pressing buttons and typing as a user would).
#ifndef VXTOKEN_GUI_TESTS_RECORDING_HOST_H
#define VXTOKEN_GUI_TESTS_RECORDING_HOST_H

#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dialogs/DialogHook.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/PluginWindow.h"
#include "qt_test_app.h"

namespace guitest {

// One result callback: its status, its text ("<NULL>" for a null pointer),
// and whether it came on the main thread.
struct Outcome {
    int status;
    std::string text;
    bool onMain;
};

// Hand its address as the user data of onResult.
struct Host {
    std::mutex lock;
    std::vector<Outcome> outcomes;
    std::atomic<int> count{0};

    // Runs the main loop until n results have come or the time runs out.
    bool waitFor(int n, std::chrono::milliseconds limit)
    {
        return runEventsUntil([&] { return count.load() >= n; }, limit);
    }
    // The one result; a failure of the test when there is not exactly one.
    Outcome only()
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(outcomes.size(), 1u);
        return outcomes.empty() ? Outcome{-9999, "", false} : outcomes.front();
    }
};

inline void onResult(int status, const char *text, void *userData)
{
    auto *host = static_cast<Host *>(userData);
    std::lock_guard<std::mutex> guard(host->lock);
    host->outcomes.push_back({status, text != nullptr ? text : "<NULL>", onMainThread()});
    host->count.fetch_add(1);
}

// What the dialog hook does with a shown window.
using Answer = std::function<void(VEXLOR::PluginWindow &)>;

inline Answer ok()
{
    return [](VEXLOR::PluginWindow &w) { VEXLOR::DialogDriver::pressOk(w); };
}
inline Answer cancel()
{
    return [](VEXLOR::PluginWindow &w) { VEXLOR::DialogDriver::pressCancel(w); };
}
inline Answer typeCode(const char *code)
{
    return [code](VEXLOR::PluginWindow &w) {
        VEXLOR::DialogDriver::typeText(w, VEXLOR::DialogNames::kCodeField, QString::fromUtf8(code));
        VEXLOR::DialogDriver::pressOk(w);
    };
}
inline Answer typeNewCode(const char *code, const char *again)
{
    return [code, again](VEXLOR::PluginWindow &w) {
        VEXLOR::DialogDriver::typeText(w, VEXLOR::DialogNames::kNewCodeField, QString::fromUtf8(code));
        VEXLOR::DialogDriver::typeText(w, VEXLOR::DialogNames::kRetypeField, QString::fromUtf8(again));
        VEXLOR::DialogDriver::pressOk(w);
    };
}
// Leaves the window up until its time runs out or the task ends.
inline Answer leave()
{
    return [](VEXLOR::PluginWindow &) {};
}

}  // namespace guitest

#endif
