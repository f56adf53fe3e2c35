/*
 * Stands in for a browser's side of the plug-in interface for tests. Browser creates a
 * process-wide State (g_state) that every NPN_ function below reads. Browser::load hands the
 * plug-in g_funcs and stores its NPP functions. Instances call those functions with an npp whose
 * ndata points back to the Instance, so getValue can find the page's window object. Page objects
 * and plug-in objects share one reference-counting path through retainObject and releaseObject,
 * which also keeps the live-object counters. Calls the plug-in queues from any thread run on the
 * Qt main loop only while runUntil or serve is pumping events.
 */
#include "nphost/Browser.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

namespace nphost {

// --- Process-wide browser state -------------------------------------------------------------

struct Identifier {
    // Picks which of name and number is meaningful; the other keeps its default.
    bool isString;
    std::string name;
    int32_t number;
};

// Allocated by the Browser constructor and deleted by its destructor, so every browser function
// assumes g_state is non-null while a Browser lives.
struct Browser::State {
    std::thread::id mainThread;
    // The counters are atomic because pluginThreadAsyncCall may run on any thread, and checkThread
    // exists to catch calls from other threads.
    std::atomic<int> violations{0};
    std::atomic<int> pluginObjects{0};
    std::atomic<int> pageObjects{0};
    std::atomic<int> pending{0};
    // Overwritten by NPN_SetException and read back by the Instance call that wrapped it; the
    // Instance methods clear it before each call.
    std::string exception;
    NPPluginFuncs plugin{};
    NP_ShutdownFunc shutdown = nullptr;
    NP_GetMIMEDescriptionFunc mime = nullptr;
    NP_GetValueFunc getValue = nullptr;
    std::mutex identifiersLock;
    // Interned identifiers keyed by name or number. The map owns each Identifier and the nodes
    // never move, so a pointer handed out as an NPIdentifier stays valid until the State is
    // deleted.
    std::map<std::string, std::unique_ptr<Identifier>> strings;
    std::map<int32_t, std::unique_ptr<Identifier>> numbers;
};

namespace {

// Global because the NPN_ entry points are plain functions with no context argument, which is why
// only one Browser may exist at a time.
Browser::State *g_state = nullptr;

void checkThread()
{
    // Does nothing when no Browser exists; otherwise counts every call made from a thread other
    // than the one that built the Browser.
    if (g_state && std::this_thread::get_id() != g_state->mainThread)
        ++g_state->violations;
}

// --- Page script objects ----------------------------------------------------------------------

struct PageObject {
    // Must stay the first member: page() turns an NPObject pointer back into its PageObject by a
    // plain cast, which only holds for objects made through pageClass.
    NPObject base;
    bool isFunction = false;
    std::map<std::string, Value> properties;
    // One entry per call made on a function object, holding that call's arguments in order.
    std::vector<std::vector<Value>> calls;
};

PageObject *page(NPObject *obj) { return reinterpret_cast<PageObject *>(obj); }

std::string nameOf(NPIdentifier id)
{
    // Integer identifiers and null both give "", so page properties are looked up by string names
    // only.
    auto *identifier = static_cast<Identifier *>(id);
    return identifier && identifier->isString ? identifier->name : std::string();
}

void releaseObject(NPObject *obj);
NPObject *retainObject(NPObject *obj);

ObjectRef adopt(NPObject *obj)
{
    // Takes over an existing reference rather than adding one: the deleter releases exactly one
    // reference when the last ObjectRef copy goes.
    return ObjectRef(obj, [](NPObject *o) { releaseObject(o); });
}

Value fromVariant(const NPVariant &v)
{
    // Converts a plug-in value into a test value that owns its own data: strings are copied and
    // objects gain a reference, so the variant can be released afterwards.
    switch (v.type) {
    case NPVariantType_Null:
        return nullptr;
    case NPVariantType_Bool:
        return v.value.boolValue;
    case NPVariantType_Int32:
        return v.value.intValue;
    case NPVariantType_Double:
        return v.value.doubleValue;
    case NPVariantType_String:
        // A null character pointer is read as an empty string; UTF8Length still sets how many
        // bytes are taken.
        return std::string(v.value.stringValue.UTF8Characters ? v.value.stringValue.UTF8Characters : "",
                           v.value.stringValue.UTF8Length);
    case NPVariantType_Object:
        // Retain first, then adopt, so the Value holds a reference of its own beside the
        // variant's.
        return adopt(retainObject(v.value.objectValue));
    default:
        // Void and any unknown type both become monostate, which describe prints as undefined.
        return std::monostate{};
    }
}

void toVariant(const Value &value, NPVariant &out)
{
    // Starts as Void so a monostate value, which no branch below matches, leaves a Void variant.
    out.type = NPVariantType_Void;
    out.value.objectValue = nullptr;
    if (std::holds_alternative<std::nullptr_t>(value)) {
        out.type = NPVariantType_Null;
    } else if (auto *b = std::get_if<bool>(&value)) {
        out.type = NPVariantType_Bool;
        out.value.boolValue = *b;
    } else if (auto *i = std::get_if<int32_t>(&value)) {
        out.type = NPVariantType_Int32;
        out.value.intValue = *i;
    } else if (auto *d = std::get_if<double>(&value)) {
        out.type = NPVariantType_Double;
        out.value.doubleValue = *d;
    } else if (auto *s = std::get_if<std::string>(&value)) {
        // The copy is malloc'd and NUL-terminated so releaseVariantValue, or the plug-in through
        // NPN_MemFree, can free it with free.
        char *copy = static_cast<char *>(malloc(s->size() + 1));
        memcpy(copy, s->data(), s->size());
        copy[s->size()] = '\0';
        out.type = NPVariantType_String;
        out.value.stringValue.UTF8Characters = copy;
        out.value.stringValue.UTF8Length = static_cast<uint32_t>(s->size());
    } else if (auto *o = std::get_if<ObjectRef>(&value)) {
        if (*o) {
            out.type = NPVariantType_Object;
            // The variant gets its own reference; whoever releases the variant drops it.
            out.value.objectValue = retainObject(o->get());
        } else {
            // An empty ObjectRef is passed as null rather than as an object.
            out.type = NPVariantType_Null;
        }
    }
}

NPObject *pageAllocate(NPP, NPClass *)
{
    // Counted here rather than in createObject, so page objects are tallied only by pageAllocate
    // and pageDeallocate.
    ++g_state->pageObjects;
    // Returns the embedded NPObject; createObject then sets its class and its reference count of
    // 1.
    return &(new PageObject{})->base;
}

void pageDeallocate(NPObject *obj)
{
    --g_state->pageObjects;
    delete page(obj);
}

bool pageHasMethod(NPObject *, NPIdentifier) { return false; }

bool pageInvoke(NPObject *, NPIdentifier, const NPVariant *, uint32_t, NPVariant *) { return false; }

// Calling a page object only works when it was made as a function; each call's arguments are
// stored for ScriptObject::calls, and the result is always Void.
bool pageInvokeDefault(NPObject *obj, const NPVariant *args, uint32_t count, NPVariant *result)
{
    PageObject *p = page(obj);
    if (!p->isFunction)
        return false;
    std::vector<Value> values;
    for (uint32_t i = 0; i < count; ++i)
        values.push_back(fromVariant(args[i]));
    p->calls.push_back(std::move(values));
    result->type = NPVariantType_Void;
    return true;
}

bool pageHasProperty(NPObject *obj, NPIdentifier name) { return page(obj)->properties.count(nameOf(name)) != 0; }

bool pageGetProperty(NPObject *obj, NPIdentifier name, NPVariant *result)
{
    auto found = page(obj)->properties.find(nameOf(name));
    if (found == page(obj)->properties.end()) {
        result->type = NPVariantType_Void;
        // Absent properties still succeed with a Void result instead of failing the call.
        return true;  // reading an absent property gives undefined
    }
    toVariant(found->second, *result);
    return true;
}

bool pageSetProperty(NPObject *obj, NPIdentifier name, const NPVariant *value)
{
    // Assigning replaces any old value; the old Value's object reference, if any, is dropped with
    // it.
    page(obj)->properties[nameOf(name)] = fromVariant(*value);
    return true;
}

bool pageRemoveProperty(NPObject *obj, NPIdentifier name) { return page(obj)->properties.erase(nameOf(name)) != 0; }

// Hooks are given in the NPClass field order; invalidate, enumerate and construct are left null,
// and hasMethod and invoke always report failure, so page objects act only through properties and
// the default call.
NPClass pageClass = {NP_CLASS_STRUCT_VERSION,
                     pageAllocate,
                     pageDeallocate,
                     nullptr,
                     pageHasMethod,
                     pageInvoke,
                     pageInvokeDefault,
                     pageHasProperty,
                     pageGetProperty,
                     pageSetProperty,
                     pageRemoveProperty,
                     nullptr,
                     nullptr};

// --- Browser functions -------------------------------------------------------------------------

void *memAlloc(uint32_t size) { return malloc(size); }

// Pairs with memAlloc and with the malloc'd strings made by toVariant and utf8FromIdentifier.
void memFree(void *ptr) { free(ptr); }

NPIdentifier getStringIdentifier(const NPUTF8 *name)
{
    checkThread();
    // A null name gives a null identifier and creates no table entry.
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> hold(g_state->identifiersLock);
    // The same name always returns the same pointer, which is what lets plug-ins compare
    // identifiers by pointer.
    auto &slot = g_state->strings[name];
    if (!slot)
        slot = std::make_unique<Identifier>(Identifier{true, name, 0});
    return slot.get();
}

void getStringIdentifiers(const NPUTF8 **names, int32_t count, NPIdentifier *ids)
{
    for (int32_t i = 0; i < count; ++i)
        ids[i] = getStringIdentifier(names[i]);
}

NPIdentifier getIntIdentifier(int32_t number)
{
    checkThread();
    std::lock_guard<std::mutex> hold(g_state->identifiersLock);
    auto &slot = g_state->numbers[number];
    if (!slot)
        slot = std::make_unique<Identifier>(Identifier{false, "", number});
    return slot.get();
}

bool identifierIsString(NPIdentifier id)
{
    checkThread();
    // Null counts as not a string, so utf8FromIdentifier and intFromIdentifier both treat it as
    // empty.
    return id && static_cast<Identifier *>(id)->isString;
}

NPUTF8 *utf8FromIdentifier(NPIdentifier id)
{
    checkThread();
    if (!identifierIsString(id))
        return nullptr;
    // The caller owns the copy and frees it with NPN_MemFree, which maps to free.
    return strdup(static_cast<Identifier *>(id)->name.c_str());
}

int32_t intFromIdentifier(NPIdentifier id)
{
    checkThread();
    // String identifiers and null both give 0.
    return id && !static_cast<Identifier *>(id)->isString ? static_cast<Identifier *>(id)->number : 0;
}

NPObject *createObject(NPP npp, NPClass *aClass)
{
    checkThread();
    if (!aClass)
        return nullptr;
    NPObject *obj =
        aClass->allocate ? aClass->allocate(npp, aClass) : static_cast<NPObject *>(malloc(sizeof(NPObject)));
    if (!obj)
        return nullptr;
    obj->_class = aClass;
    // The caller owns this first reference and must release it.
    obj->referenceCount = 1;
    if (aClass != &pageClass)
        ++g_state->pluginObjects;
    return obj;
}

NPObject *retainObject(NPObject *obj)
{
    checkThread();
    if (obj)
        ++obj->referenceCount;
    return obj;
}

void releaseObject(NPObject *obj)
{
    checkThread();
    // Nothing happens on null or while other references remain; only the last release frees.
    if (!obj || --obj->referenceCount != 0)
        return;
    NPClass *aClass = obj->_class;
    // Decremented for the same classes createObject counted, keeping livePluginObjects balanced.
    if (aClass != &pageClass)
        --g_state->pluginObjects;
    // Without a deallocate hook the object came from malloc in createObject, so free matches it.
    if (aClass->deallocate)
        aClass->deallocate(obj);
    else
        free(obj);
}

bool invoke(NPP, NPObject *obj, NPIdentifier name, const NPVariant *args, uint32_t count, NPVariant *result)
{
    checkThread();
    // Each dispatcher below returns false when the object is null or its class lacks the hook, so
    // a missing hook looks like a failed call.
    return obj && obj->_class->invoke && obj->_class->invoke(obj, name, args, count, result);
}

bool invokeDefault(NPP, NPObject *obj, const NPVariant *args, uint32_t count, NPVariant *result)
{
    checkThread();
    return obj && obj->_class->invokeDefault && obj->_class->invokeDefault(obj, args, count, result);
}

bool getProperty(NPP, NPObject *obj, NPIdentifier name, NPVariant *result)
{
    checkThread();
    return obj && obj->_class->getProperty && obj->_class->getProperty(obj, name, result);
}

bool setProperty(NPP, NPObject *obj, NPIdentifier name, const NPVariant *value)
{
    checkThread();
    return obj && obj->_class->setProperty && obj->_class->setProperty(obj, name, value);
}

bool removeProperty(NPP, NPObject *obj, NPIdentifier name)
{
    checkThread();
    return obj && obj->_class->removeProperty && obj->_class->removeProperty(obj, name);
}

bool hasProperty(NPP, NPObject *obj, NPIdentifier name)
{
    checkThread();
    return obj && obj->_class->hasProperty && obj->_class->hasProperty(obj, name);
}

bool hasMethod(NPP, NPObject *obj, NPIdentifier name)
{
    checkThread();
    return obj && obj->_class->hasMethod && obj->_class->hasMethod(obj, name);
}

void releaseVariantValue(NPVariant *v)
{
    checkThread();
    // Strings are freed and objects released once; resetting the type to Void makes a second
    // release do nothing.
    if (v->type == NPVariantType_String)
        free(const_cast<NPUTF8 *>(v->value.stringValue.UTF8Characters));
    else if (v->type == NPVariantType_Object)
        releaseObject(v->value.objectValue);
    v->type = NPVariantType_Void;
}

void setException(NPObject *, const NPUTF8 *message)
{
    checkThread();
    // Only the latest message is kept; a null message records an empty one.
    g_state->exception = message ? message : "";
}

NPError getValue(NPP npp, NPNVariable variable, void *value)
{
    checkThread();
    // Only the window object is served. ndata holds the Instance set in its constructor, which is
    // how the plug-in's npp leads back to its page.
    if (variable != NPNVWindowNPObject || !npp || !npp->ndata || !value)
        return NPERR_GENERIC_ERROR;
    const ObjectRef &window = static_cast<Instance *>(npp->ndata)->windowObject();
    *static_cast<NPObject **>(value) = retainObject(window.get());
    return NPERR_NO_ERROR;
}

void pluginThreadAsyncCall(NPP, void (*func)(void *), void *data)
{
    // Any thread: queued for the main loop, as a browser does.
    ++g_state->pending;
    // With a functor and a queued connection, Qt posts the call to the application object's
    // thread, so it runs only while runUntil or serve processes events.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [func, data] {
            // Decremented before func runs, so a call that queues another keeps the count
            // accurate.
            --g_state->pending;
            func(data);
        },
        Qt::QueuedConnection);
}

