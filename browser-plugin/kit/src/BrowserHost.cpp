/*
 * Connects one plug-in instance to its browser. It holds the process-wide copy of the browser's
 * function table, moves work onto the browser's thread, tracks the page objects that JSObject
 * wrappers retain, and converts values between the browser's and the kit's variants.
 * scheduleOnMainThread queues a task without waiting, while callOnMainThread runs it inline on the
 * browser's thread and otherwise blocks until it ends or shutdown fails it. shutdown is final: it
 * detaches each kept wrapper, releases the references and wakes waiting callers, after which
 * neither call function starts anything new.
 */
#include "FB/BrowserHost.h"

#include <string.h>

#include <condition_variable>
#include <exception>
#include <iterator>

#include <utf8.h>

#include "FB/JSObject.h"
#include "KitInternal.h"

namespace FB {

namespace {

// Zero until setBrowserFuncs runs, so any slot the browser did not supply reads as null.
NPNetscapeFuncs g_funcs{};

// Trampoline handed to pluginthreadasynccall: it takes ownership of the heap-allocated task, so
// the task is freed after it runs even if it throws.
void runScheduled(void *data)
{
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()> *>(data));
    try {
        (*fn)();
    } catch (...) {
        // Nothing may unwind into the browser.
    }
}

}  // namespace

void setBrowserFuncs(const NPNetscapeFuncs *funcs)
{
    // Cleared first so that a table shorter than ours leaves the remaining slots null, for example
    // pluginthreadasynccall when the size ends before it; a null funcs leaves the whole table
    // zero.
    g_funcs = NPNetscapeFuncs{};
    if (funcs)
        memcpy(&g_funcs, funcs, funcs->size < sizeof g_funcs ? funcs->size : sizeof g_funcs);
}

const NPNetscapeFuncs &browserFuncs() { return g_funcs; }

// Meeting point of one blocking call: the browser's thread sets done and error, shutdown sets
// failed, and the waiting caller stops on either.
struct BrowserHost::SyncCall {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool failed = false;
    std::exception_ptr error;
};

// Whichever thread constructs the host is taken as the browser's thread by isMainThread.
BrowserHost::BrowserHost(NPP npp) : npp_(npp), mainThread_(std::this_thread::get_id()) {}

BrowserHost::~BrowserHost() = default;

bool BrowserHost::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

bool BrowserHost::isShutDown() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return shutDown_;
}

bool BrowserHost::scheduleOnMainThread(std::function<void()> fn)
{
    // The lock stays held across queuing so that shutdown cannot slip in between the check and the
    // hand-off.
    std::lock_guard<std::mutex> hold(lock_);
    // false means nothing was queued: the host is shut down or the browser's table has no
    // asynchronous call.
    if (shutDown_ || !g_funcs.pluginthreadasynccall)
        return false;
    // The browser may run it after the instance is gone, so the call keeps
    // the host alive and finds it shut down.
    auto self = shared_from_this();
    auto call = std::make_unique<std::function<void()>>([self, fn = std::move(fn)] {
        if (!self->isShutDown())
            fn();
    });
    g_funcs.pluginthreadasynccall(npp_, runScheduled, call.release());
    return true;
}

