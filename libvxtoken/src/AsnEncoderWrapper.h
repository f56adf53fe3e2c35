// DER encoding of a generated ASN.1 structure into an array the object
// owns, for the front-end messages that travel inside other messages.
#ifndef VXTOKEN_SRC_ASNENCODERWRAPPER_H
#define VXTOKEN_SRC_ASNENCODERWRAPPER_H

#include <stddef.h>

#include <memory>

#include "EObject.h"

struct asn_TYPE_descriptor_s;

namespace vxtoken {

class AsnEncoderWrapper : public EObject {
public:
    AsnEncoderWrapper();
    ~AsnEncoderWrapper() override;

    // Encodes value (a structure of type) with DER, replacing any earlier
    // encoding. 0, or -1 with the error set.
    int encode(struct asn_TYPE_descriptor_s *type, void *value);

    // The bytes of the last successful encoding and their number; valid
    // until the next encode or the object's destruction. NULL and 0 when
    // there is none.
    const unsigned char *getEncodedData() const;
    size_t getEncodedSize() const;

    // Appends bytes at the write position; -1 when they would not fit in
    // the array sized for the encoding under way.
    int write(const void *bytes, size_t count);
    // The encoder's output callback: wrapper is the AsnEncoderWrapper.
    static int writeWrapper(const void *bytes, size_t count, void *wrapper);

private:
    void drop();

    std::unique_ptr<unsigned char[]> data_;
    size_t capacity_ = 0;
    size_t written_ = 0;
};

}  // namespace vxtoken

#endif
