// A secret text (an access code, a PIN) on the heap: its bytes are wiped
// whenever it is replaced or released, so no copy outlives its use. Header
// only, so that every library that holds a secret builds the same wipe into
// itself without linking anything.
#ifndef HALVANE_PLATFORM_SECRET_TEXT_H
#define HALVANE_PLATFORM_SECRET_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace halvane {

class SecretText {
public:
    SecretText() = default;
    ~SecretText() { clear(); }

    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;

    // Replaces the text with a copy of text up to its terminating NUL or
    // maxLength bytes, whichever comes first: a length-counted secret need
    // not be terminated, and nothing past maxLength is read. The copy is
    // always terminated. NULL leaves none. False when the copy cannot be
    // allocated (then none).
    bool assign(const char *text, size_t maxLength = SIZE_MAX)
    {
        if (!text) {
            clear();
            return true;
        }
        size_t length = strnlen(text, maxLength);
        // Copied before the old text is wiped, so text may be this object's own.
        char *copy = length < SIZE_MAX ? static_cast<char *>(malloc(length + 1)) : nullptr;
        if (copy) {
            memcpy(copy, text, length);
            copy[length] = '\0';
        }
        clear();
        if (!copy)
            return false;
        text_ = copy;
        length_ = length;
        return true;
    }

    // Wipes and frees the text.
    void clear()
    {
        if (!text_)
            return;
        explicit_bzero(text_, length_ + 1);
        free(text_);
        text_ = nullptr;
        length_ = 0;
    }

    // The zero-terminated text; NULL when there is none.
    const char *get() const { return text_; }
    bool has() const { return text_ != nullptr; }

private:
    char *text_ = nullptr;
    size_t length_ = 0;
};

}  // namespace halvane

#endif