void BrowserHost::callOnMainThread(const std::function<void()> &fn)
{
    // On the browser's thread the work runs inline; queuing it and waiting would block the very
    // thread that has to run it.
    if (isMainThread()) {
        if (isShutDown())
            throw script_error("The browser host has shut down");
        fn();
        return;
    }
    auto call = std::make_shared<SyncCall>();
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (shutDown_)
            throw script_error("The browser host has shut down");
        // Registered before queuing so that a shutdown which comes first still finds and fails
        // this call.
        waiting_.insert(call);
    }
    bool queued = scheduleOnMainThread([call, &fn] {
        // fn stays valid: its owner waits until done or failed is set, and
        // failed is only set on this thread (shutdown), never while fn runs.
        {
            std::lock_guard<std::mutex> hold(call->lock);
            if (call->failed)
                return;
        }
        std::exception_ptr error;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(call->lock);
        call->error = error;
        call->done = true;
        call->changed.notify_all();
    });
    if (!queued) {
        std::lock_guard<std::mutex> hold(lock_);
        waiting_.erase(call);
        throw script_error("The browser host has shut down");
    }
    std::unique_lock<std::mutex> wait(call->lock);
    // The predicate covers spurious wake-ups and a task that finished before the wait began.
    call->changed.wait(wait, [&] { return call->done || call->failed; });
    const bool failed = call->failed;
    std::exception_ptr error = call->error;
    wait.unlock();
    {
        std::lock_guard<std::mutex> hold(lock_);
        waiting_.erase(call);
    }
    if (failed)
        throw script_error("The browser host has shut down");
    if (error)
        std::rethrow_exception(error);
}

JSObjectPtr BrowserHost::getDOMWindow()
{
    JSObjectPtr window;
    callOnMainThread([&] {
        NPObject *obj = nullptr;
        // No browser getvalue, a failed lookup or a null object each leave window null.
        if (!g_funcs.getvalue || g_funcs.getvalue(npp_, NPNVWindowNPObject, &obj) != NPERR_NO_ERROR || !obj)
            return;
        window = std::make_shared<JSObject>(shared_from_this(), obj);
        // NPNVWindowNPObject hands out a reference of its own; the wrapper
        // took another.
        g_funcs.releaseobject(obj);
    });
    return window;
}

// Reads window.location.href with one browser round trip per step; a missing step gives an empty
// string, while a shut-down host throws script_error.
std::string BrowserHost::getDocumentURL()
{
    JSObjectPtr window = getDOMWindow();
    if (!window)
        return "";
    JSObjectPtr location = convertToObject(window->GetProperty("location"));
    if (!location)
        return "";
    return convertToText(location->GetProperty("href")).value_or("");
}

void BrowserHost::shutdown()
{
    std::vector<NPObject *> release;
    std::set<std::shared_ptr<SyncCall>> waiting;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (shutDown_)
            return;
        shutDown_ = true;
        for (auto &[object, obj] : kept_) {
            // Detached wrappers see a null object, so their reads throw and their queued calls do
            // nothing.
            object->obj_ = nullptr;
            release.push_back(obj);
        }
        kept_.clear();
        release.insert(release.end(), deferred_.begin(), deferred_.end());
        deferred_.clear();
        waiting.swap(waiting_);
    }
    for (const auto &call : waiting) {
        std::lock_guard<std::mutex> hold(call->lock);
        if (!call->done) {
            call->failed = true;
            call->changed.notify_all();
        }
    }
    for (NPObject *obj : release)
        g_funcs.releaseobject(obj);
}

void BrowserHost::keep(JSObject *object, NPObject *obj)
{
    // Retained before the lock is taken; after shutdown the new reference goes straight back,
    // since no later shutdown would release it.
    g_funcs.retainobject(obj);
    std::lock_guard<std::mutex> hold(lock_);
    if (shutDown_) {
        object->obj_ = nullptr;
        deferred_.push_back(obj);  // given back below, on this (the browser's) thread
    } else {
        kept_[object] = obj;
        return;
    }
    // Only reached on the browser's thread after shutdown: give it back now.
    std::vector<NPObject *> release;
    release.swap(deferred_);
    for (NPObject *o : release)
        g_funcs.releaseobject(o);
}

