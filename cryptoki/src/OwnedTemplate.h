// An attribute array built by the template library, released with it.
#ifndef CRYPTOKI_SRC_OWNEDTEMPLATE_H
#define CRYPTOKI_SRC_OWNEDTEMPLATE_H

#include "Pkcs11.h"

namespace cryptoki {

class OwnedTemplate {
public:
    OwnedTemplate() = default;
    // Takes ownership of an attribute array and its count; the destructor releases it.
    OwnedTemplate(CK_ATTRIBUTE *attributes, unsigned long count) : attributes_(attributes), count_(count) {}
    ~OwnedTemplate();
    OwnedTemplate(OwnedTemplate &&other) noexcept;
    OwnedTemplate &operator=(OwnedTemplate &&other) noexcept;
    // Copies are deleted because two owners of one array would both release it.
    OwnedTemplate(const OwnedTemplate &) = delete;
    OwnedTemplate &operator=(const OwnedTemplate &) = delete;

    const CK_ATTRIBUTE *attributes() const { return attributes_; }
    // A null array reports no attributes, even if a count was stored with it.
    unsigned long count() const { return attributes_ ? count_ : 0; }

private:
    CK_ATTRIBUTE *attributes_ = nullptr;
    unsigned long count_ = 0;
};

}  // namespace cryptoki

#endif