NPNetscapeFuncs makeBrowserFuncs()
{
    // Zero-initialised so every browser function not assigned below stays null for the plug-in to
    // see.
    NPNetscapeFuncs f{};
    f.size = sizeof f;
    // The major version goes in the high byte and the minor in the low byte.
    f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    f.memalloc = memAlloc;
    f.memfree = memFree;
    f.getvalue = getValue;
    f.getstringidentifier = getStringIdentifier;
    f.getstringidentifiers = getStringIdentifiers;
    f.getintidentifier = getIntIdentifier;
    f.identifierisstring = identifierIsString;
    f.utf8fromidentifier = utf8FromIdentifier;
    f.intfromidentifier = intFromIdentifier;
    f.createobject = createObject;
    f.retainobject = retainObject;
    f.releaseobject = releaseObject;
    f.invoke = invoke;
    f.invokeDefault = invokeDefault;
    f.getproperty = getProperty;
    f.setproperty = setProperty;
    f.removeproperty = removeProperty;
    f.hasproperty = hasProperty;
    f.hasmethod = hasMethod;
    f.releasevariantvalue = releaseVariantValue;
    f.setexception = setException;
    f.pluginthreadasynccall = pluginThreadAsyncCall;
    return f;
}

// Lives at namespace scope because NP_Initialize is given its address and the plug-in may keep
// that pointer.
NPNetscapeFuncs g_funcs;

}  // namespace

