/*
 * Converts script values to text or objects and reads typed arguments from a call's argument list.
 * Strings, booleans, 32-bit integers and doubles have text; null, the empty monostate and objects
 * give nullopt. The argument helpers throw invalid_arguments for a missing index or a value of the
 * wrong kind.
 */
#include "FB/variant.h"

#include <charconv>
#include <cmath>

namespace FB {

std::optional<std::string> convertToText(const variant &value)
{
    if (const auto *text = std::get_if<std::string>(&value))
        return *text;
    if (const auto *flag = std::get_if<bool>(&value))
        return std::string(*flag ? "true" : "false");
    if (const auto *number = std::get_if<int32_t>(&value))
        return std::to_string(*number);
    if (const auto *number = std::get_if<double>(&value)) {
        // Whole numbers read as the page wrote them ("5", not "5.000000").
        char buffer[64];
        // to_chars without a format gives the shortest text that reads back exactly: 5.0 becomes
        // "5" and 0.5 becomes "0.5".
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *number);
        if (error != std::errc())
            return std::nullopt;
        return std::string(buffer, end);
    }
    return std::nullopt;
}

JSObjectPtr convertToObject(const variant &value)
{
    if (const auto *object = std::get_if<JSObjectPtr>(&value))
        return *object;
    return nullptr;
}

std::string stringArgument(const VariantList &args, size_t index)
{
    if (index >= args.size())
        throw invalid_arguments();
    std::optional<std::string> text = convertToText(args[index]);
    if (!text)
        throw invalid_arguments();
    return *text;
}

JSObjectPtr objectArgument(const VariantList &args, size_t index)
{
    if (index >= args.size())
        throw invalid_arguments();
    JSObjectPtr object = convertToObject(args[index]);
    if (!object)
        throw invalid_arguments();
    return object;
}

std::optional<std::string> optionalStringArgument(const VariantList &args, size_t index)
{
    // A missing index, an empty (monostate) value or null yields nullopt; any other value must
    // convert to text or stringArgument throws.
    if (index >= args.size() || std::holds_alternative<std::monostate>(args[index]) ||
        std::holds_alternative<null_t>(args[index]))
        return std::nullopt;
    return stringArgument(args, index);
}

}  // namespace FB
