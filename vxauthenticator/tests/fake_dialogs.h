// A scripted stand-in for the dialogs library and the process functions
// (quit, thread starter, error presenter) of the host, for tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/Action.h"
#include "host/DialogsPort.h"
#include "nm/ExecuteOperationParam.h"

// One record per task start, with the app name and requester copied at the moment the task
// started.
struct StartedTask {
    std::string kind;  // "auth", "do_op", "on_key_rm", "exec"
    std::string ticket;
    std::string keyType;  // "(null)" when none
    std::string operation;
    std::string appName;    // data id 7 at the start
    std::string requester;  // data id 10 at the start, "(unset)" when never set
    vxtoken_gui_result_fn callback = nullptr;
    void *userData = nullptr;
    // Set only for exec tasks, where it owns the parameter block handed to performExecute.
    std::unique_ptr<ExecuteOperationParam> exec;
};

// Each task start is recorded instead of showing a dialog, and tests finish a task by calling
// deliver.
class FakeDialogs : public DialogsPort {
public:
    bool failCreate = false;
    bool failStart = false;
    // When set, runs inside a task start (e.g. to deliver the result at once).
    std::function<void(StartedTask &)> onStart;

    std::vector<StartedTask> tasks;
    std::string appName;
    bool appNameSet = false;
    std::string requester = "(unset)";
    int created = 0;
    int released = 0;
    // Guards tasks, appName and requester between setData, start and deliver.
    std::mutex mutex;

    vxtoken_gui_instance *createInstance() override
    {
        if (failCreate)
            return nullptr;
        ++created;
        // The instance is only a tag, the address of a member, which the fake never dereferences.
        return reinterpret_cast<vxtoken_gui_instance *>(&instanceTag_);
    }
    int releaseInstance(vxtoken_gui_instance *) override
    {
        ++released;
        return 0;
    }
    int setData(vxtoken_gui_instance *, int id, const void *value, std::size_t size) override
    {
        // The app name is recorded only when it is passed with size 1024; other sizes are ignored.
        if (id == VXTOKEN_GUI_APP_NAME && size == 1024) {
            std::lock_guard<std::mutex> lock(mutex);
            appName = static_cast<const char *>(value);
            appNameSet = true;
        }
        if (id == VXTOKEN_GUI_REQUESTER_ORIGIN) {
            std::lock_guard<std::mutex> lock(mutex);
            requester = static_cast<const char *>(value);
            // The size must count the terminating null, e.g. 4 for "abc".
            EXPECT_EQ(size, requester.size() + 1);
        }
        return 0;
    }
    int authenticate(vxtoken_gui_instance *, const char *ticket, const char *keyType, vxtoken_gui_result_fn cb,
                     void *userData) override
    {
        // appName and requester are left empty here; start fills them in.
        StartedTask t{"auth", ticket, keyType ? keyType : "(null)", "", "", "", cb, userData, nullptr};
        return start(std::move(t));
    }
    int doOperation(vxtoken_gui_instance *, const char *operation, vxtoken_gui_result_fn cb, void *userData) override
    {
        StartedTask t{"do_op", "", "", operation, "", "", cb, userData, nullptr};
        return start(std::move(t));
    }
    int onKeyRemoved(vxtoken_gui_instance *, vxtoken_gui_result_fn cb, void *userData) override
    {
        StartedTask t{"on_key_rm", "", "", "", "", "", cb, userData, nullptr};
        return start(std::move(t));
    }
    int performExecute(vxtoken_gui_instance *, ExecuteOperationParam *param) override
    {
        // On failure the fake returns 1 without taking param.
        if (failStart)
            return 1;
        // userData is param->action, which deliver passes to AuthCallback. t.exec then takes
        // ownership of param.
        StartedTask t{"exec", "", "", param->operation, "", "", nullptr, param->action, nullptr};
        t.exec.reset(param);
        // started=true because failStart was already checked above.
        return start(std::move(t), true);
    }

    // Delivers the result of the last task as the dialogs library would.
    void deliver(int status, const char *text)
    {
        void *userData;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Uses the last task started, so at least one task must exist.
            userData = tasks.back().userData;
        }
        // Called after the lock is released, so a callback that sets data or starts another task
        // does not block on the mutex, which is not recursive.
        AuthCallback(status, text, userData);
    }

private:
    int start(StartedTask t, bool started = false)
    {
        if (failStart && !started)
            return 1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Copies the data set so far, or "(unset)" when the app name never arrived.
            t.appName = appNameSet ? appName : "(unset)";
            t.requester = requester;
            tasks.push_back(std::move(t));
        }
        // Runs after the lock is released, with the task just stored.
        if (onStart)
            onStart(tasks.back());
        return 0;
    }

    int instanceTag_ = 0;
};

// Process functions: counts of quit, the errors shown, threads joined at the end.
struct ProcessHooks {
    // Static members, shared by every test in the process until reset.
    static std::atomic<int> quits;
    static std::vector<std::string> shownErrors;
    static std::vector<std::thread> threads;
    static bool failThreads;

    static void reset()
    {
        joinAll();
        quits = 0;
        shownErrors.clear();
        failThreads = false;
    }
    static void joinAll()
    {
        for (auto &t : threads)
            t.join();
        threads.clear();
    }
    static void quit() { ++quits; }
    static int createThread(ThreadBodyFn body, void *argument)
    {
        // Returning 0 reports a failed start and starts nothing; 1 means a thread was started.
        if (failThreads)
            return 0;
        // The thread is kept so that joinAll can wait for it.
        threads.emplace_back(body, argument);
        return 1;
    }
    static void showError(const char *text) { shownErrors.emplace_back(text); }
};

// Inline definitions allow this header in several translation units without duplicate symbols.
inline std::atomic<int> ProcessHooks::quits{0};
inline std::vector<std::string> ProcessHooks::shownErrors;
inline std::vector<std::thread> ProcessHooks::threads;
inline bool ProcessHooks::failThreads = false;

// A fresh record wired to the hooks and the fake.
inline ActionPtr makeAction(FakeDialogs &dialogs, int mode)
{
    // The record calls the static hooks. Its engine comes from the fake, which raises created by
    // one.
    ActionPtr action(new vexlor_action_t);
    action->quit = ProcessHooks::quit;
    action->create_thread = ProcessHooks::createThread;
    action->show_error = ProcessHooks::showError;
    action->dialogs = &dialogs;
    action->mode = mode;
    action->engine = dialogs.createInstance();
    return action;
}