// --- Values ------------------------------------------------------------------------------------

std::string describe(const Value &value)
{
    std::ostringstream text;
    if (std::holds_alternative<std::monostate>(value))
        text << "undefined";
    else if (std::holds_alternative<std::nullptr_t>(value))
        text << "null";
    else if (auto *b = std::get_if<bool>(&value))
        text << (*b ? "true" : "false");
    else if (auto *i = std::get_if<int32_t>(&value))
        text << *i;
    else if (auto *d = std::get_if<double>(&value))
        text << *d;
    else if (auto *s = std::get_if<std::string>(&value))
        text << '"' << *s << '"';
    else
        text << "[object]";
    // Example: int 3 gives 3, the string ab gives "ab" with quotes, and any object gives [object].
    return text.str();
}

std::optional<double> numberOf(const Value &value)
{
    if (auto *i = std::get_if<int32_t>(&value))
        return *i;
    if (auto *d = std::get_if<double>(&value))
        return *d;
    // Integers widen to double; every other type, including booleans and numeric-looking strings,
    // gives nothing.
    return std::nullopt;
}

ObjectRef ScriptObject::create(bool isFunction)
{
    // A null npp is accepted since pageAllocate ignores it.
    NPObject *obj = createObject(nullptr, &pageClass);
    page(obj)->isFunction = isFunction;
    // The single reference from createObject now belongs to the returned ObjectRef.
    return adopt(obj);
}

