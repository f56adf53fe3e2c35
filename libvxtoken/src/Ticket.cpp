/*
 * Splits a ticket text into a decoded service name, an optional p flag and a hex transparent id,
 * and notes any '@'. parse resets every field first, so reassigning drops the old text's values.
 */
#include "Ticket.h"

#include <string.h>
#include <strings.h>

#include "platform/hex.h"

namespace vxtoken {

namespace {

// Percent-decodes [begin, end): "%XX" becomes the byte 0xXX; a '%' without
// two hexadecimal digits after it ends the name there.
std::string percentDecode(const char *begin, const char *end)
{
    std::string out;
    for (const char *p = begin; p < end; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        unsigned char byte = 0;
        // p + 2 >= end catches a '%' with under two characters left: "a%4" decodes to "a".
        if (p + 2 >= end || !halvane::hex::decodePair(p[1], p[2], byte))
            break;
        out.push_back(static_cast<char>(byte));
        p += 2;
    }
    return out;
}

}  // namespace

void Ticket::parse(const char *text)
{
    present_ = false;
    encoded_.clear();
    spName_.clear();
    transparentId_.reset();
    requiresPassword_ = false;
    ccw_ = false;
    if (!text)
        return;

    present_ = true;
    encoded_ = text;
    const char *end = text + encoded_.size();
    const char *colon = strchr(text, ':');
    if (!colon) {
        spName_ = percentDecode(text, end);
    } else {
        spName_ = percentDecode(text, colon);
        const char *rest = colon + 1;
        // The comparison starts at the colon itself, so ":P:" also counts.
        if (strncasecmp(colon, ":p:", 3) == 0) {
            requiresPassword_ = true;
            rest = colon + 3;
        }
        uint32_t id = 0;
        int digits = 0;
        // At most eight hex digits are read, which fill 32 bits: ":1A2x" yields 0x1A2, and no
        // digit after the colon leaves no id.
        for (; digits < 8 && halvane::hex::digitValue(rest[digits]) >= 0; ++digits)
            id = id * 16 + static_cast<uint32_t>(halvane::hex::digitValue(rest[digits]));
        if (digits > 0)
            transparentId_ = id;
    }
    ccw_ = strchr(text, '@') != nullptr;
}

}  // namespace vxtoken
