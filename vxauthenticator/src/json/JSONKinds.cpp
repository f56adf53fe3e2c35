// The decoders of the single kinds and the object's members.
#include "JSONArray.h"
#include "JSONBool.h"
#include "JSONDecoder.h"
#include "JSONNull.h"
#include "JSONNumber.h"
#include "JSONObject.h"
#include "JSONString.h"

using namespace json_detail;

long JSONString::decode(JSONValue **out, std::istream *in)
{
    // Each kind's decoder goes through decodeWith, which checks both pointers and returns the byte
    // count only when the lambda succeeds.
    return decodeWith(out, in, [](Reader &r, std::unique_ptr<JSONValue> &v) {
        std::wstring text;
        if (!readString(r, text))
            return false;
        v = std::make_unique<JSONString>(std::move(text));
        return true;
    });
}

long JSONNumber::decode(JSONValue **out, std::istream *in)
{
    return decodeWith(out, in, [](Reader &r, std::unique_ptr<JSONValue> &v) { return readNumber(r, v); });
}

long JSONBool::decode(JSONValue **out, std::istream *in)
{
    return decodeWith(out, in, [](Reader &r, std::unique_ptr<JSONValue> &v) {
        // Peeking first stops readLiteral from taking null here, so a bool decode yields only true
        // or false.
        return (r.peek() == 't' || r.peek() == 'f') && readLiteral(r, v);
    });
}

long JSONNull::decode(JSONValue **out, std::istream *in)
{
    // Only the literal beginning with 'n' is accepted, so true and false fail here.
    return decodeWith(out, in,
                      [](Reader &r, std::unique_ptr<JSONValue> &v) { return r.peek() == 'n' && readLiteral(r, v); });
}

long JSONObject::decode(JSONValue **out, std::istream *in)
{
    // Starts at depth 1, the same as JSONValue::decode, so kMaxDepth counts levels from this
    // object.
    return decodeWith(out, in, [](Reader &r, std::unique_ptr<JSONValue> &v) { return readObject(r, v, 1); });
}

long JSONArray::decode(JSONValue **out, std::istream *in)
{
    return decodeWith(out, in, [](Reader &r, std::unique_ptr<JSONValue> &v) { return readArray(r, v, 1); });
}

bool JSONObject::append(const std::wstring &key, std::unique_ptr<JSONValue> &&value)
{
    // Checked before emplace so that value is never moved from on a duplicate key.
    if (members_.count(key) != 0)
        return false;
    members_.emplace(key, std::move(value));
    return true;
}

const JSONValue *JSONObject::find(const std::wstring &key) const
{
    const auto it = members_.find(key);
    // The pointer is owned by the object and stays valid only while the member remains.
    return it == members_.end() ? nullptr : it->second.get();
}
