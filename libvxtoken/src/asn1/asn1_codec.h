// C++ helpers around the asn1c-generated codecs: DER out, BER in, and
// ownership of generated structures.
//
// Every value that comes from a peer is decoded with a stack limit: BER lets
// a sender nest constructed encodings (indefinite lengths, constructed
// strings, skipped extensions) as deep as it likes, and the runtime recurses
// over them.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

extern "C" {
#include "asn_application.h"
#include "ber_decoder.h"
#include "der_encoder.h"
#include "INTEGER.h"
#include "OCTET_STRING.h"
}

namespace halvane::asn1 {

static_assert(sizeof(long) == 8, "native ASN.1 integers must be 64-bit");

// Bytes of stack the decoder may use below its entry point for peer data:
// room for the deepest value the protocols send (a listing entry with all
// its attributes, some eight levels down), far less than a thread's stack,
// so that deeper nesting from a peer is refused instead of recursing on.
// AddressSanitizer puts redzones around every local and, at -O0 with clang,
// gives each its own slot: the decoder's frames are then up to nine times
// their uninstrumented size, and the same nesting needs that much more room.
#if defined(__SANITIZE_ADDRESS__)
#define HALVANE_ASN1_STACK_SCALE 8
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVANE_ASN1_STACK_SCALE 8
#endif
#endif
#ifndef HALVANE_ASN1_STACK_SCALE
#define HALVANE_ASN1_STACK_SCALE 1
#endif
inline constexpr std::size_t kPeerStackLimit = std::size_t{30000} * HALVANE_ASN1_STACK_SCALE;
#undef HALVANE_ASN1_STACK_SCALE

// Releases a generated structure and everything it owns through its type.
struct Free {
    asn_TYPE_descriptor_t *type = nullptr;
    void operator()(void *p) const
    {
        if (p != nullptr && type != nullptr) {
            ASN_STRUCT_FREE(*type, p);
        }
    }
};

// Owns one generated structure of type T (allocated by the runtime's
// allocator, i.e. calloc, so the type's free operation can release it).
template <class T> class Value {
public:
    explicit Value(asn_TYPE_descriptor_t &type, T *p = nullptr) : p_(p, Free{&type}) {}

    // A zero-filled structure, ready to be filled and encoded.
    static Value make(asn_TYPE_descriptor_t &type) { return Value(type, static_cast<T *>(std::calloc(1, sizeof(T)))); }

    T *get() const { return p_.get(); }
    T *operator->() const { return p_.get(); }
    std::add_lvalue_reference_t<T> operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() { return p_.release(); }
    void reset(T *p = nullptr) { p_.reset(p); }
    asn_TYPE_descriptor_t &type() const { return *p_.get_deleter().type; }

private:
    std::unique_ptr<T, Free> p_;
};

// Releases what a structure owns but not the structure itself (for values
// embedded in other objects or on the stack).
inline void freeContents(asn_TYPE_descriptor_t &type, void *value)
{
    if (value != nullptr) {
        ASN_STRUCT_FREE_CONTENTS_ONLY(type, value);
    }
}

// DER-encodes value into out (replacing its contents). Sizes the encoding
// first, then writes it in one allocation. False when the value cannot be
// encoded (e.g. a CHOICE with nothing chosen); out is then empty.
inline bool derEncode(asn_TYPE_descriptor_t &type, const void *value, std::vector<std::uint8_t> &out)
{
    out.clear();
    void *v = const_cast<void *>(value);
    asn_enc_rval_t size = der_encode(&type, v, nullptr, nullptr);
    if (size.encoded < 0) {
        return false;
    }
    out.reserve(static_cast<std::size_t>(size.encoded));
    auto append = [](const void *buffer, size_t n, void *key) -> int {
        auto *dst = static_cast<std::vector<std::uint8_t> *>(key);
        const auto *b = static_cast<const std::uint8_t *>(buffer);
        dst->insert(dst->end(), b, b + n);
        return 0;
    };
    asn_enc_rval_t done = der_encode(&type, v, append, &out);
    if (done.encoded != size.encoded || out.size() != static_cast<std::size_t>(size.encoded)) {
        out.clear();
        return false;
    }
    return true;
}

inline std::optional<std::vector<std::uint8_t>> derEncode(asn_TYPE_descriptor_t &type, const void *value)
{
    std::vector<std::uint8_t> out;
    if (!derEncode(type, value, out)) {
        return std::nullopt;
    }
    return out;
}

// The shape of the first BER element in data, judged only by its tags and
// lengths: Sound when it is complete and well formed, Incomplete when the
// data ends inside it without a fault so far, Malformed otherwise.
//
// It exists because the asn1c 0.9.28 runtime loops for ever on one
// malformed form: a tagged CHOICE with an indefinite length whose contents
// are followed by 00 and a non-zero octet where end-of-contents (00 00)
// belongs. Every whole-value decode of peer data is screened with it.
// End-of-contents is accepted only as 00 00 closing an indefinite length;
// the scan descends into every constructed encoding and treats primitive
// contents as opaque, reading lengths as the runtime does. It keeps its own
// stack on the heap, so deep nesting costs memory, not call depth.
enum class BerShape { Sound, Incomplete, Malformed };

inline BerShape berShape(const void *data, std::size_t size)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    struct Frame {
        bool indefinite;
        std::size_t bound;  // where the nearest definite length ends
    };
    std::vector<Frame> open;
    std::size_t pos = 0;
    std::size_t bound = SIZE_MAX;
    // Whether the bytes up to end may be read: past an enclosing definite
    // length is a fault even when more data follows; past the data is only
    // the data ending early.
    auto reach = [&](std::size_t end, BerShape &why) {
        if (end > bound) {
            why = BerShape::Malformed;
            return false;
        }
        if (end > size) {
            why = BerShape::Incomplete;
            return false;
        }
        return true;
    };
    BerShape why = BerShape::Sound;
    for (;;) {
        while (!open.empty() && !open.back().indefinite && pos == open.back().bound) {
            open.pop_back();
        }
        if (open.empty() && pos > 0) {
            return BerShape::Sound;
        }
        bound = open.empty() ? SIZE_MAX : open.back().bound;
        if (!reach(pos + 1, why)) {
            return why;
        }
        const std::uint8_t id = p[pos];
        if (id == 0x00) {
            if (!reach(pos + 2, why)) {
                return why;
            }
            if (p[pos + 1] != 0x00 || open.empty() || !open.back().indefinite) {
                return BerShape::Malformed;
            }
            open.pop_back();
            pos += 2;
            continue;
        }
        std::size_t q = pos + 1;
        if ((id & 0x1F) == 0x1F) {
            for (std::size_t n = 0;; ++n) {
                if (n == 8) {
                    return BerShape::Malformed;
                }
                if (!reach(q + 1, why)) {
                    return why;
                }
                if ((p[q++] & 0x80) == 0) {
                    break;
                }
            }
        }
        const bool constructed = (id & 0x20) != 0;
        if (!reach(q + 1, why)) {
            return why;
        }
        const std::uint8_t first = p[q++];
        if (first == 0x80 && constructed) {
            open.push_back(Frame{true, bound});
            pos = q;
            continue;
        }
        if (first == 0xFF) {
            return BerShape::Malformed;
        }
        std::size_t length = 0;
        if ((first & 0x80) == 0) {
            length = first;
        } else {
            // Long form (a primitive 0x80 reads as length 0, as the runtime
            // reads it).
            std::size_t count = first & 0x7F;
            if (count > 8 || !reach(q + count, why)) {
                return count > 8 ? BerShape::Malformed : why;
            }
            for (; count > 0; --count) {
                if (length > (SIZE_MAX >> 9)) {
                    return BerShape::Malformed;
                }
                length = length << 8 | p[q++];
            }
        }
        const std::size_t end = q + length;  // cannot wrap: length < SIZE_MAX / 2
        if (end > bound) {
            return BerShape::Malformed;
        }
        if (constructed) {
            open.push_back(Frame{false, end});
            pos = q;
        } else {
            if (!reach(end, why)) {
                return why;
            }
            pos = end;
        }
    }
}