void ScriptObject::set(const ObjectRef &object, const std::string &name, Value value)
{
    // Only valid for page objects: the cast in page() assumes pageClass.
    page(object.get())->properties[name] = std::move(value);
}

// Returns a copy, so later calls do not change what the test holds.
std::vector<std::vector<Value>> ScriptObject::calls(const ObjectRef &function) { return page(function.get())->calls; }

// --- Browser -----------------------------------------------------------------------------------

Browser::Browser()
{
    g_state = new State;
    // Every later checkThread compares against the thread that built the Browser.
    g_state->mainThread = std::this_thread::get_id();
    g_funcs = makeBrowserFuncs();
}

Browser::~Browser()
{
    // Whatever the plug-in queued runs before its library goes.
    runUntil([] { return g_state->pending.load() == 0; }, std::chrono::seconds(10));
    if (library_) {
        if (g_state->shutdown)
            g_state->shutdown();
        dlclose(library_);
    }
    delete g_state;
    g_state = nullptr;
}

std::string Browser::load(const std::string &path)
{
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call into the plug-in.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_)
        return dlerror();
    auto entryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(library_, "NP_GetEntryPoints"));
    auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(library_, "NP_Initialize"));
    g_state->shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(library_, "NP_Shutdown"));
    g_state->mime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(library_, "NP_GetMIMEDescription"));
    // NP_GetValue is optional; the check below does not require it, and pluginName returns ""
    // without it.
    g_state->getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(library_, "NP_GetValue"));
    // library_ stays open on any failure here, so the destructor still closes it.
    if (!entryPoints || !initialize || !g_state->shutdown || !g_state->mime)
        return "an entry point is missing";
    // Cleared and given its size before NP_GetEntryPoints, so the plug-in sees the size of the
    // table it fills.
    g_state->plugin = NPPluginFuncs{};
    g_state->plugin.size = sizeof(NPPluginFuncs);
    if (NPError e = entryPoints(&g_state->plugin); e != NPERR_NO_ERROR)
        return "NP_GetEntryPoints: " + std::to_string(e);
    if (NPError e = initialize(&g_funcs, &g_state->plugin); e != NPERR_NO_ERROR) {
        // A plug-in that failed to initialize is not shut down: clearing this keeps the destructor
        // from calling NP_Shutdown.
        g_state->shutdown = nullptr;
        return "NP_Initialize: " + std::to_string(e);
    }
    return "";
}

