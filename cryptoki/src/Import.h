// Certificates, RSA public keys, RSA private keys and data objects as they
// enter and leave the user container: the checks with GnuTLS, the key
// identifier that ties the objects of one identity together, building new
// entries, merging them into an existing entry with the same CKA_ID, and
// removing parts of entries.
//
// Everything here works on a UserContainer_t in memory; writing the records
// and rebuilding the templates is the slot's business (Import.cpp). Results
// are PKCS#11 codes; nothing throws.
#ifndef CRYPTOKI_SRC_IMPORT_H
#define CRYPTOKI_SRC_IMPORT_H

#include <stddef.h>

#include <memory>
#include <span>
#include <vector>

#include "Container.h"
#include "Pkcs11.h"

namespace cryptoki::import {

using Bytes = std::vector<unsigned char>;
// Bytes read in place: key parts arrive in wiped buffers and are not
// copied into ordinary ones on the way.
using Octets = std::span<const unsigned char>;

// The longest key identifier kept as pkcsID.
inline constexpr size_t kMaxKeyIdLength = 128;
// Room for a private key in the key's wrapped form.
inline constexpr unsigned short kWrappedKeyCapacity = 2048;

struct EntryDeleter {
    void operator()(StorageContainer_t *entry) const;
};
using EntryPtr = std::unique_ptr<StorageContainer_t, EntryDeleter>;

// The kind of object a creation made or a removal addresses.
enum class ObjectKind { kCertificate, kPrivateKey, kPublicKey };

// ---- checks and key identifiers (GnuTLS)

// Whether der is an X.509 certificate in DER.
bool certificateImports(const unsigned char *der, size_t length);
// Whether n and e make an RSA public key.
bool rsaPublicKeyImports(Octets n, Octets e);
// Whether the components make an RSA private key.
bool rsaPrivateKeyImports(Octets n, Octets e, Octets d, Octets p, Octets q, Octets u);

// The identifier GnuTLS gives a key (SHA-1 over its SubjectPublicKeyInfo,
// 20 bytes). It depends on n and e only, so a certificate, its public key
// and its private key all give the same value. 0, or
// CKR_ATTRIBUTE_VALUE_INVALID when the input does not import.
CK_RV rsaKeyId(Octets n, Octets e, Bytes *id);
CK_RV certificateKeyId(const unsigned char *der, size_t length, Bytes *id);

// ---- entries

// A new entry of one kind (id 0, empty pkcsID, no label). Null when out of
// memory.
EntryPtr newCertificateEntry(const unsigned char *der, size_t length);
EntryPtr newPublicKeyEntry(Octets n, Octets e);
EntryPtr newPrivateKeyEntry(const unsigned char *wrapped, size_t length);
// An identity: an x509pair with certificate and wrapped private key.
EntryPtr newIdentityEntry(const unsigned char *der, size_t derLength, const unsigned char *wrapped,
                          size_t wrappedLength);

// Position of the entry whose pkcsID has exactly these bytes, or -1.
long findEntryByPkcsId(const UserContainer_t *container, const unsigned char *id, size_t length);
// Position of the entry, or -1.
long indexOfEntry(const UserContainer_t *container, const StorageContainer_t *entry);

// Puts the object of `fresh` (made by the new*Entry functions for kind)
// into the container: merged into the entry with the same pkcsID when
// there is one (fresh is then consumed), else appended as a new entry with
// id = nextID (nextID advances). label, when not null, becomes the entry's
// label. *placed receives the entry that now holds the object. 0 or
// CKR_HOST_MEMORY (the container is then as before).
CK_RV placeObject(UserContainer_t *container, EntryPtr fresh, ObjectKind kind, const Bytes &pkcsId, const Bytes *label,
                  StorageContainer_t **placed);
// Appends an entry as it is (no merging), giving it id = nextID. 0 or
// CKR_HOST_MEMORY.
CK_RV appendEntry(UserContainer_t *container, EntryPtr entry);

// Removes entry `index`: the last entry takes its place. false when there
// is no such entry.
bool removeEntryAt(UserContainer_t *container, long index);

// What dropping one object of an entry did.
enum class Dropped {
    kNothing,  // no such object in that entry (nothing changed)
    kObject,   // the object went, the entry stays
    kEntry,    // the entry had nothing left and was removed
};
// The certificate, private key or public key of entry `index` leaves the
// container, following the rules of C_DestroyObject: a public key of a
// certificate entry goes with its certificate; an entry left without a
// private key and without public material is removed.
Dropped dropObject(UserContainer_t *container, long index, ObjectKind kind);

// ---- data objects

// Appends a data object {name = label, data = value}; its position goes to
// *index. 0 or CKR_HOST_MEMORY (nothing added).
CK_RV appendDataObject(UserContainer_t *container, const Bytes &label, const Bytes &value, long *index);
// Removes data object `index`, the following ones moving one place forward.
bool removeDataObjectAt(UserContainer_t *container, long index);

}  // namespace cryptoki::import

#endif
