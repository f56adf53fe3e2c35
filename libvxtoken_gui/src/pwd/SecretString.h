// A byte string that holds an access code or a recovery code. Its bytes sit
// in the shared wiped buffer, so every buffer they leave (a change, a copy
// going away, the string's own end) is wiped before it is freed.
#ifndef VXTOKEN_GUI_PWD_SECRETSTRING_H
#define VXTOKEN_GUI_PWD_SECRETSTRING_H

#include <string.h>

#include <platform/secret_bytes.h>

namespace VEXLOR {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(const char *text) { assign(text, text ? strlen(text) : 0); }
    SecretString(const char *data, size_t length) { assign(data, length); }

    // The bytes and a terminating zero; the old buffer is wiped as it goes.
    void assign(const char *data, size_t length)
    {
        halvane::SecretBytes copy;
        copy.reserve(length + 1);
        if (data && length)
            copy.insert(copy.end(), data, data + length);
        copy.push_back('\0');
        bytes.swap(copy);
    }

    // Zero-terminated UTF-8 text.
    const char *c_str() const { return bytes.empty() ? "" : reinterpret_cast<const char *>(bytes.data()); }
    size_t size() const { return bytes.empty() ? 0 : bytes.size() - 1; }
    bool empty() const { return size() == 0; }
    bool operator==(const SecretString &other) const
    {
        return size() == other.size() && memcmp(c_str(), other.c_str(), size()) == 0;
    }

    void wipe() { halvane::wipe(bytes); }

private:
    halvane::SecretBytes bytes;
};

}  // namespace VEXLOR

#endif
