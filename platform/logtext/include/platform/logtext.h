// Text from outside a program (names and paths from a server or the disk, a
// service's reply) made fit for a log line: control characters escaped, so a
// line end or a terminal escape in it can neither forge nor hide log lines,
// and a bounded length, so a huge reply cannot flood the log. Header only, so
// that the desktop applications build the same rules into themselves
// without linking anything.
#ifndef HALVANE_PLATFORM_LOGTEXT_H
#define HALVANE_PLATFORM_LOGTEXT_H

#include <stddef.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace halvane::logtext {

// How much of one outside text a log line shows.
inline constexpr size_t kOutsideTextLimit = 1024;

// Control characters: below 0x20, and DEL.
constexpr bool isControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

// The text with every control character written as "\xNN" (two lower-case
// hex digits); every other byte, UTF-8 and backslashes included, as it is.
// Escaping twice changes nothing more, and text without control characters
// comes back unchanged.
inline std::string escapeControls(std::string text)
{
    if (std::none_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); }))
        return text;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isControl(c)) {
            out += ch;
            continue;
        }
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    return out;
}

// At most `limit` bytes of the text, cut before a UTF-8 sequence rather than
// inside one, followed by " ... (N more bytes)" when anything was left out.
inline std::string capped(std::string_view text, size_t limit = kOutsideTextLimit)
{
    if (text.size() <= limit)
        return std::string(text);
    size_t shown = limit;
    // A continuation byte (10xxxxxx) at the cut belongs to the sequence
    // before it: leave that whole sequence out (at most three bytes back).
    for (int back = 0; back < 3 && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xc0) == 0x80; ++back)
        --shown;
    std::string out(text.substr(0, shown));
    out += " ... (" + std::to_string(text.size() - shown) + " more bytes)";
    return out;
}

// Both: the capped text with its control characters escaped.
inline std::string outsideText(std::string_view text, size_t limit = kOutsideTextLimit)
{
    return escapeControls(capped(text, limit));
}

}  // namespace halvane::logtext

#endif
