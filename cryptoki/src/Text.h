// PKCS#11 text fields: fixed-size, not terminated, padded with blanks.
#ifndef CRYPTOKI_SRC_TEXT_H
#define CRYPTOKI_SRC_TEXT_H

#include <stddef.h>
#include <string.h>

namespace cryptoki::text {

// Copies text (cut to the field's size) and fills the rest with blanks.
template <size_t N> void pad(unsigned char (&field)[N], const char *text)
{
    size_t length = text ? strnlen(text, N) : 0;
    if (length)
        memcpy(field, text, length);
    memset(field + length, ' ', N - length);
}

}  // namespace cryptoki::text

#endif