// Low-level BER decode into *target (allocated when *target is NULL; a
// partially filled structure from an earlier RC_WMORE call is continued).
// The caller keeps ownership of *target whatever the result.
//
// A fresh decode (*target NULL) is screened with berShape. A continuation
// sees only the rest of the element and cannot be screened: continue only
// types without tagged CHOICEs (such as the envelope), or decode whole.
inline asn_dec_rval_t berDecodeInto(asn_TYPE_descriptor_t &type, void **target, const void *data, std::size_t size,
                                    std::size_t maxStack = kPeerStackLimit)
{
    if (*target == nullptr && berShape(data, size) == BerShape::Malformed) {
        asn_dec_rval_t refused;
        refused.code = RC_FAIL;
        refused.consumed = 0;
        return refused;
    }
    asn_codec_ctx_t ctx{};
    ctx.max_stack_size = maxStack;
    return ber_decode(&ctx, &type, target, data, size);
}

template <class T> struct Decoded {
    Value<T> value;
    asn_dec_rval_code_e code = RC_FAIL;
    std::size_t consumed = 0;  // bytes of the input that the value took

    bool ok() const { return code == RC_OK; }
};

// BER-decodes one value of type from data. On RC_OK, value holds the result;
// on RC_WMORE (input ends inside the value) or RC_FAIL, whatever was decoded
// has been released and value is empty.
template <class T>
Decoded<T> berDecode(asn_TYPE_descriptor_t &type, const void *data, std::size_t size,
                     std::size_t maxStack = kPeerStackLimit)
{
    Decoded<T> result{Value<T>(type), RC_FAIL, 0};
    void *raw = nullptr;
    asn_dec_rval_t rv = berDecodeInto(type, &raw, data, size, maxStack);
    result.value.reset(static_cast<T *>(raw));
    result.code = rv.code;
    result.consumed = rv.consumed;
    if (rv.code != RC_OK) {
        result.value.reset();
    }
    return result;
}

