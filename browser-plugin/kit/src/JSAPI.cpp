/*
 * Looks up page calls by name in two tables that subclasses fill through registerMethod and
 * registerProperty; an unknown name throws invalid_arguments naming the member, which the page
 * sees as a script exception.
 */
#include "FB/JSAPI.h"

namespace FB {

JSAPI::~JSAPI() = default;

bool JSAPI::HasMethod(const std::string &name) const { return methods_.count(name) != 0; }

bool JSAPI::HasProperty(const std::string &name) const { return properties_.count(name) != 0; }

variant JSAPI::Invoke(const std::string &name, const VariantList &args)
{
    auto found = methods_.find(name);
    if (found == methods_.end())
        throw invalid_arguments("No such method: " + name);
    // Exceptions from the registered function pass straight to the caller.
    return found->second(args);
}

variant JSAPI::GetProperty(const std::string &name)
{
    auto found = properties_.find(name);
    if (found == properties_.end())
        throw invalid_arguments("No such property: " + name);
    return found->second.first();
}

void JSAPI::SetProperty(const std::string &name, const variant &value)
{
    auto found = properties_.find(name);
    if (found == properties_.end())
        throw invalid_arguments("No such property: " + name);
    if (found->second.second)
        found->second.second(value);
}

// Registering a name again replaces the earlier entry.
void JSAPI::registerMethod(const std::string &name, Method method) { methods_[name] = std::move(method); }

void JSAPI::registerProperty(const std::string &name, Getter getter, Setter setter)
{
    // An empty setter marks the property read-only.
    properties_[name] = {std::move(getter), std::move(setter)};
}

JSAPIAuto::JSAPIAuto(std::string description) : description_(std::move(description)) {}

}  // namespace FB
