/*
 * A JSON true or false node; default-constructed, it holds false.
 */
#pragma once

#include "JSONValue.h"

class JSONBool : public JSONValue {
public:
    explicit JSONBool(bool value = false) : JSONValue(JSON_BOOL), value_(value) {}
    bool value() const { return value_; }

    long encode(std::ostream *out) const override;
    static long decode(JSONValue **out, std::istream *in);

private:
    bool value_;
};
