#include "Ticket.h"

#include <string.h>
#include <strings.h>

namespace vxtoken {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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
        int high = p + 1 < end ? hexValue(p[1]) : -1;
        int low = p + 2 < end ? hexValue(p[2]) : -1;
        if (high < 0 || low < 0)
            break;
        out.push_back(static_cast<char>(high * 16 + low));
        p += 2;
    }
    return out;
}

} // namespace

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
        if (strncasecmp(colon, ":p:", 3) == 0) {
            requiresPassword_ = true;
            rest = colon + 3;
        }
        uint32_t id = 0;
        int digits = 0;
        for (; digits < 8 && hexValue(rest[digits]) >= 0; ++digits)
            id = id * 16 + static_cast<uint32_t>(hexValue(rest[digits]));
        if (digits > 0)
            transparentId_ = id;
    }
    ccw_ = strchr(text, '@') != nullptr;
}

} // namespace vxtoken
