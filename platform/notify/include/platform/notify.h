// A synchronous notification bus: post() runs the matching observers on the
// posting thread before it returns, in the order they were added. Observers
// may be added and removed from any thread, also from inside an observer
// while a post runs: a removed observer is not called again, even by a post
// that is already under way.
#ifndef HALVANE_PLATFORM_NOTIFY_H
#define HALVANE_PLATFORM_NOTIFY_H

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvane::notify {

// Extra values of one notification, by key ("color", "key", "node", ...).
using UserInfo = std::map<std::string, std::any>;

struct Notification {
    std::string name;
    const void *object = nullptr;  // the sender, compared by address only
    UserInfo userInfo;

    // The value under key when it holds a T; none otherwise.
    template <typename T> std::optional<T> value(const std::string &key) const
    {
        const auto it = userInfo.find(key);
        if (it == userInfo.end())
            return std::nullopt;
        if (const T *v = std::any_cast<T>(&it->second))
            return *v;
        return std::nullopt;
    }
};

using Handler = std::function<void(const Notification &)>;
using ObserverId = uint64_t;

class Center {
public:
    // The process's default center.
    static Center &defaultCenter();

    // Calls handler for every post of name (empty: any name) from object
    // (nullptr: any sender). owner groups observers for removeOwner().
    ObserverId addObserver(const void *owner, std::string name, const void *object, Handler handler);
    void removeObserver(ObserverId id);
    // Removes the owner's observers of name (empty: all of the owner's).
    void removeOwner(const void *owner, const std::string &name = {});

    void post(const std::string &name, const void *object = nullptr, UserInfo userInfo = {});
    void post(const Notification &notification);

    size_t observerCount() const;

private:
    struct Entry {
        ObserverId id;
        const void *owner;
        std::string name;
        const void *object;
        Handler handler;
        std::atomic<bool> alive{true};
    };
    mutable std::mutex mutex_;
    ObserverId nextId_ = 1;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace halvane::notify

#endif
