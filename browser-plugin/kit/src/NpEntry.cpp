// The C entry points a browser looks up in the plug-in library and the
// instance functions it calls through the table they fill. Each instance is
// a plug-in object from the factory with its browser host; nothing thrown
// inside reaches the browser.
#include <stddef.h>

#include <memory>
#include <mutex>
#include <string>

#include "FB/PluginCore.h"
#include "KitInternal.h"
#include "npkit/npapi.h"

// C linkage keeps the entry points' names unmangled, and default visibility keeps them exported
// even when the library hides its other symbols, so the browser can look them up by name.
#define NPKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Per-instance state, owned through the raw pointer in npp->pdata from a successful npNew until
// npDestroy takes it back into a unique_ptr.
struct PluginInstance {
    FB::BrowserHostPtr host;
    FB::PluginCorePtr plugin;
    std::unique_ptr<FB::PluginWindow> window;
    NPObject *scriptable = nullptr;  // our reference to the root object
};

// Guards the init count and the three identity strings across NP_Initialize, NP_Shutdown,
// NP_GetMIMEDescription and NP_GetValue.
std::mutex g_lock;
// Count of NP_Initialize calls not yet matched by NP_Shutdown; global setup runs on the step from
// 0 to 1 and teardown on the step from 1 to 0.
int g_initialized = 0;
// Kept as globals because the browser receives c_str() pointers into them and reads them after the
// call returns.
std::string g_mimeDescription, g_name, g_description;

// Null for a null npp, and for an npp whose pdata was never set by npNew or was cleared by
// npDestroy.
PluginInstance *instanceOf(NPP npp) { return npp ? static_cast<PluginInstance *>(npp->pdata) : nullptr; }

// The window is moved out before the event, so inst.window is already empty while the plug-in
// handles it and a second call returns at once; the window object is freed only after HandleEvent
// returns.
void detachWindow(PluginInstance &inst)
{
    if (!inst.window)
        return;
    std::unique_ptr<FB::PluginWindow> window = std::move(inst.window);
    FB::DetachedEvent event;
    inst.plugin->HandleEvent(&event, window.get());
}

// The argument arrays, their count and the saved data are ignored; a null MIME type reaches the
// factory as an empty string, since a std::string cannot be built from a null pointer.
NPError npNew(NPMIMEType pluginType, NPP npp, uint16_t, int16_t, char *[], char *[], NPSavedData *)
{
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    try {
        // The unique_ptr frees the half-built instance on any early return or exception; pdata is
        // set only once the plug-in exists and has its host.
        auto inst = std::make_unique<PluginInstance>();
        inst->host = std::make_shared<FB::BrowserHost>(npp);
        inst->plugin = getFactoryInstance()->createPlugin(pluginType ? pluginType : "");
        if (!inst->plugin)
            return NPERR_GENERIC_ERROR;
        inst->plugin->setHost(inst->host);
        npp->pdata = inst.release();
        return NPERR_NO_ERROR;
    } catch (...) {
        // Any exception, not only an allocation failure, is reported as out of memory.
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
}

NPError npDestroy(NPP npp, NPSavedData **save)
{
    PluginInstance *raw = instanceOf(npp);
    if (!raw)
        return NPERR_INVALID_INSTANCE_ERROR;
    // No state is saved for a later instance.
    if (save)
        *save = nullptr;
    // Ownership returns to a unique_ptr and pdata is cleared before teardown, so the instance is
    // freed even if teardown throws, and any later call with this npp gets
    // NPERR_INVALID_INSTANCE_ERROR.
    std::unique_ptr<PluginInstance> inst(raw);
    npp->pdata = nullptr;
    try {
        detachWindow(*inst);
        // The page is going: calls waiting for the browser's thread fail and
        // nothing queued reaches the page, so the plug-in's shutdown can stop
        // its work without waiting on this thread.
        inst->host->shutdown();
        inst->plugin->shutdown();
        inst->plugin->dropRootJSAPI();
        // Releases the one reference taken when the scriptable object was created; references the
        // browser got through npGetValue are its own to release.
        if (inst->scriptable)
            FB::browserFuncs().releaseobject(inst->scriptable);
        inst->plugin.reset();
    } catch (...) {}
    // Teardown errors are swallowed: once the instance is found, destruction always reports
    // success.
    return NPERR_NO_ERROR;
}

// The same native reference again is a no-op; a different one detaches the old window before
// attaching the new, and a null window or null reference only detaches.
NPError npSetWindow(NPP npp, NPWindow *window)
{
    PluginInstance *inst = instanceOf(npp);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    try {
        void *ref = window ? window->window : nullptr;
        if (inst->window && inst->window->getWindowRef() == ref)
            return NPERR_NO_ERROR;
        detachWindow(*inst);
        if (ref) {
            inst->window = std::make_unique<FB::PluginWindow>(ref);
            FB::AttachedEvent event;
            inst->plugin->HandleEvent(&event, inst->window.get());
        }
        // The plug-in is ready once it has had the chance to see its window.
        inst->plugin->setReady();
        return NPERR_NO_ERROR;
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
}

// Returning 0 tells the browser the event was not handled.
int16_t npHandleEvent(NPP, void *) { return 0; }

// The name, description and XEmbed answers need no instance, which lets NP_GetValue call this with
// a null npp; only the scriptable object needs one.
NPError npGetValue(NPP npp, NPPVariable variable, void *value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char **>(value) = g_name.c_str();
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char **>(value) = g_description.c_str();
        return NPERR_NO_ERROR;
    case NPPVpluginNeedsXEmbed:
        *static_cast<NPBool *>(value) = 0;
        return NPERR_NO_ERROR;
    // The bridge object is made once per instance and cached in scriptable; each request hands the
    // browser a fresh reference through retainobject, which the browser must release itself.
    case NPPVpluginScriptableNPObject: {
        PluginInstance *inst = instanceOf(npp);
        if (!inst)
            return NPERR_INVALID_INSTANCE_ERROR;
        try {
            // A page may script a plug-in that never gets a window.
            inst->plugin->setReady();
            if (!inst->scriptable) {
                FB::JSAPIPtr api = inst->plugin->getRootJSAPI();
                // A plug-in that makes no root object gets a generic error rather than a null
                // object.
                if (!api)
                    return NPERR_GENERIC_ERROR;
                inst->scriptable = FB::createBridgeObject(inst->host, api);
                if (!inst->scriptable)
                    return NPERR_OUT_OF_MEMORY_ERROR;
            }
            *static_cast<NPObject **>(value) = FB::browserFuncs().retainobject(inst->scriptable);
            return NPERR_NO_ERROR;
        } catch (...) {
            return NPERR_GENERIC_ERROR;
        }
    }
    // Any other variable is refused.
    default:
        return NPERR_INVALID_PARAM;
    }
}

// Every setvalue request from the browser is refused.
NPError npSetValue(NPP, int, void *) { return NPERR_GENERIC_ERROR; }

// Every caller holds g_lock and catches what the factory may throw.
void loadIdentity()
{
    auto factory = getFactoryInstance();
    g_mimeDescription = factory->getMIMEDescription();
    g_name = factory->getPluginName();
    g_description = factory->getPluginDescription();
}

}  // namespace

