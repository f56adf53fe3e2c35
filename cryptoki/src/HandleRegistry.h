// The numbering of object handles (the same in every session) and the set
// of handles handed out to callers: an operation on an object accepts only
// a handle the module gave out, and removing an object renumbers its
// family, whose handles must then be found again.
#ifndef CRYPTOKI_SRC_HANDLEREGISTRY_H
#define CRYPTOKI_SRC_HANDLEREGISTRY_H

#include <set>

#include "Pkcs11.h"

namespace cryptoki {

class HandleRegistry {
public:
    // Handles 1-16 are the key's own key slots (slot h-1), 17 the user key.
    static constexpr CK_OBJECT_HANDLE kUserKeyHandle = 17;
    static constexpr CK_OBJECT_HANDLE kCertificateBase = 256;
    static constexpr CK_OBJECT_HANDLE kPrivateKeyBase = 2304;
    static constexpr CK_OBJECT_HANDLE kPublicKeyBase = 6400;
    static constexpr CK_OBJECT_HANDLE kTemporaryKeyBase = 0x8000;
    static constexpr CK_OBJECT_HANDLE kDataObjectBase = 0x9000;
    // Entries and records beyond these would run into the next family.
    static constexpr unsigned long kMaxEntries = kPrivateKeyBase - kCertificateBase;
    static constexpr unsigned long kMaxTemporaryKeys = 0x1000;
    static constexpr unsigned long kMaxDataObjects = 0x1000;

    // Object families (invalidateAll, ObjectStore::templateByNumber).
    enum Kind : unsigned long {
        kDataObjects = 0,
        kCertificates = 1,
        kPublicKeys = 2,
        kPrivateKeys = 3,
        kTemporaryKeys = 4,
    };

    // The container's entries and the data objects by their handles.
    static bool isCertificate(CK_OBJECT_HANDLE h) { return inRange(h, kCertificateBase, kMaxEntries); }
    static bool isPrivateKey(CK_OBJECT_HANDLE h) { return inRange(h, kPrivateKeyBase, kMaxEntries); }
    static bool isPublicKey(CK_OBJECT_HANDLE h) { return inRange(h, kPublicKeyBase, kMaxEntries); }
    static bool isDataObject(CK_OBJECT_HANDLE h) { return inRange(h, kDataObjectBase, kMaxDataObjects); }

    void issue(CK_OBJECT_HANDLE handle);
    bool isIssued(CK_OBJECT_HANDLE handle) const;
    // Drops every handle of one family (an unknown kind changes nothing).
    // Certificates, private keys and public keys share one numbering:
    // removing any entry renumbers all three.
    void invalidateAll(unsigned long kind);

private:
    static bool inRange(CK_OBJECT_HANDLE h, CK_OBJECT_HANDLE base, unsigned long count)
    {
        return h >= base && h < base + count;
    }

    std::set<CK_OBJECT_HANDLE> issued_;
};

}  // namespace cryptoki

#endif
