// The plug-in object of one embedding: what the browser creates for each
// object element of the plug-in's MIME type. The kit drives its life:
// created, window attached (optional, repeatable), ready, window detached,
// shut down, destroyed.
#ifndef FB_PLUGINCORE_H
#define FB_PLUGINCORE_H

#include <memory>
#include <string>

#include "FB/BrowserHost.h"
#include "FB/JSAPI.h"

namespace FB {

class PluginEventSource {
public:
    virtual ~PluginEventSource();
};

// The browser window the plug-in draws in.
class PluginWindow : public PluginEventSource {
public:
    explicit PluginWindow(void *windowRef) : windowRef_(windowRef) {}
    // The native window reference (an X window id on Unix).
    void *getWindowRef() const { return windowRef_; }

private:
    void *windowRef_;
};

class PluginEvent {
public:
    virtual ~PluginEvent();
};
class AttachedEvent : public PluginEvent {};
class DetachedEvent : public PluginEvent {};

class PluginCore : public std::enable_shared_from_this<PluginCore> {
public:
    PluginCore();
    virtual ~PluginCore();
    PluginCore(const PluginCore &) = delete;
    PluginCore &operator=(const PluginCore &) = delete;

    // true when the event was handled.
    virtual bool HandleEvent(PluginEvent *event, PluginEventSource *source);
    virtual void onPluginReady();
    virtual void shutdown();
    virtual JSAPIPtr createJSAPI() = 0;
    virtual bool isWindowless();

    // Used by the kit.
    void setHost(BrowserHostPtr host) { m_host = std::move(host); }
    const BrowserHostPtr &getHost() const { return m_host; }
    JSAPIPtr getRootJSAPI();
    void setReady();
    bool isReady() const { return ready_; }
    // Drops the scripting object; the browser's reference keeps it alive as
    // long as the page holds it.
    void dropRootJSAPI() { m_root.reset(); }

protected:
    BrowserHostPtr m_host;

private:
    JSAPIPtr m_root;
    bool ready_ = false;
};

using PluginCorePtr = std::shared_ptr<PluginCore>;

// One per plug-in library, supplied by the plug-in through
// getFactoryInstance().
class FactoryBase {
public:
    virtual ~FactoryBase();
    virtual PluginCorePtr createPlugin(const std::string &mimetype) = 0;
    virtual void globalPluginInitialize();
    virtual void globalPluginDeinitialize();
    virtual std::string getPluginName() = 0;
    virtual std::string getPluginDescription() = 0;
    // "type:suffixes:description;" for each MIME type.
    virtual std::string getMIMEDescription() = 0;
};

}  // namespace FB

// The plug-in's factory: made at the first call, kept until the library is
// unloaded.
std::shared_ptr<FB::FactoryBase> getFactoryInstance();

#endif
