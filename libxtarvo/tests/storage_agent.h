// Test helpers for the storage layer over the real agent: running code on
// the agent thread, and collecting what storage requests deliver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "storage/storage.h"

namespace storage_test {

// Runs fn on the agent thread and waits for it.
inline void onAgent(const std::function<void()> &fn)
{
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    Job job{fn, {}};
    // The handler removes itself before it runs, so it runs once.
    struct Once {
        static void call(void *data)
        {
            vexlora_remove_idle_handler(&Once::call, data);
            auto *j = static_cast<Job *>(data);
            j->fn();
            j->done.set_value();
        }
    };
    auto future = job.done.get_future();
    vexlora_add_idle_handler(&Once::call, &job);
    future.wait();
}

struct Reply {
    int code;
    long id;
    std::string data;
};

// What storage callbacks delivered, in order.
class Replies {
public:
    static Replies &instance()
    {
        static Replies r;
        return r;
    }
    static void callback(xtarvo_session *, xtarvo_plugin_reply *reply)
    {
        Replies &r = instance();
        std::lock_guard<std::mutex> lock(r.mutex_);
        r.list_.push_back(
            {reply->code, reply->request_id, reply->data ? std::string(reply->data, reply->length) : std::string()});
        r.cond_.notify_all();
    }
    // Waits until n replies have come (or the limit passes); a copy of them.
    std::vector<Reply> waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, limit, [&] { return list_.size() >= n; });
        return list_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Reply> list_;
};

// Sends one prepared request through the storage on the agent thread; the
// result of xtarvo_storage_make_request, and the id in `id`.
inline int request(xtarvo_storage *storage, const std::string &text, const std::string &body, long *id = nullptr)
{
    int rc = 0;
    long got = 0;
    onAgent([&] {
        rc = xtarvo_storage_make_request(storage, &Replies::callback, nullptr, text.data(), text.size(), body.data(),
                                         body.size(), got);
    });
    if (id)
        *id = got;
    return rc;
}

inline xtarvo_storage *storageFor(const std::string &type, const std::string &location)
{
    xtarvo_storage *found = nullptr;
    onAgent([&] {
        xtarvo_part_info_t part{};
        std::string t = type, l = location;
        part.storage = t.data();
        part.location = l.data();
        found = xtarvo_get_storage_for_part(part);
    });
    return found;
}

inline int initStorage(const std::string &type, const std::string &location)
{
    int rc = 0;
    onAgent([&] { rc = xtarvo_init_storage(type, location); });
    return rc;
}

}  // namespace storage_test
