/*
 * Holds a JSON string as wide text; decoding fills it from the UTF-8 input and encoding writes the
 * locale's multibyte form.
 */
#pragma once

#include <string>

#include "JSONValue.h"

class JSONString : public JSONValue {
public:
    explicit JSONString(std::wstring value = {}) : JSONValue(JSON_STRING), value_(std::move(value)) {}
    const std::wstring &value() const { return value_; }

    long encode(std::ostream *out) const override;
    static long decode(JSONValue **out, std::istream *in);

private:
    std::wstring value_;
};
