/*
 * Registry of callback holders keyed by their own address: add hands out a raw pointer as task
 * user data, take gives ownership back at most once, and clear frees every holder still waiting.
 */
#include "CallbackHolder.h"

CallbackHolder *CallbackRegistry::add(FB::JSObjectPtr callback)
{
    auto holder = std::make_unique<CallbackHolder>(weak_from_this(), std::move(callback));
    CallbackHolder *raw = holder.get();
    std::lock_guard<std::mutex> hold(lock_);
    holders_.emplace(raw, std::move(holder));
    return raw;
}

std::unique_ptr<CallbackHolder> CallbackRegistry::take(CallbackHolder *holder)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto found = holders_.find(holder);
    if (found == holders_.end())
        return nullptr;
    // A second take of the same pointer, or a take after clear, gets null.
    std::unique_ptr<CallbackHolder> owned = std::move(found->second);
    holders_.erase(found);
    return owned;
}

void CallbackRegistry::clear()
{
    // gone is declared before the lock, so the holders are destroyed after the lock is released.
    std::unordered_map<CallbackHolder *, std::unique_ptr<CallbackHolder>> gone;
    std::lock_guard<std::mutex> hold(lock_);
    gone.swap(holders_);
}
