/*
 * Recursive-descent JSON reader over a Reader that offers peek and get, with -1 at the end of the
 * input. readValue dispatches on the first non-white byte to the object, array, string, literal
 * and number readers. Objects and arrays call back into readValue with depth plus one, and they
 * fail once the depth passes JSONValue::kMaxDepth. Strings are decoded from UTF-8 sequences of at
 * most three bytes into wide characters. Each reader returns false at the first malformed byte and
 * sets out only on success.
 */
#include "JSONDecoder.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "JSONArray.h"
#include "JSONBool.h"
#include "JSONNull.h"
#include "JSONNumber.h"
#include "JSONObject.h"
#include "JSONString.h"

namespace json_detail {

// Vertical tab and form feed count as white too, besides space, tab, newline and carriage return.
bool isWhite(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skipWhite(Reader &r)
{
    while (isWhite(r.peek()))
        r.get();
}

namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isHexDigit(int c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The end of the input (-1) is never a continuation byte.
bool isContinuation(int c) { return c >= 0 && (c & 0xC0) == 0x80; }

// The four characters after "\u", scanned as "%hx" does once a hexadecimal
// digit comes first; anything after the digits is ignored.
bool readUnicodeEscape(Reader &r, wchar_t &out)
{
    char text[5] = {};
    for (int i = 0; i < 4; ++i) {
        const int c = r.get();
        if (c < 0)
            return false;
        text[i] = static_cast<char>(c);
    }
    if (!isHexDigit(static_cast<unsigned char>(text[0])))
        return false;
    unsigned short value = 0;
    if (std::sscanf(text, "%hx", &value) != 1)
        return false;
    // Each escape yields one wide character of at most 0xFFFF.
    out = static_cast<wchar_t>(value);
    return true;
}

}  // namespace

bool readString(Reader &r, std::wstring &out)
{
    if (r.get() != '"')
        return false;
    std::wstring text;
    for (;;) {
        const int c = r.get();
        if (c < 0x20)  // the end of the input (-1) or a control byte
            return false;
        if (c == '"')
            break;
        if (c == '\\') {
            const int e = r.get();
            switch (e) {
            case '"':
            case '/':
            case '\\':
                text.push_back(static_cast<wchar_t>(e));
                break;
            case 'b':
                text.push_back(8);
                break;
            case 'f':
                text.push_back(12);
                break;
            case 'n':
                text.push_back(10);
                break;
            case 'r':
                text.push_back(13);
                break;
            case 't':
                text.push_back(9);
                break;
            case 'u': {
                wchar_t w = 0;
                if (!readUnicodeEscape(r, w))
                    return false;
                text.push_back(w);
                break;
            }
            case -1:
                return false;
            default:
                break;  // an unknown escape vanishes with its backslash
            }
            continue;
        }
        // Raw bytes are read as UTF-8: one byte below 0x80, two for a lead byte C0 to DF, three
        // for E0 to EF. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        if (c < 0x80) {
            text.push_back(static_cast<wchar_t>(c));
        } else if (c >= 0xC0 && c <= 0xDF) {
            const int c2 = r.get();
            if (!isContinuation(c2))
                return false;
            text.push_back(static_cast<wchar_t>(((c & 0x1F) << 6) | (c2 & 0x3F)));
        } else if (c >= 0xE0 && c <= 0xEF) {
            const int c2 = r.get();
            if (!isContinuation(c2))
                return false;
            const int c3 = r.get();
            if (!isContinuation(c3))
                return false;
            // For example, E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
            text.push_back(static_cast<wchar_t>(((c & 0x0F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F)));
        } else {
            return false;  // a stray continuation byte or a four-byte sequence
        }
    }
    out = std::move(text);
    return true;
}

bool readNumber(Reader &r, std::unique_ptr<JSONValue> &out)
{
    // Every step peeks at the next byte: a number must be followed by some
    // character, so the end of the input inside one is a failure.
    bool negative = false;
    if (r.peek() == '-') {
        r.get();
        negative = true;
    }
    if (!isDigit(r.peek()))
        return false;
    std::uint64_t integer = 0;  // wraps beyond the range, as a signed 64-bit sum would
    while (isDigit(r.peek()))
        integer = integer * 10 + static_cast<std::uint64_t>(r.get() - '0');

    bool hasFraction = false;
    long double fraction = 0;
    if (r.peek() == '.') {
        r.get();
        // Each fraction digit is weighted by the next power of ten: "2.25" adds 2*0.1 and then
        // 5*0.01, giving 0.25.
        long double scale = 0.1L;
        while (isDigit(r.peek())) {
            fraction += (r.get() - '0') * scale;
            scale /= 10;
            hasFraction = true;
        }
    }

    bool hasExponent = false;
    std::int64_t exponent = 0;
    // An exponent needs a sign or a digit after the e, so "1e}" fails.
    if (r.peek() == 'e' || r.peek() == 'E') {
        r.get();
        hasExponent = true;
        bool negativeExponent = false;
        const int c = r.peek();
        if (c == '+' || c == '-') {
            r.get();
            negativeExponent = c == '-';
        } else if (!isDigit(c)) {
            return false;
        }
        std::uint64_t digits = 0;
        while (isDigit(r.peek()))
            digits = digits * 10 + static_cast<std::uint64_t>(r.get() - '0');
        // 0 - digits wraps in unsigned arithmetic, and the cast turns it back into the negative
        // value: digits 3 gives -3.
        exponent = static_cast<std::int64_t>(negativeExponent ? 0 - digits : digits);
    }
    if (r.peek() < 0)
        return false;

    // The sign is applied after the fraction is added, so "-12.5e-1" becomes -(12 + 0.5) * 10^-1 =
    // -1.25.
    long double value = static_cast<long double>(static_cast<std::int64_t>(integer));
    if (hasFraction)
        value += fraction;
    if (negative)
        value = -value;
    // The power is taken in the value's own precision: a double power would
    // turn 1.5e+320 (which this host holds and writes back) into infinity.
    if (hasExponent)
        value *= std::pow(10.0L, static_cast<long double>(exponent));
    out = std::make_unique<JSONNumber>(value);
    return true;
}

bool readLiteral(Reader &r, std::unique_ptr<JSONValue> &out)
{
    static const struct {
        const char *text;
        int kind;
        bool value;
    } literals[] = {{"true", JSON_BOOL, true}, {"false", JSON_BOOL, false}, {"null", JSON_NULL, false}};
    for (const auto &l : literals) {
        // A literal is picked by its first byte, then matched byte by byte. A later mismatch has
        // already consumed bytes and fails, so "trux" is rejected.
        if (r.peek() != l.text[0])
            continue;
        for (const char *p = l.text; *p; ++p) {
            if (r.get() != static_cast<unsigned char>(*p))
                return false;
        }
        if (l.kind == JSON_BOOL)
            out = std::make_unique<JSONBool>(l.value);
        else
            out = std::make_unique<JSONNull>();
        return true;
    }
    return false;
}

bool readObject(Reader &r, std::unique_ptr<JSONValue> &out, int depth)
{
    // Nesting deeper than kMaxDepth fails before the brace is read.
    if (depth > JSONValue::kMaxDepth || r.get() != '{')
        return false;
    auto object = std::make_unique<JSONObject>();
    skipWhite(r);
    // The empty object is handled apart so the loop can demand a key first. A trailing comma, as
    // in {"a":1,}, fails because readString then sees '}'.
    if (r.peek() == '}') {
        r.get();
        out = std::move(object);
        return true;
    }
    for (;;) {
        skipWhite(r);
        std::wstring key;
        if (!readString(r, key))
            return false;
        skipWhite(r);
        if (r.get() != ':')
            return false;
        std::unique_ptr<JSONValue> value;
        if (!readValue(r, value, depth + 1))
            return false;
        object->append(key, std::move(value));  // a repeated key keeps its first value
        skipWhite(r);
        const int c = r.get();
        if (c == '}')
            break;
        if (c != ',')
            return false;
    }
    out = std::move(object);
    return true;
}

bool readArray(Reader &r, std::unique_ptr<JSONValue> &out, int depth)
{
    if (depth > JSONValue::kMaxDepth || r.get() != '[')
        return false;
    auto array = std::make_unique<JSONArray>();
    skipWhite(r);
    // Likewise "[1,]" fails, because readValue then sees ']'.
    if (r.peek() == ']') {
        r.get();
        out = std::move(array);
        return true;
    }
    for (;;) {
        std::unique_ptr<JSONValue> value;
        if (!readValue(r, value, depth + 1))
            return false;
        array->append(std::move(value));
        skipWhite(r);
        const int c = r.get();
        if (c == ']')
            break;
        if (c != ',')
            return false;
    }
    out = std::move(array);
    return true;
}

bool readValue(Reader &r, std::unique_ptr<JSONValue> &out, int depth)
{
    // Leading white is skipped here, so callers skip only around separators. Bytes after a
    // complete value are left in the reader.
    skipWhite(r);
    const int c = r.peek();
    switch (c) {
    case '{':
        return readObject(r, out, depth);
    case '[':
        return readArray(r, out, depth);
    case '"': {
        std::wstring text;
        if (!readString(r, text))
            return false;
        out = std::make_unique<JSONString>(std::move(text));
        return true;
    }
    case 't':
    case 'f':
    case 'n':
        return readLiteral(r, out);
    default:
        // A number starts with '-' or a digit; a leading '+' or '.' fails.
        if (c == '-' || isDigit(c))
            return readNumber(r, out);
        return false;
    }
}

}  // namespace json_detail
