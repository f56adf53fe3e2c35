/*
 * Holds a JSON number as a long double; the encoder prints six significant digits, so 3.14159265
 * goes out as 3.14159.
 */
#pragma once

#include "JSONValue.h"

class JSONNumber : public JSONValue {
public:
    explicit JSONNumber(long double value = 0) : JSONValue(JSON_NUMBER), value_(value) {}
    long double value() const { return value_; }

    long encode(std::ostream *out) const override;
    static long decode(JSONValue **out, std::istream *in);

private:
    long double value_;
};
