// Encoders of every kind. Text goes out in the locale's multibyte form (the
// calling thread's LC_CTYPE); a character the locale cannot represent is
// written as a \u escape of its low 16 bits.
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <locale>
#include <ostream>
#include <sstream>

#include "JSONArray.h"
#include "JSONBool.h"
#include "JSONNull.h"
#include "JSONNumber.h"
#include "JSONObject.h"
#include "JSONString.h"

namespace {

// Counts the bytes handed to the stream, which is how every encoder builds its total.
long put(std::ostream *out, const char *text, std::size_t n)
{
    out->write(text, static_cast<std::streamsize>(n));
    return static_cast<long>(n);
}

long put(std::ostream *out, const char *text) { return put(out, text, std::char_traits<char>::length(text)); }

}  // namespace

long putString(const std::wstring &text, std::ostream *out)
{
    if (out == nullptr)
        return 0;
    // The opening and closing quotes are counted with the text.
    long written = put(out, "\"");
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
    for (const wchar_t c : text) {
        // A NUL character ends the text; nothing after it is written.
        if (c == 0)
            break;
        const char *escape = nullptr;
        switch (c) {
        case L'"':
            escape = "\\\"";
            break;
        case L'\\':
            escape = "\\\\";
            break;
        case L'/':
            escape = "\\/";
            break;
        // Backspace, tab, line feed, form feed and carriage return get their short escapes; other
        // control characters go through wcrtomb unchanged.
        case 8:
            escape = "\\b";
            break;
        case 9:
            escape = "\\t";
            break;
        case 10:
            escape = "\\n";
            break;
        case 12:
            escape = "\\f";
            break;
        case 13:
            escape = "\\r";
            break;
        default:
            break;
        }
        if (escape != nullptr) {
            written += put(out, escape);
            continue;
        }
        const std::size_t n = std::wcrtomb(buffer, c, &state);
        if (n == static_cast<std::size_t>(-1)) {
            state = std::mbstate_t{};
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c) & 0xFFFFu);
            written += put(out, buffer);
        } else {
            written += put(out, buffer, n);
        }
    }
    written += put(out, "\"");
    return written;
}

long JSONString::encode(std::ostream *out) const { return putString(value_, out); }

long JSONNumber::encode(std::ostream *out) const
{
    if (out == nullptr)
        return 0;
    // The default floating-point format (six significant digits, %g style),
    // never the separators of a user locale.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value_;
    const std::string s = text.str();
    return put(out, s.data(), s.size());
}

long JSONBool::encode(std::ostream *out) const
{
    if (out == nullptr)
        return 0;
    return put(out, value_ ? "true" : "false");
}

long JSONNull::encode(std::ostream *out) const
{
    if (out == nullptr)
        return 0;
    return put(out, "null");
}

long JSONObject::encode(std::ostream *out) const
{
    if (out == nullptr)
        return 0;
    long written = put(out, "{");
    bool first = true;
    // Members come out in the map's key order, not the order in which they were appended.
    for (const auto &[key, value] : members_) {
        if (!first)
            written += put(out, ",");
        first = false;
        written += putString(key, out);
        written += put(out, ":");
        // A failing member makes the whole object return -1; the text already written stays on the
        // stream.
        const long n = value->encode(out);
        if (n < 0)
            return -1;
        written += n;
    }
    written += put(out, "}");
    return written;
}

long JSONArray::encode(std::ostream *out) const
{
    if (out == nullptr)
        return 0;
    long written = put(out, "[");
    bool first = true;
    for (const auto &value : values_) {
        if (!first)
            written += put(out, ",");
        first = false;
        // Same failure rule as for objects: one failing element gives -1 for the array.
        const long n = value->encode(out);
        if (n < 0)
            return -1;
        written += n;
    }
    written += put(out, "]");
    return written;
}
