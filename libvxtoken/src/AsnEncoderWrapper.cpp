/*
 * Encodes in two passes. The first der_encode has no callback and only measures the encoding. An
 * array of exactly that size is then allocated, and the second pass streams the octets through
 * writeWrapper into write, which appends them and refuses any that would overflow the array. drop
 * clears the array, capacity and position before every encode and after a failed second pass. As a
 * result, getEncodedData and getEncodedSize show either one complete encoding or nothing. Each
 * failure sets the error text with a type name and the low 32 bits of an address.
 */
#include "AsnEncoderWrapper.h"

#include <stdint.h>
#include <string.h>

#include <new>

extern "C" {
#include "constr_TYPE.h"
#include "der_encoder.h"
}

namespace vxtoken {

namespace {

// The type and the structure an encoder failed on, for the error text: the
// failing member's when the runtime names it, else the value's own.
const char *failedName(const asn_enc_rval_t &rv, const asn_TYPE_descriptor_t *type)
{
    const asn_TYPE_descriptor_t *failed = rv.failed_type ? rv.failed_type : type;
    return failed && failed->name ? failed->name : "?";
}

unsigned int failedAddress(const asn_enc_rval_t &rv, const void *value)
{
    const void *p = rv.structure_ptr ? rv.structure_ptr : value;
    // The pointer is cut to 32 bits to fit the %08x in the error texts.
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p) & 0xffffffffu);
}

}  // namespace

AsnEncoderWrapper::AsnEncoderWrapper() = default;

AsnEncoderWrapper::~AsnEncoderWrapper() = default;

void AsnEncoderWrapper::drop()
{
    data_.reset();
    capacity_ = 0;
    written_ = 0;
}

int AsnEncoderWrapper::encode(struct asn_TYPE_descriptor_s *type, void *value)
{
    // Dropping first means that any failure below leaves no earlier encoding visible.
    drop();
    if (!type) {
        setError("Failed to compute size for %s(addr %08x)", "?",
                 static_cast<unsigned int>(reinterpret_cast<uintptr_t>(value) & 0xffffffffu));
        return -1;
    }

    const asn_enc_rval_t size = der_encode(type, value, nullptr, nullptr);
    if (size.encoded < 0) {
        setError("Failed to compute size for %s(addr %08x)", failedName(size, type), failedAddress(size, value));
        return -1;
    }

    const auto length = static_cast<size_t>(size.encoded);
    // A zero-length encoding still gets a one-octet array, so a null data_ here can only mean the
    // allocation failed.
    data_.reset(new (std::nothrow) unsigned char[length ? length : 1]);
    if (!data_) {
        capacity_ = 0;
        setError("Cannot allocate memory.");
        return -1;
    }
    capacity_ = length;

    const asn_enc_rval_t done = der_encode(type, value, writeWrapper, this);
    // The second pass must write exactly as many octets as the first pass measured; a shorter
    // output would otherwise pass as a complete encoding.
    if (done.encoded < 0 || written_ != length) {
        drop();
        setError("Failed to encode %s(addr %08x)", failedName(done, type), failedAddress(done, value));
        return -1;
    }
    return 0;
}

const unsigned char *AsnEncoderWrapper::getEncodedData() const { return data_.get(); }

size_t AsnEncoderWrapper::getEncodedSize() const { return written_; }

int AsnEncoderWrapper::write(const void *bytes, size_t count)
{
    // written_ never exceeds capacity_, so this subtraction cannot wrap. Example: with capacity 10
    // and 8 octets written, a count of 3 is refused.
    if (count > capacity_ - written_)
        return -1;
    if (count)
        memcpy(data_.get() + written_, bytes, count);
    written_ += count;
    return 0;
}

// wrapper is the `this` that encode passes to der_encode.
int AsnEncoderWrapper::writeWrapper(const void *bytes, size_t count, void *wrapper)
{
    return static_cast<AsnEncoderWrapper *>(wrapper)->write(bytes, count);
}

}  // namespace vxtoken
