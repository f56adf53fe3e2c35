// Shared machinery of the decoders: a byte reader that counts what it takes
// and the nesting depth of the value being read.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "JSONValue.h"

namespace json_detail {

class Reader {
public:
    explicit Reader(std::istream &in) : in_(in) {}
    // The next byte without taking it, or -1 at the end of the input.
    int peek()
    {
        const auto c = in_.peek();
        return c == std::char_traits<char>::eof() ? -1 : static_cast<unsigned char>(c);
    }
    // Takes the next byte, or -1 at the end of the input.
    int get()
    {
        const auto c = in_.get();
        if (c == std::char_traits<char>::eof())
            return -1;
        ++taken_;
        return static_cast<unsigned char>(c);
    }
    long taken() const { return taken_; }

private:
    std::istream &in_;
    long taken_ = 0;
};

bool isWhite(int c);
void skipWhite(Reader &r);

// Each reads one value of its kind starting at the reader's position; false
// on failure (nothing stored).
bool readValue(Reader &r, std::unique_ptr<JSONValue> &out, int depth);
bool readString(Reader &r, std::wstring &out);
bool readNumber(Reader &r, std::unique_ptr<JSONValue> &out);
bool readLiteral(Reader &r, std::unique_ptr<JSONValue> &out);
bool readObject(Reader &r, std::unique_ptr<JSONValue> &out, int depth);
bool readArray(Reader &r, std::unique_ptr<JSONValue> &out, int depth);

// Runs one reader as a public decode: counts, hands ownership out.
template <class Read> long decodeWith(JSONValue **out, std::istream *in, Read read)
{
    if (out == nullptr || in == nullptr)
        return -1;
    Reader r(*in);
    std::unique_ptr<JSONValue> value;
    if (!read(r, value))
        return -1;
    *out = value.release();
    return r.taken();
}

}  // namespace json_detail
