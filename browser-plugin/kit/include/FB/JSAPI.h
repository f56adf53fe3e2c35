// A scriptable object of the plug-in: methods and properties registered by
// name, called by the page through the kit's bridge. A method that throws
// script_error makes the page see a script exception with its message.
#ifndef FB_JSAPI_H
#define FB_JSAPI_H

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "FB/variant.h"

namespace FB {

class JSAPI : public std::enable_shared_from_this<JSAPI> {
public:
    using Method = std::function<variant(const VariantList &)>;
    using Getter = std::function<variant()>;
    using Setter = std::function<void(const variant &)>;

    virtual ~JSAPI();

    bool HasMethod(const std::string &name) const;
    bool HasProperty(const std::string &name) const;
    // Throw invalid_arguments for an unknown member.
    variant Invoke(const std::string &name, const VariantList &args);
    variant GetProperty(const std::string &name);
    // Assigning a read-only property leaves it as it is.
    void SetProperty(const std::string &name, const variant &value);

protected:
    void registerMethod(const std::string &name, Method method);
    void registerProperty(const std::string &name, Getter getter, Setter setter = {});

private:
    std::map<std::string, Method> methods_;
    std::map<std::string, std::pair<Getter, Setter>> properties_;
};

// The automatic form plug-in classes derive from; its description is what
// the object shows when the page turns it into text.
class JSAPIAuto : public JSAPI {
public:
    explicit JSAPIAuto(std::string description = "<JSAPI-Auto Javascript Object>");
    const std::string &description() const { return description_; }

private:
    std::string description_;
};

using JSAPIPtr = std::shared_ptr<JSAPI>;

}  // namespace FB

#endif