std::string Browser::mimeDescription() const
{
    const char *text = g_state->mime ? g_state->mime() : nullptr;
    return text ? text : "";
}

std::string Browser::pluginName() const
{
    const char *name = nullptr;
    // Asked with a null npp, as the name is a library-wide value rather than one instance's.
    if (!g_state->getValue || g_state->getValue(nullptr, NPPVpluginNameString, &name) != NPERR_NO_ERROR || !name)
        return "";
    return name;
}

std::unique_ptr<Instance> Browser::newInstance(const std::string &url, const std::string &mimeType)
{
    // Built before NPP_New because the Instance constructor sets npp.ndata and the window object
    // the plug-in may request during NPP_New.
    std::unique_ptr<Instance> instance(new Instance(*this, url));
    // Copied because NPP_New takes a non-const character pointer.
    std::string type = mimeType;
    if (!g_state->plugin.newp ||
        g_state->plugin.newp(type.data(), &instance->npp_, NP_EMBED, 0, nullptr, nullptr, nullptr) != NPERR_NO_ERROR)
        return nullptr;
    // Only an instance NPP_New accepted is destroyed automatically later.
    instance->created_ = true;
    return instance;
}

bool Browser::runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // At the deadline done() is asked once more, so a condition met by the last round of
        // events still counts.
        if (std::chrono::steady_clock::now() >= until)
            return done();
        // Events are processed for at most 20 ms per round, then a 2 ms sleep keeps an idle loop
        // from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void Browser::serve(std::chrono::milliseconds time)
{
    // done() never becomes true, so this returns only when the time is up.
    runUntil([] { return false; }, time);
}

