/*
 * Holds a secret in a private heap copy and wipes it with explicit_bzero before each free.
 */
#include "SecretText.h"

#include <stdlib.h>
#include <string.h>

namespace vxtoken {

bool SecretText::assign(const char *text, size_t maxLength)
{
    // Clearing first means a NULL text or a failed allocation leaves no text, never the old one.
    clear();
    if (!text)
        return true;
    size_t length = strnlen(text, maxLength);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy)
        return false;
    memcpy(copy, text, length);
    copy[length] = '\0';
    text_ = copy;
    length_ = length;
    return true;
}

void SecretText::clear()
{
    if (!text_)
        return;
    explicit_bzero(text_, length_ + 1);
    free(text_);
    text_ = nullptr;
    length_ = 0;
}

void wipeAndFree(char *text)
{
    if (!text)
        return;
    explicit_bzero(text, strlen(text));
    free(text);
}

} // namespace vxtoken
