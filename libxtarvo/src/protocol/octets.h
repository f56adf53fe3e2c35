#pragma once

#include <cstdint>
#include <cstring>

extern "C" {
#include "OCTET_STRING.h"
}

namespace xtarvo_ops {

// An octet string that borrows the text's bytes (no copy, no terminator):
// it must not outlive the text and is never freed. An absent text is empty.
inline OCTET_STRING_t plainOctets(const char *text)
{
    OCTET_STRING_t o{};
    o.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(text ? text : ""));
    o.size = text ? static_cast<int>(std::strlen(text)) : 0;
    return o;
}

}  // namespace xtarvo_ops
