/*
 * Makes text from outside the library fit for one log line. Each byte of the first `limit` bytes
 * is copied or escaped into a new string, and a note counting the bytes left out is added at the
 * end. The C-string form measures the text with strlen and passes it on with the default limit.
 */
#include "frame/log.h"

#include <cstdio>
#include <cstring>

std::string xtarvo_log_text(const char *text, size_t length, size_t limit)
{
    std::string out;
    // A null text gives an empty string whatever `length` says, with no note about bytes left out.
    if (text == nullptr)
        return out;
    const size_t shown = length < limit ? length : limit;
    // This is only a first guess. An escaped byte takes up to four characters, and the string
    // grows past the reservation as needed.
    out.reserve(shown + 32);
    for (size_t i = 0; i < shown; ++i) {
        // The cast keeps bytes 0x80 to 0xff at 128 to 255, so they fail the `< 0x20` test and pass
        // through unchanged. With a signed char they would be negative and get escaped.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[5];
                // Five bytes hold the backslash, the x, two hex digits and the terminating NUL.
                // For example, 0x1b becomes "\x1b".
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // The limit counts input bytes, not output bytes. For example, length 1500 with limit 1024
    // shows 1024 bytes followed by " ... (476 more bytes)".
    if (shown < length)
        out += " ... (" + std::to_string(length - shown) + " more bytes)";
    return out;
}

std::string xtarvo_log_text(const char *text)
{
    return text ? xtarvo_log_text(text, std::strlen(text)) : std::string();
}
