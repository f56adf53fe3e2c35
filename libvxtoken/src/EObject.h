// Root of the token library's classes that carry a last error: a code and a
// formatted text whose buffer starts at 64 bytes and doubles as needed.
#ifndef VXTOKEN_SRC_EOBJECT_H
#define VXTOKEN_SRC_EOBJECT_H

#include <stdarg.h>

#include <memory>

namespace vxtoken {

class EObject {
public:
    EObject();
    virtual ~EObject();

    EObject(const EObject &) = delete;
    EObject &operator=(const EObject &) = delete;

    void setError(int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void setErrorv(int code, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
    // Stores code -1.
    void setError(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Borrowed; valid until the next setError. Never NULL.
    const char *getError() const;
    int getErrorCode() const;

protected:
    int errorCapacity() const { return capacity_; }

private:
    std::unique_ptr<char[]> text_;
    int capacity_;
    int code_;
};

}  // namespace vxtoken

#endif