NPKIT_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs *funcs)
{
    // The table must be large enough to hold every field up to setvalue; a smaller table is
    // refused rather than written past its end.
    if (!funcs || funcs->size < offsetof(NPPluginFuncs, setvalue) + sizeof funcs->setvalue)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Packs the header's version as major in the high byte and minor in the low byte.
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = npNew;
    funcs->destroy = npDestroy;
    funcs->setwindow = npSetWindow;
    funcs->event = npHandleEvent;
    funcs->getvalue = npGetValue;
    funcs->setvalue = npSetValue;
    return NPERR_NO_ERROR;
}

NPKIT_EXPORT NPError NP_Initialize(NPNetscapeFuncs *browser, NPPluginFuncs *funcs)
{
    if (!browser)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Only a newer major version is refused; any minor, and any older major, goes on to the table
    // checks below.
    if ((browser->version >> 8) > NP_VERSION_MAJOR)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // Every browser function the kit calls must be in the table.
    if (browser->size < offsetof(NPNetscapeFuncs, pluginthreadasynccall) + sizeof browser->pluginthreadasynccall ||
        !browser->pluginthreadasynccall || !browser->createobject || !browser->retainobject ||
        !browser->releaseobject || !browser->getproperty || !browser->hasproperty || !browser->invokeDefault ||
        !browser->getstringidentifier || !browser->utf8fromidentifier || !browser->identifierisstring ||
        !browser->memalloc || !browser->memfree || !browser->releasevariantvalue || !browser->getvalue)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    std::lock_guard<std::mutex> hold(g_lock);
    try {
        // Post-increment: only the first unmatched call stores the table, loads the identity
        // strings and runs the factory's global setup; nested calls just count.
        if (g_initialized++ == 0) {
            FB::setBrowserFuncs(browser);
            loadIdentity();
            getFactoryInstance()->globalPluginInitialize();
        }
    } catch (...) {
        // Undoes the count so the next NP_Initialize retries the setup.
        --g_initialized;
        return NPERR_MODULE_LOAD_FAILED_ERROR;
    }
    // A browser that passes the plug-in table here gets it filled as NP_GetEntryPoints would, once
    // setup has succeeded.
    if (funcs)
        return NP_GetEntryPoints(funcs);
    return NPERR_NO_ERROR;
}

NPKIT_EXPORT NPError NP_Shutdown(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // A shutdown without a matching initialize is ignored, so the count never goes below zero.
    if (g_initialized == 0)
        return NPERR_NO_ERROR;
    if (--g_initialized == 0) {
        try {
            // Only the last matching shutdown runs global teardown; its exceptions are swallowed
            // because the count is already zero.
            getFactoryInstance()->globalPluginDeinitialize();
        } catch (...) {}
    }
    return NPERR_NO_ERROR;
}

// May be called before NP_Initialize, so the identity is loaded on demand; an empty string is
// returned when loading fails.
NPKIT_EXPORT const char *NP_GetMIMEDescription(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    try {
        if (g_mimeDescription.empty())
            loadIdentity();
    } catch (...) {
        return "";
    }
    return g_mimeDescription.c_str();
}

// The first argument is ignored; the identity is loaded under the lock, which is released before
// npGetValue runs.
NPKIT_EXPORT NPError NP_GetValue(void *, NPPVariable variable, void *value)
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        try {
            if (g_name.empty())
                loadIdentity();
        } catch (...) {
            return NPERR_GENERIC_ERROR;
        }
    }
    // Only the name and description can be asked for without an instance.
    if (variable != NPPVpluginNameString && variable != NPPVpluginDescriptionString)
        return NPERR_INVALID_PARAM;
    return npGetValue(nullptr, variable, value);
}
