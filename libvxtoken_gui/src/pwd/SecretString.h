// A byte string that holds an access code or a recovery code and wipes its
// bytes when it changes or goes away.
#ifndef VXTOKEN_GUI_PWD_SECRETSTRING_H
#define VXTOKEN_GUI_PWD_SECRETSTRING_H

#include <string.h>

#include <string>
#include <utility>

namespace VEXLOR {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(const char *text) { assign(text, text ? strlen(text) : 0); }
    SecretString(const char *data, size_t length) { assign(data, length); }
    SecretString(const SecretString &other) { assign(other.bytes.data(), other.bytes.size()); }
    SecretString(SecretString &&other) noexcept : bytes(std::move(other.bytes)) { other.wipe(); }
    SecretString &operator=(const SecretString &other)
    {
        if (this != &other)
            assign(other.bytes.data(), other.bytes.size());
        return *this;
    }
    SecretString &operator=(SecretString &&other) noexcept
    {
        if (this != &other) {
            wipe();
            bytes.swap(other.bytes);
            other.wipe();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    void assign(const char *data, size_t length)
    {
        wipe();
        // Reserve first so that no reallocation leaves a copy behind.
        bytes.reserve(length);
        if (data && length)
            bytes.append(data, length);
    }

    // Zero-terminated UTF-8 text.
    const char *c_str() const { return bytes.c_str(); }
    size_t size() const { return bytes.size(); }
    bool empty() const { return bytes.empty(); }
    bool operator==(const SecretString &other) const { return bytes == other.bytes; }

    void wipe()
    {
        if (bytes.capacity())
            explicit_bzero(bytes.data(), bytes.capacity());
        bytes.clear();
    }

private:
    std::string bytes;
};

}  // namespace VEXLOR

#endif
