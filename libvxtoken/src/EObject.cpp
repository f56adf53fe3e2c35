#include "EObject.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "log.h"

namespace vxtoken {

namespace {

const int kInitialCapacity = 64;

std::unique_ptr<char[]> allocate_text(int capacity)
{
    std::unique_ptr<char[]> text(new (std::nothrow) char[capacity]);
    if (text)
        text[0] = '\0';
    return text;
}

}  // namespace

EObject::EObject() : text_(allocate_text(kInitialCapacity)), capacity_(text_ ? kInitialCapacity : 0), code_(0) {}

EObject::~EObject() = default;

void EObject::setError(int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    setErrorv(code, format, args);
    va_end(args);
}

void EObject::setError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    setErrorv(-1, format, args);
    va_end(args);
}

void EObject::setErrorv(int code, const char *format, va_list args)
{
    code_ = code;

    // The arguments may point into the current text (an error passed on
    // with "%s"), so each attempt formats into a buffer of its own and the
    // old text is released only afterwards.
    int capacity = capacity_ > 0 ? capacity_ : kInitialCapacity;
    std::unique_ptr<char[]> text = allocate_text(capacity);
    for (;;) {
        if (!text) {
            text_.reset();
            capacity_ = 0;
            return;
        }
        va_list copy;
        va_copy(copy, args);
        int length = vsnprintf(text.get(), static_cast<size_t>(capacity), format, copy);
        va_end(copy);
        if (length < 0) {
            // A conversion the C library refuses fails again at any size.
            text[0] = '\0';
            break;
        }
        if (length < capacity)
            break;
        if (capacity > INT_MAX / 2) {
            text[capacity - 1] = '\0';
            break;
        }
        std::unique_ptr<char[]> grown = allocate_text(capacity * 2);
        if (grown)
            memcpy(grown.get(), text.get(), static_cast<size_t>(capacity));
        capacity *= 2;
        text = std::move(grown);
        if (text)
            warning("Setting error: %s", text.get());
    }
    text_ = std::move(text);
    capacity_ = capacity;
}

const char *EObject::getError() const { return text_ ? text_.get() : ""; }

int EObject::getErrorCode() const { return code_; }

}  // namespace vxtoken
