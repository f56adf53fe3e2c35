/*
 * Represents JSON null: a value with no data beyond its kind tag.
 */
#pragma once

#include "JSONValue.h"

class JSONNull : public JSONValue {
public:
    JSONNull() : JSONValue(JSON_NULL) {}

    long encode(std::ostream *out) const override;
    static long decode(JSONValue **out, std::istream *in);
};
