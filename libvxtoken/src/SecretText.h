// A heap text holding a secret (an access code): wiped before it is freed.
#ifndef VXTOKEN_SRC_SECRETTEXT_H
#define VXTOKEN_SRC_SECRETTEXT_H

#include <stddef.h>
#include <stdint.h>

namespace vxtoken {

class SecretText {
public:
    SecretText() = default;
    ~SecretText() { clear(); }

    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;

    // Replaces the text with a copy of at most maxLength characters of text;
    // NULL leaves none. False when the copy cannot be allocated (then none).
    bool assign(const char *text, size_t maxLength = SIZE_MAX);
    // Wipes and frees the text.
    void clear();

    // NULL when there is none.
    const char *get() const { return text_; }
    bool has() const { return text_ != nullptr; }

private:
    char *text_ = nullptr;
    size_t length_ = 0;
};

// Wipes a NUL-terminated heap text and frees it; NULL is ignored.
void wipeAndFree(char *text);

} // namespace vxtoken

#endif
