// A script object of the page (a parameter object, a callback function)
// kept by the plug-in. It may be kept and used from any thread: reads are
// carried out on the browser's thread while the caller waits, calls are
// queued there without waiting, and the browser's reference is given back
// on the browser's thread.
#ifndef FB_JSOBJECT_H
#define FB_JSOBJECT_H

#include <memory>
#include <string>

#include "FB/variant.h"
#include "npkit/npapi.h"

namespace FB {

class BrowserHost;

class JSObject : public std::enable_shared_from_this<JSObject> {
public:
    // Takes a reference on obj; on the browser's thread only.
    JSObject(std::shared_ptr<BrowserHost> host, NPObject *obj);
    ~JSObject();
    JSObject(const JSObject &) = delete;
    JSObject &operator=(const JSObject &) = delete;

    // Throw script_error when the browser host has shut down.
    bool HasProperty(const std::string &name);
    variant GetProperty(const std::string &name);

    // Calls the object as a function with args on the browser's thread,
    // later; the result is dropped. Nothing happens once the host has shut
    // down.
    void InvokeAsync(const VariantList &args);

    // The browser's object; null once the host has given it back.
    NPObject *getNPObject() const;
    const std::shared_ptr<BrowserHost> &host() const { return host_; }

private:
    friend class BrowserHost;
    std::shared_ptr<BrowserHost> host_;
    NPObject *obj_;
};

}  // namespace FB

#endif
