// What a started task keeps of the page: its callback function, until the
// task's result has been handed to it once. The plug-in object keeps every
// holder of its tasks in a registry: once its dialogs instance is released
// no result of those tasks is delivered any more, and the registry frees
// the holders that were still waiting.
#ifndef VXAUTH_CALLBACKHOLDER_H
#define VXAUTH_CALLBACKHOLDER_H

#include <memory>
#include <mutex>
#include <unordered_map>

#include "FB/JSObject.h"

class CallbackHolder;

class CallbackRegistry : public std::enable_shared_from_this<CallbackRegistry> {
public:
    // A new holder owned by the registry; the pointer is a task's user data.
    CallbackHolder *add(FB::JSObjectPtr callback);
    // Takes the holder out; null when it is not (any more) registered.
    std::unique_ptr<CallbackHolder> take(CallbackHolder *holder);
    // Frees every holder still waiting.
    void clear();

private:
    std::mutex lock_;
    std::unordered_map<CallbackHolder *, std::unique_ptr<CallbackHolder>> holders_;
};

class CallbackHolder {
public:
    CallbackHolder(std::weak_ptr<CallbackRegistry> registry, FB::JSObjectPtr callback)
        : registry(std::move(registry)), callback(std::move(callback))
    {}
    const std::weak_ptr<CallbackRegistry> registry;
    const FB::JSObjectPtr callback;
};

#endif
