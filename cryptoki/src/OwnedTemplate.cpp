/*
 * Releases attribute arrays by passing them, with their count, to freeCertTemplate. A move hands
 * over the pointer and count and empties the source, so exactly one object still holds each array
 * when it is destroyed.
 */
#include "OwnedTemplate.h"

#include "Templates.h"

namespace cryptoki {

OwnedTemplate::~OwnedTemplate()
{
    if (attributes_)
        freeCertTemplate(attributes_, count_);
}

OwnedTemplate::OwnedTemplate(OwnedTemplate &&other) noexcept : attributes_(other.attributes_), count_(other.count_)
{
    other.attributes_ = nullptr;
    other.count_ = 0;
}

OwnedTemplate &OwnedTemplate::operator=(OwnedTemplate &&other) noexcept
{
    if (this != &other) {
        // The array held before is released here, because it would otherwise be lost when it is
        // overwritten.
        if (attributes_)
            freeCertTemplate(attributes_, count_);
        attributes_ = other.attributes_;
        count_ = other.count_;
        other.attributes_ = nullptr;
        other.count_ = 0;
    }
    return *this;
}

}  // namespace cryptoki
