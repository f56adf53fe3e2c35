/*
 * Keeps the handles given out in an ordered set. A check is then one lookup, and dropping a family
 * is one range erase between that family's fixed bounds.
 */
#include "HandleRegistry.h"

namespace cryptoki {

void HandleRegistry::issue(CK_OBJECT_HANDLE handle) { issued_.insert(handle); }

bool HandleRegistry::isIssued(CK_OBJECT_HANDLE handle) const { return issued_.count(handle) != 0; }

void HandleRegistry::invalidateAll(unsigned long kind)
{
    CK_OBJECT_HANDLE first, last;
    switch (kind) {
    case kCertificates:
    case kPublicKeys:
    case kPrivateKeys:
        // As far as the public-key family could reach.
        first = kCertificateBase;
        last = 10495;
        break;
    case kDataObjects:
        first = kDataObjectBase;
        last = kDataObjectBase + kMaxDataObjects - 1;
        break;
    case kTemporaryKeys:
        first = kTemporaryKeyBase;
        last = kTemporaryKeyBase + kMaxTemporaryKeys - 1;
        break;
    default:
        return;
    }
    // Both bounds are inclusive: kDataObjects erases 0x9000 through 0x9FFF.
    issued_.erase(issued_.lower_bound(first), issued_.upper_bound(last));
}

}  // namespace cryptoki
