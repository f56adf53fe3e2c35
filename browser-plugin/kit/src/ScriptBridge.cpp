// The browser's view of a scriptable object of the plug-in: an NPObject whose
// class calls the object's registered members, turning the browser's
// variants into the kit's and script_error into a script exception.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "FB/JSObject.h"
#include "KitInternal.h"

namespace FB {

namespace {

// The NPObject header comes first so the browser's NPObject pointer and the BridgeObject share an
// address; bridge() relies on this and is valid only for objects of bridgeClass.
struct BridgeObject {
    NPObject base;  // first, so the browser's pointer is ours
    JSAPIPtr api;
    // A weak reference, so the bridge does not keep the host alive; once the host is gone every
    // member call reports the object destroyed.
    std::weak_ptr<BrowserHost> host;
};

BridgeObject *bridge(NPObject *obj) { return reinterpret_cast<BridgeObject *>(obj); }

NPObject *allocateBridge(NPP, NPClass *)
{
    // A failed allocation yields null instead of an exception crossing into the browser.
    auto *object = new (std::nothrow) BridgeObject{};
    return object ? &object->base : nullptr;
}

// Called by the browser when its last reference goes; the api and host references are freed with
// the object.
void deallocateBridge(NPObject *obj) { delete bridge(obj); }

// Once the api is dropped, the has-queries answer false and member calls raise the destroyed
// error.
void invalidateBridge(NPObject *obj) { bridge(obj)->api.reset(); }

void setException(NPObject *obj, const std::string &message)
{
    // setexception is not among the functions NP_Initialize requires, so its presence is checked.
    if (browserFuncs().setexception)
        browserFuncs().setexception(obj, message.c_str());
}

// Runs a member call; a script_error (or anything else) becomes a script
// exception and false.
template <typename Body> bool guarded(NPObject *obj, Body body)
{
    // No exception leaves a bridge call; each one becomes a script exception carrying its message,
    // and the call returns false.
    try {
        return body();
    } catch (const script_error &e) {
        setException(obj, e.what());
    } catch (const std::exception &e) {
        setException(obj, e.what());
    } catch (...) {
        setException(obj, "Unknown error");
    }
    return false;
}

bool hasMethod(NPObject *obj, NPIdentifier name)
{
    BridgeObject *b = bridge(obj);
    // A numeric identifier turns into an empty name, so it is looked up as "".
    return b->api && b->api->HasMethod(identifierName(name));
}

bool hasProperty(NPObject *obj, NPIdentifier name)
{
    BridgeObject *b = bridge(obj);
    return b->api && b->api->HasProperty(identifierName(name));
}

bool invoke(NPObject *obj, NPIdentifier name, const NPVariant *args, uint32_t argCount, NPVariant *result)
{
    return guarded(obj, [&] {
        BridgeObject *b = bridge(obj);
        BrowserHostPtr host = b->host.lock();
        if (!b->api || !host)
            throw script_error("The plugin object has been destroyed.");
        // Arguments are converted in order through the host; the result is written only after
        // Invoke returns.
        VariantList list;
        for (uint32_t i = 0; i < argCount; ++i)
            list.push_back(host->fromNPVariant(args[i]));
        variant value = b->api->Invoke(identifierName(name), list);
        host->toNPVariant(value, *result);
        return true;
    });
}

bool invokeDefault(NPObject *obj, const NPVariant *, uint32_t, NPVariant *)
{
    // Calling the object itself as a function is always refused.
    setException(obj, "This object cannot be called");
    return false;
}

bool getProperty(NPObject *obj, NPIdentifier name, NPVariant *result)
{
    return guarded(obj, [&] {
        BridgeObject *b = bridge(obj);
        BrowserHostPtr host = b->host.lock();
        if (!b->api || !host)
            throw script_error("The plugin object has been destroyed.");
        host->toNPVariant(b->api->GetProperty(identifierName(name)), *result);
        return true;
    });
}

bool setProperty(NPObject *obj, NPIdentifier name, const NPVariant *value)
{
    return guarded(obj, [&] {
        BridgeObject *b = bridge(obj);
        BrowserHostPtr host = b->host.lock();
        if (!b->api || !host)
            throw script_error("The plugin object has been destroyed.");
        b->api->SetProperty(identifierName(name), host->fromNPVariant(*value));
        return true;
    });
}

// Deleting a property is not supported.
bool removeProperty(NPObject *, NPIdentifier) { return false; }

// Fields follow NPClass order; the last two, enumerate and construct, are left null.
NPClass bridgeClass = {
    NP_CLASS_STRUCT_VERSION,
    allocateBridge,
    deallocateBridge,
    invalidateBridge,
    hasMethod,
    invoke,
    invokeDefault,
    hasProperty,
    getProperty,
    setProperty,
    removeProperty,
    nullptr,
    nullptr,
};

}  // namespace

std::string identifierName(NPIdentifier id)
{
    const NPNetscapeFuncs &b = browserFuncs();
    // A null identifier, a browser without identifierisstring, or an integer identifier each give
    // an empty name.
    if (!id || !b.identifierisstring || !b.identifierisstring(id))
        return "";
    NPUTF8 *name = b.utf8fromidentifier(id);
    if (!name)
        return "";
    std::string text(name);
    // The browser allocated the UTF-8 copy, so it is freed with the browser's memfree once copied
    // into the std::string.
    b.memfree(name);
    return text;
}

NPObject *createBridgeObject(const BrowserHostPtr &host, const JSAPIPtr &api)
{
    const NPNetscapeFuncs &b = browserFuncs();
    // createobject calls allocateBridge and returns the object with one reference, which passes to
    // the caller; api and host are filled in afterwards.
    NPObject *obj = b.createobject(host->npp(), &bridgeClass);
    if (!obj)
        return nullptr;
    BridgeObject *object = bridge(obj);
    object->api = api;
    object->host = host;
    return obj;
}

}  // namespace FB
