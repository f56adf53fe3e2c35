// Running a piece of work on the agent thread from any thread: the stream
// pipelines build their chains there, so the storage registry and the
// stages are only ever touched by that thread.
#pragma once

#include <exception>
#include <functional>
#include <future>

#include "agent/agent.h"

// Runs fn on the agent thread and returns when it has run (at once when the
// caller is the agent thread, or when no agent runs).
inline void xtarvo_run_on_agent(const std::function<void()> &fn)
{
    if (vexlora_in_agent_thread() || !vexlora_running()) {
        fn();
        return;
    }
    struct Job {
        const std::function<void()> *fn;
        std::promise<void> done;
        static void call(void *data)
        {
            vexlora_remove_idle_handler(&Job::call, data);
            auto *job = static_cast<Job *>(data);
            // What the work raises is the caller's to handle, as when it
            // runs on the caller's own thread.
            try {
                (*job->fn)();
                job->done.set_value();
            } catch (...) {
                job->done.set_exception(std::current_exception());
            }
        }
    };
    Job job{&fn, {}};
    auto future = job.done.get_future();
    vexlora_add_idle_handler(&Job::call, &job);
    future.get();
}
