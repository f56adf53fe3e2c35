// Script values as the kit hands them to plug-in code: the browser's
// variants (nothing, null, booleans, numbers, text, objects) with the page's
// objects wrapped so that they may be kept and used from any thread.
#ifndef FB_VARIANT_H
#define FB_VARIANT_H

#include <stdint.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace FB {

class JSObject;
using JSObjectPtr = std::shared_ptr<JSObject>;

// The script value null (as against an absent value, std::monostate).
struct null_t {
    bool operator==(const null_t &) const = default;
};

using variant = std::variant<std::monostate, null_t, bool, int32_t, double, std::string, JSObjectPtr>;
using VariantList = std::vector<variant>;

// An exception the page receives as a script exception with this message.
class script_error : public std::runtime_error {
public:
    explicit script_error(const std::string &message) : std::runtime_error(message) {}
};

// A script call with missing or unsuitable arguments.
class invalid_arguments : public script_error {
public:
    explicit invalid_arguments(const std::string &message = "Invalid arguments") : script_error(message) {}
};

// The value as text: strings as they are, numbers in their shortest
// decimal form, booleans as "true"/"false". Nothing, null and objects have
// no text.
std::optional<std::string> convertToText(const variant &value);

// The value as an object, or null when it is none.
JSObjectPtr convertToObject(const variant &value);

// Typed arguments of a scripting method; a missing argument or one that
// cannot be converted throws invalid_arguments, as a page expects.
std::string stringArgument(const VariantList &args, size_t index);
JSObjectPtr objectArgument(const VariantList &args, size_t index);
// Absent, undefined or null: no value.
std::optional<std::string> optionalStringArgument(const VariantList &args, size_t index);

}  // namespace FB

#endif
