#pragma once

#include <map>
#include <memory>
#include <string>

#include "JSONValue.h"

// Members ordered by key, wide characters compared as numbers.
class JSONObject : public JSONValue {
public:
    using Members = std::map<std::wstring, std::unique_ptr<JSONValue>>;

    JSONObject() : JSONValue(JSON_OBJECT) {}

    // Takes value in unless the key is present already: then the existing
    // member stays, value is left with the caller, and the result is false.
    bool append(const std::wstring &key, std::unique_ptr<JSONValue> &&value);
    // The member under key, or null.
    const JSONValue *find(const std::wstring &key) const;
    const Members &members() const { return members_; }

    long encode(std::ostream *out) const override;
    static long decode(JSONValue **out, std::istream *in);

private:
    Members members_;
};
