/*
 * Supplies the base value's empty encode and the two generic readers: decode reads any value after
 * white space, and getString reads one string.
 */
#include "JSONValue.h"

#include <istream>
#include <memory>

#include "JSONDecoder.h"

using namespace json_detail;

long JSONValue::encode(std::ostream *) const { return 0; }

long JSONValue::decode(JSONValue **out, std::istream *in)
{
    if (out == nullptr || in == nullptr)
        return -1;
    Reader r(*in);
    skipWhite(r);
    const long before = r.taken();
    std::unique_ptr<JSONValue> value;
    if (!readValue(r, value, 1))
        return -1;
    *out = value.release();
    // Leading white space is not counted: for input "  [1]" before is 2, the reader ends at 5, and
    // 3 is returned.
    return r.taken() - before;
}

int getString(std::wstring &out, std::istream *in)
{
    if (in == nullptr)
        return -1;
    Reader r(*in);
    skipWhite(r);
    return readString(r, out) ? 0 : -1;
}
