// The browser as one plug-in instance sees it: its thread, its page, and the
// way onto its thread from the plug-in's own threads. Every browser function
// is called on the browser's thread; other threads reach it through
// scheduleOnMainThread (queued, no wait) or callOnMainThread (waits).
//
// At shutdown (when the browser destroys the instance) the host gives back
// every page object the plug-in still keeps, fails the calls that wait for
// the browser's thread and drops every later one, so that nothing reaches
// the page of a destroyed plug-in.
#ifndef FB_BROWSERHOST_H
#define FB_BROWSERHOST_H

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FB/variant.h"
#include "npkit/npapi.h"

namespace FB {

// The browser's functions as handed to the plug-in library at start.
const NPNetscapeFuncs &browserFuncs();

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
public:
    // On the browser's thread, which it remembers as the main thread.
    explicit BrowserHost(NPP npp);
    ~BrowserHost();
    BrowserHost(const BrowserHost &) = delete;
    BrowserHost &operator=(const BrowserHost &) = delete;

    bool isMainThread() const;
    bool isShutDown() const;

    // Queues fn for the browser's thread; false (fn dropped) once shut down.
    bool scheduleOnMainThread(std::function<void()> fn);
    // Runs fn on the browser's thread and waits for it (at once when called
    // there). Throws script_error when the host shuts down first; an
    // exception of fn reaches the caller.
    void callOnMainThread(const std::function<void()> &fn);

    // The page's window object; null when the browser gives none.
    JSObjectPtr getDOMWindow();
    // The location of the page's window (window.location.href); empty when
    // the browser does not tell.
    std::string getDocumentURL();

    // Browser's thread: gives back every page object still kept, fails the
    // waiting calls and refuses later ones.
    void shutdown();

    // Conversions between the browser's variants and the kit's; the
    // browser's thread only. toNPVariant allocates texts with the browser.
    variant fromNPVariant(const NPVariant &value);
    void toNPVariant(const variant &value, NPVariant &out);

    NPP npp() const { return npp_; }

private:
    friend class JSObject;
    struct SyncCall;
    void keep(JSObject *object, NPObject *obj);
    void giveBack(JSObject *object);
    void releaseDeferred();

    NPP npp_;
    const std::thread::id mainThread_;
    mutable std::mutex lock_;
    bool shutDown_ = false;
    std::unordered_map<JSObject *, NPObject *> kept_;
    std::vector<NPObject *> deferred_;
    bool flushQueued_ = false;
    std::set<std::shared_ptr<SyncCall>> waiting_;
};

using BrowserHostPtr = std::shared_ptr<BrowserHost>;

}  // namespace FB

#endif
