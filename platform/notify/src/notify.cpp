/*
 * Keeps observers as shared Entry records in a mutex-guarded vector, in the order they were added.
 * post copies the matching entries under the lock and calls them after releasing it. It checks
 * each entry's alive flag just before that entry's call, so an observer removed in the meantime is
 * skipped.
 */
#include "platform/notify.h"

namespace halvane::notify {

Center &Center::defaultCenter()
{
    // It is never destroyed, so the center stays usable through process exit.
    static Center *center = new Center;  // used until the process ends
    return *center;
}

ObserverId Center::addObserver(const void *owner, std::string name, const void *object, Handler handler)
{
    auto entry = std::make_shared<Entry>();
    entry->owner = owner;
    entry->name = std::move(name);
    entry->object = object;
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow, so 0 never names an observer.
    entry->id = nextId_++;
    entries_.push_back(entry);
    return entry->id;
}

void Center::removeObserver(ObserverId id)
{
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->id == id) {
            (*it)->alive = false;
            entries_.erase(it);
            return;
        }
    }
}

void Center::removeOwner(const void *owner, const std::string &name)
{
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if ((*it)->owner == owner && (name.empty() || (*it)->name == name)) {
            (*it)->alive = false;
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void Center::post(const std::string &name, const void *object, UserInfo userInfo)
{
    post(Notification{name, object, std::move(userInfo)});
}

void Center::post(const Notification &notification)
{
    // Observers run without the lock, so they may post, add and remove.
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto &e : entries_) {
            if ((e->name.empty() || e->name == notification.name) && (!e->object || e->object == notification.object))
                matching.push_back(e);
        }
    }
    // The snapshot's shared_ptrs keep erased entries and their handlers alive until the loop ends;
    // observers added during the post are not in it.
    for (const auto &e : matching) {
        if (e->alive)
            e->handler(notification);
    }
}

size_t Center::observerCount() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace halvane::notify
