/*
 * A JSON array node that owns its elements in order; encoding and decoding go through JSONValue's
 * stream interface.
 */
#pragma once

#include <memory>
#include <vector>

#include "JSONValue.h"

class JSONArray : public JSONValue {
public:
    JSONArray() : JSONValue(JSON_ARRAY) {}

    void append(std::unique_ptr<JSONValue> value) { values_.push_back(std::move(value)); }
    const std::vector<std::unique_ptr<JSONValue>> &values() const { return values_; }

    long encode(std::ostream *out) const override;
    static long decode(JSONValue **out, std::istream *in);

private:
    std::vector<std::unique_ptr<JSONValue>> values_;
};