int Browser::threadViolations() const { return g_state->violations.load(); }

int Browser::livePluginObjects() const { return g_state->pluginObjects.load(); }

int Browser::livePageObjects() const { return g_state->pageObjects.load(); }

int Browser::pendingAsyncCalls() const { return g_state->pending.load(); }

// --- Instance ----------------------------------------------------------------------------------

Instance::Instance(Browser &browser, const std::string &url) : browser_(browser)
{
    // Lets getValue find this Instance from the npp the plug-in passes.
    npp_.ndata = this;
    window_ = ScriptObject::create();
    ObjectRef location = ScriptObject::create();
    ScriptObject::set(location, "href", url);
    // After this the location object stays alive through the window's property map, and the local
    // reference goes at the end of the constructor.
    ScriptObject::set(window_, "location", location);
}

Instance::~Instance()
{
    // NPP_Destroy runs before the scriptable object is released, so the plug-in sees its instance
    // go while its object is still held.
    if (created_ && !destroyed_)
        destroy();
    if (scriptable_)
        releaseObject(scriptable_);
}

NPError Instance::setWindow(void *windowRef)
{
    // Reset each time; the size is always 300 by 200.
    npWindow_ = NPWindow{};
    npWindow_.window = windowRef;
    npWindow_.width = 300;
    npWindow_.height = 200;
    npWindow_.type = NPWindowTypeWindow;
    // A null native window passes a null NPWindow, which detaches the plug-in.
    return g_state->plugin.setwindow(&npp_, windowRef ? &npWindow_ : nullptr);
}

NPObject *Instance::scriptable()
{
    // Asked once and cached; a failed request leaves null and is tried again on the next call, but
    // never after destroy.
    if (!scriptable_ && !destroyed_) {
        NPObject *obj = nullptr;
        if (g_state->plugin.getvalue(&npp_, NPPVpluginScriptableNPObject, &obj) == NPERR_NO_ERROR)
            scriptable_ = obj;
    }
    return scriptable_;
}

CallResult Instance::invoke(const std::string &method, const std::vector<Value> &args)
{
    CallResult result;
    NPObject *obj = scriptable();
    if (!obj)
        return result;
    // Every argument becomes an owned variant, with copied strings and retained objects, released
    // after the call.
    std::vector<NPVariant> values(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        toVariant(args[i], values[i]);
    // Cleared first so the result reports only an exception set during this call.
    g_state->exception.clear();
    NPVariant out{NPVariantType_Void, {}};
    result.ok = nphost::invoke(&npp_, obj, getStringIdentifier(method.c_str()), values.data(),
                               static_cast<uint32_t>(values.size()), &out);
    // Copied out before releaseVariantValue drops the plug-in's string or object reference.
    result.value = fromVariant(out);
    result.exception = g_state->exception;
    releaseVariantValue(&out);
    for (NPVariant &v : values)
        releaseVariantValue(&v);
    return result;
}

CallResult Instance::getProperty(const std::string &name)
{
    CallResult result;
    NPObject *obj = scriptable();
    if (!obj)
        return result;
    g_state->exception.clear();
    NPVariant out{NPVariantType_Void, {}};
    result.ok = nphost::getProperty(&npp_, obj, getStringIdentifier(name.c_str()), &out);
    result.value = fromVariant(out);
    result.exception = g_state->exception;
    releaseVariantValue(&out);
    return result;
}

CallResult Instance::setProperty(const std::string &name, const Value &value)
{
    CallResult result;
    NPObject *obj = scriptable();
    if (!obj)
        return result;
    // toVariant always sets the type, so the uninitialised variant is never read.
    NPVariant in;
    toVariant(value, in);
    g_state->exception.clear();
    result.ok = nphost::setProperty(&npp_, obj, getStringIdentifier(name.c_str()), &in);
    result.exception = g_state->exception;
    releaseVariantValue(&in);
    return result;
}

NPError Instance::destroy()
{
    // Set before the call, so the destructor and scriptable() treat the instance as gone whatever
    // NPP_Destroy returns.
    destroyed_ = true;
    return g_state->plugin.destroy(&npp_, nullptr);
}

}  // namespace nphost
