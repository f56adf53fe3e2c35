// The native-messaging host's JSON decoder on arbitrary bytes. Whatever
// decodes is encoded, decoded and encoded again: from the second round on
// the model must stay the same (numbers within the six digits they are
// written with; strings already cut at a character 0).
#include <locale.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "json/JSONArray.h"
#include "json/JSONBool.h"
#include "json/JSONNumber.h"
#include "json/JSONObject.h"
#include "json/JSONString.h"

namespace {

std::unique_ptr<JSONValue> decode(const std::string &text)
{
    std::istringstream in(text);
    JSONValue *raw = nullptr;
    if (JSONValue::decode(&raw, &in) < 0)
        return nullptr;
    return std::unique_ptr<JSONValue>(raw);
}

std::string encode(const JSONValue &value)
{
    std::ostringstream out;
    if (value.encode(&out) < 0)
        std::abort();
    // A number must be followed by some character to decode.
    return out.str() + " ";
}

bool same(const JSONValue &a, const JSONValue &b)
{
    if (a.json_type != b.json_type)
        return false;
    switch (a.json_type) {
    case JSON_STRING:
        return static_cast<const JSONString &>(a).value() == static_cast<const JSONString &>(b).value();
    case JSON_NUMBER: {
        const long double x = static_cast<const JSONNumber &>(a).value();
        const long double y = static_cast<const JSONNumber &>(b).value();
        const long double scale = std::fmax(std::fabs(x), std::fabs(y));
        // Tiny values go through a double power of ten and lose digits.
        return std::fabs(x - y) <= 1e-5L * scale || scale < 1e-290L;
    }
    case JSON_BOOL:
        return static_cast<const JSONBool &>(a).value() == static_cast<const JSONBool &>(b).value();
    case JSON_ARRAY: {
        const auto &x = static_cast<const JSONArray &>(a).values();
        const auto &y = static_cast<const JSONArray &>(b).values();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same(*x[i], *y[i]))
                return false;
        return true;
    }
    case JSON_OBJECT: {
        const auto &x = static_cast<const JSONObject &>(a).members();
        const auto &y = static_cast<const JSONObject &>(b).members();
        if (x.size() != y.size())
            return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !same(*i->second, *j->second))
                return false;
        return true;
    }
    default:
        return true;
    }
}

// Numbers beyond the range of a long double decode to infinities, which the
// encoder writes as text the decoder refuses.
bool finite(const JSONValue &v)
{
    switch (v.json_type) {
    case JSON_NUMBER:
        return std::isfinite(static_cast<const JSONNumber &>(v).value());
    case JSON_ARRAY:
        for (const auto &item : static_cast<const JSONArray &>(v).values())
            if (!finite(*item))
                return false;
        return true;
    case JSON_OBJECT:
        for (const auto &member : static_cast<const JSONObject &>(v).members())
            if (!finite(*member.second))
                return false;
        return true;
    default:
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Encoding depends on LC_CTYPE: UTF-8 makes every character representable.
    setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    auto first = decode(std::string(reinterpret_cast<const char *>(data), size));
    if (!first)
        return 0;
    // Texts the decoder refuses can come out of the encoder (raw control
    // characters, characters beyond 16 bits, infinities): then stop. A
    // rounded number at the edge of the range may become infinite.
    auto second = decode(encode(*first));
    if (!second || !finite(*second))
        return 0;
    auto third = decode(encode(*second));
    if (!third || !same(*second, *third))
        std::abort();
    return 0;
}