void BrowserHost::giveBack(JSObject *object)
{
    NPObject *obj = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Absent means shutdown already released it, so it is not released a second time here.
        auto found = kept_.find(object);
        if (found == kept_.end())
            return;  // given back at shutdown
        obj = found->second;
        kept_.erase(found);
        if (!isMainThread()) {
            deferred_.push_back(obj);
            if (flushQueued_)
                return;
            // At most one flush is queued at a time: three wrappers dropped on a worker thread add
            // three entries to deferred_ but schedule one releaseDeferred.
            flushQueued_ = true;
        }
    }
    if (isMainThread()) {
        g_funcs.releaseobject(obj);
        return;
    }
    auto self = shared_from_this();
    if (!scheduleOnMainThread([self] { self->releaseDeferred(); })) {
        // Shut down meanwhile: shutdown gave the deferred objects back.
    }
}

void BrowserHost::releaseDeferred()
{
    std::vector<NPObject *> release;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Swapped out under the lock and released outside it; clearing flushQueued_ lets the next
        // off-thread give-back queue a new flush.
        release.swap(deferred_);
        flushQueued_ = false;
    }
    for (NPObject *obj : release)
        g_funcs.releaseobject(obj);
}

// Builds a kit value without taking over the browser variant: strings are copied and objects get a
// new wrapper with its own reference, so the caller still releases the variant.
variant BrowserHost::fromNPVariant(const NPVariant &value)
{
    switch (value.type) {
    case NPVariantType_Null:
        return null_t{};
    case NPVariantType_Bool:
        return value.value.boolValue;
    case NPVariantType_Int32:
        return value.value.intValue;
    case NPVariantType_Double:
        return value.value.doubleValue;
    case NPVariantType_String: {
        const NPString &s = value.value.stringValue;
        // Built from the byte count, since the characters need not end in a NUL; a null character
        // pointer gives an empty text.
        std::string text = s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : std::string();
        // Page texts travel on as UTF-8; a broken sequence is replaced,
        // never passed on to code that trusts the encoding.
        if (utf8::is_valid(text.begin(), text.end()))
            return text;
        std::string fixed;
        utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(fixed));
        return fixed;
    }
    case NPVariantType_Object:
        if (!value.value.objectValue)
            return null_t{};
        return std::make_shared<JSObject>(shared_from_this(), value.value.objectValue);
    case NPVariantType_Void:
    default:
        return std::monostate{};
    }
}

void BrowserHost::toNPVariant(const variant &value, NPVariant &out)
{
    // Starts as Void so that std::monostate, and a failed string allocation, hand the browser an
    // undefined value.
    out.type = NPVariantType_Void;
    out.value.objectValue = nullptr;
    if (std::holds_alternative<null_t>(value)) {
        out.type = NPVariantType_Null;
    } else if (const auto *flag = std::get_if<bool>(&value)) {
        out.type = NPVariantType_Bool;
        out.value.boolValue = *flag;
    } else if (const auto *number = std::get_if<int32_t>(&value)) {
        out.type = NPVariantType_Int32;
        out.value.intValue = *number;
    } else if (const auto *number = std::get_if<double>(&value)) {
        out.type = NPVariantType_Double;
        out.value.doubleValue = *number;
    } else if (const auto *text = std::get_if<std::string>(&value)) {
        // Allocated by the browser and given a trailing NUL, so that the browser's
        // releasevariantvalue can free it; whoever holds out must release it.
        char *copy = static_cast<char *>(g_funcs.memalloc(static_cast<uint32_t>(text->size() + 1)));
        if (!copy)
            return;
        memcpy(copy, text->data(), text->size());
        copy[text->size()] = '\0';
        out.type = NPVariantType_String;
        out.value.stringValue.UTF8Characters = copy;
        out.value.stringValue.UTF8Length = static_cast<uint32_t>(text->size());
    } else if (const auto *object = std::get_if<JSObjectPtr>(&value)) {
        NPObject *obj = *object ? (*object)->getNPObject() : nullptr;
        if (obj) {
            out.type = NPVariantType_Object;
            // A fresh reference for the variant, so releasing the variant later leaves the
            // wrapper's own reference in place.
            out.value.objectValue = g_funcs.retainobject(obj);
        } else {
            out.type = NPVariantType_Null;
        }
    }
}

}  // namespace FB
