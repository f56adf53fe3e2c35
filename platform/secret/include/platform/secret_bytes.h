// Bytes that may hold key material (session keys, derived keys, APDUs that
// carry key values): a std::vector whose every buffer is wiped before its
// memory goes back, on release and when growth moves the bytes elsewhere.
// Header only, like the secret text beside it.
#ifndef HALVANE_PLATFORM_SECRET_BYTES_H
#define HALVANE_PLATFORM_SECRET_BYTES_H

#include <stddef.h>
#include <string.h>

#include <memory>
#include <vector>

namespace halvane {

template <class T> struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U> &) noexcept {}

    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) noexcept
    {
        if (p && n)
            explicit_bzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U> bool operator==(const WipingAllocator<U> &) const noexcept { return true; }
};

using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Wipes the bytes now and gives their buffer back, for a secret whose use
// ends before its holder does (clear() alone keeps them until then).
inline void wipe(SecretBytes &bytes) noexcept { SecretBytes().swap(bytes); }

}  // namespace halvane

#endif
