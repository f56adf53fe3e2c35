// An access code held by the module: its bytes are wiped whenever they are
// replaced or released, so no copy outlives its use.
#ifndef CRYPTOKI_SRC_SECRET_H
#define CRYPTOKI_SRC_SECRET_H

#include <stddef.h>
#include <string.h>

#include <vector>

namespace cryptoki {

class SecretText {
public:
    SecretText() = default;
    ~SecretText() { clear(); }
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;

    // Takes a copy of length bytes and terminates it; false when memory runs out
    // (then nothing is held).
    bool assign(const char *text, size_t length)
    {
        clear();
        try {
            // Reserved at once: a growing vector would leave copies behind.
            bytes_.reserve(length + 1);
        } catch (...) {
            return false;
        }
        bytes_.assign(text, text + length);
        bytes_.push_back('\0');
        return true;
    }
    void clear()
    {
        if (!bytes_.empty())
            explicit_bzero(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    bool has() const { return !bytes_.empty(); }
    // The zero-terminated text; only valid while has().
    const char *get() const { return bytes_.data(); }

private:
    std::vector<char> bytes_;
};

} // namespace cryptoki

#endif
