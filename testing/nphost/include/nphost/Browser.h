// A small browser for testing plug-ins: loads a plug-in library with dlopen
// as a browser does, hands it the browser functions, creates instances for a
// page location, and drives the plug-in's scriptable object as a page script
// would. The process's Qt event loop is the browser's main thread: calls the
// plug-in queues with NPN_PluginThreadAsyncCall run there. Every browser
// function checks that it is called on that thread.
//
// One Browser per process at a time; a QApplication (or QCoreApplication)
// must exist on the calling thread.
#ifndef NPHOST_BROWSER_H
#define NPHOST_BROWSER_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "npkit/npapi.h"

namespace nphost {

// A script object reference held by the test (released when the last copy goes).
using ObjectRef = std::shared_ptr<NPObject>;
using Value = std::variant<std::monostate, std::nullptr_t, bool, int32_t, double, std::string, ObjectRef>;

// Text of a value for messages: strings quoted, numbers as numbers.
std::string describe(const Value &value);
// The number in a value (int or double), else nothing.
std::optional<double> numberOf(const Value &value);

// A page's script object: named properties, and when made as a function,
// a record of every call (its arguments).
class ScriptObject {
public:
    static ObjectRef create(bool isFunction = false);
    static void set(const ObjectRef &object, const std::string &name, Value value);
    static std::vector<std::vector<Value>> calls(const ObjectRef &function);
};

struct CallResult {
    bool ok = false;
    Value value;
    std::string exception;  // set by NPN_SetException during the call
};

class Instance;

class Browser {
public:
    Browser();
    ~Browser();  // shuts the plug-in library down and unloads it
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // dlopen, NP_GetEntryPoints, NP_Initialize; empty on success, else why not.
    std::string load(const std::string &path);
    std::string mimeDescription() const;
    std::string pluginName() const;

    // NPP_New for the MIME type with the page at url; null when it failed.
    std::unique_ptr<Instance> newInstance(const std::string &url, const std::string &mimeType = "application/x-vxauth");

    // Serves the main loop until done() or the time is up; done()'s last value.
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit);
    // Serves the main loop for the given time.
    void serve(std::chrono::milliseconds time);

    // Browser functions called off the main thread so far.
    int threadViolations() const;
    // Objects made through NPN_CreateObject (the plug-in's) still alive, and
    // script objects of the page still alive.
    int livePluginObjects() const;
    int livePageObjects() const;
    // Calls queued with NPN_PluginThreadAsyncCall not run yet.
    int pendingAsyncCalls() const;

    struct State;

private:
    friend class Instance;
    void *library_ = nullptr;
};

class Instance {
public:
    ~Instance();  // destroys the instance when the test did not
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // NPP_SetWindow with the given native window; null detaches.
    NPError setWindow(void *windowRef);
    // NPP_GetValue(NPPVpluginScriptableNPObject); kept until destroy.
    NPObject *scriptable();
    CallResult invoke(const std::string &method, const std::vector<Value> &args);
    CallResult getProperty(const std::string &name);
    CallResult setProperty(const std::string &name, const Value &value);
    // NPP_Destroy; the scriptable object stays with the page (as a page
    // keeps its element's object) until the Instance goes.
    NPError destroy();

    NPP npp() { return &npp_; }
    // The page's window object (window.location.href is the page's URL).
    const ObjectRef &windowObject() const { return window_; }

private:
    friend class Browser;
    Instance(Browser &browser, const std::string &url);
    Browser &browser_;
    NPP_t npp_{};
    ObjectRef window_;
    NPObject *scriptable_ = nullptr;
    bool created_ = false;
    bool destroyed_ = false;
    NPWindow npWindow_{};
};

}  // namespace nphost

#endif
