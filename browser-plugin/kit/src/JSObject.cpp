/*
 * Wraps one page object for use from any thread. The constructor has the host retain it and the
 * destructor hands it back. Reads run through callOnMainThread while the caller waits, and calls
 * run through scheduleOnMainThread. Once the host shuts down obj_ is null, so reads throw
 * script_error and queued calls do nothing.
 */
#include "FB/JSObject.h"

#include "FB/BrowserHost.h"
#include "KitInternal.h"

namespace FB {

namespace {

// Holds a browser variant and gives its value back when done.
struct BrowserVariant {
    // Starts as Void so that the destructor releases a defined value even when the browser call
    // fails.
    NPVariant value{NPVariantType_Void, {}};
    ~BrowserVariant()
    {
        if (browserFuncs().releasevariantvalue)
            browserFuncs().releasevariantvalue(&value);
    }
};

}  // namespace

JSObject::JSObject(std::shared_ptr<BrowserHost> host, NPObject *obj) : host_(std::move(host)), obj_(obj)
{
    host_->keep(this, obj);
}

JSObject::~JSObject() { host_->giveBack(this); }

NPObject *JSObject::getNPObject() const { return obj_; }

bool JSObject::HasProperty(const std::string &name)
{
    bool has = false;
    host_->callOnMainThread([&] {
        if (!obj_)
            throw script_error("The browser host has shut down");
        const NPNetscapeFuncs &b = browserFuncs();
        has = b.hasproperty(host_->npp(), obj_, b.getstringidentifier(name.c_str()));
    });
    return has;
}

variant JSObject::GetProperty(const std::string &name)
{
    variant result;
    host_->callOnMainThread([&] {
        if (!obj_)
            throw script_error("The browser host has shut down");
        const NPNetscapeFuncs &b = browserFuncs();
        BrowserVariant value;
        // A failed read leaves result as std::monostate.
        if (!b.getproperty(host_->npp(), obj_, b.getstringidentifier(name.c_str()), &value.value))
            return;
        result = host_->fromNPVariant(value.value);
    });
    return result;
}

void JSObject::InvokeAsync(const VariantList &args)
{
    // The task holds the wrapper, so the wrapper outlives the caller's last reference until the
    // call has run.
    auto self = shared_from_this();
    host_->scheduleOnMainThread([self, args] {
        if (!self->obj_)
            return;
        const NPNetscapeFuncs &b = browserFuncs();
        std::vector<NPVariant> values(args.size());
        for (size_t i = 0; i < args.size(); ++i)
            self->host_->toNPVariant(args[i], values[i]);
        BrowserVariant result;
        b.invokeDefault(self->host_->npp(), self->obj_, values.data(), static_cast<uint32_t>(values.size()),
                        &result.value);
        // Releases the string copies and object references that toNPVariant made for the
        // arguments.
        for (NPVariant &value : values)
            b.releasevariantvalue(&value);
    });
}

}  // namespace FB
