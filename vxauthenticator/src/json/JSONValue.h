// The host's own JSON model: one class per JSON kind, a recursive-descent
// decoder reading UTF-8 from a byte stream, and an encoder writing the
// locale's multibyte text. Text inside the model is wide text.
#pragma once

#include <iosfwd>
#include <string>

enum JSONKind { JSON_STRING = 1, JSON_NUMBER = 2, JSON_OBJECT = 3, JSON_ARRAY = 4, JSON_BOOL = 5, JSON_NULL = 6 };

class JSONValue {
public:
    // Objects and arrays nested deeper than this fail to decode: the decoder
    // recurses once per level, and a request frame may hold megabytes.
    static constexpr int kMaxDepth = 64;

    explicit JSONValue(int kind = 0) : json_type(kind) {}
    virtual ~JSONValue() = default;
    JSONValue(const JSONValue &) = delete;
    JSONValue &operator=(const JSONValue &) = delete;

    // Writes the value's JSON text; returns the number of characters written,
    // 0 for a null stream, -1 when a member of a container failed.
    virtual long encode(std::ostream *out) const;

    // Reads any value after optional white space. On success *out receives a
    // new value owned by the caller and the result is the number of input
    // characters the value occupied (white space before it not counted); on
    // failure nothing is stored and the result is -1.
    static long decode(JSONValue **out, std::istream *in);

    int json_type;
};

// Reads one JSON string (after optional white space): 0 or -1.
int getString(std::wstring &out, std::istream *in);
// Writes one JSON string; returns the number of characters written.
long putString(const std::wstring &text, std::ostream *out);