// --- INTEGER_t (modules generated with byte-string integers) -------------

inline bool toInt64(const INTEGER_t &v, std::int64_t &out)
{
    long l = 0;
    if (asn_INTEGER2long(&v, &l) != 0) {
        return false;
    }
    out = l;
    return true;
}

inline bool setInt64(INTEGER_t &v, std::int64_t value) { return asn_long2INTEGER(&v, static_cast<long>(value)) == 0; }

// Sets v to the non-negative number whose big-endian magnitude is given
// (e.g. an SRP public value): leading zero octets are dropped and one is
// added back when the top bit is set, so the value never reads as negative.
inline bool setUnsigned(INTEGER_t &v, const std::uint8_t *magnitude, std::size_t n)
{
    while (n > 0 && magnitude[0] == 0) {
        ++magnitude;
        --n;
    }
    const bool pad = n == 0 || (magnitude[0] & 0x80) != 0;
    const std::size_t total = n + (pad ? 1 : 0);
    if (total > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    auto *buf = static_cast<std::uint8_t *>(std::malloc(total));
    if (buf == nullptr) {
        return false;
    }
    if (pad) {
        buf[0] = 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        buf[total - n + i] = magnitude[i];
    }
    std::free(v.buf);
    v.buf = buf;
    v.size = static_cast<int>(total);
    return true;
}

// The big-endian magnitude of a non-negative INTEGER, without leading zero
// octets (empty for 0). Nothing for a negative or empty encoding.
inline std::optional<std::vector<std::uint8_t>> toUnsigned(const INTEGER_t &v)
{
    if (v.buf == nullptr || v.size <= 0 || (v.buf[0] & 0x80) != 0) {
        return std::nullopt;
    }
    const std::uint8_t *p = v.buf;
    const std::uint8_t *end = v.buf + v.size;
    while (p != end && *p == 0) {
        ++p;
    }
    return std::vector<std::uint8_t>(p, end);
}

// --- OCTET_STRING_t -------------------------------------------------------

inline bool setOctets(OCTET_STRING_t &s, const void *data, std::size_t n)
{
    if (n > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    if (n == 0) {
        // The runtime treats a NULL source as "clear"; keep an empty but
        // present buffer instead so the member still encodes.
        return OCTET_STRING_fromBuf(&s, "", 0) == 0;
    }
    return OCTET_STRING_fromBuf(&s, static_cast<const char *>(data), static_cast<int>(n)) == 0;
}

inline std::vector<std::uint8_t> octets(const OCTET_STRING_t &s)
{
    if (s.buf == nullptr || s.size <= 0) {
        return {};
    }
    return std::vector<std::uint8_t>(s.buf, s.buf + s.size);
}

}  // namespace halvane::asn1
