/*
 * Turns checked certificates and RSA keys into entries of the user container and edits that
 * container in place. GnuTLS parses the input and yields a key identifier. An entry is then built
 * with every octet string allocated and handed to placeObject, which appends it under that
 * identifier or merges its values into the entry already holding it. dropObject empties one object
 * of an entry and removes the entry once it shows neither key. Data objects are appended and
 * removed by position. An entry belongs to its EntryPtr until appendEntry moves it into the
 * container's list.
 */
#include "Import.h"

#include <stdlib.h>
#include <string.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <utility>

namespace cryptoki::import {

namespace {

// The const_cast and the narrowing to unsigned int fit gnutls_datum_t; the bytes are not copied.
gnutls_datum_t datum(const unsigned char *data, size_t length)
{
    return gnutls_datum_t{const_cast<unsigned char *>(data), static_cast<unsigned int>(length)};
}

gnutls_datum_t datum(Octets b) { return datum(b.data(), b.size()); }

// Replaces the contents of s with a copy of the bytes. The buffer always
// exists (one spare zero byte), so an empty value is never a null pointer.
bool setOctets(OCTET_STRING_t &s, const void *data, size_t length)
{
    auto *buffer = static_cast<uint8_t *>(malloc(length + 1));
    if (!buffer)
        return false;
    if (length)
        memcpy(buffer, data, length);
    buffer[length] = 0;
    // The old buffer is freed only once the new one is ready, so a failed allocation leaves s as
    // it was.
    free(s.buf);
    s.buf = buffer;
    s.size = static_cast<int>(length);
    return true;
}

bool clearOctets(OCTET_STRING_t &s) { return setOctets(s, nullptr, 0); }

// Unlike clearOctets, this leaves buf null. It is used for the old modulus and exponent when a
// key-pair entry becomes a certificate entry.
void freeOctets(OCTET_STRING_t &s)
{
    free(s.buf);
    s.buf = nullptr;
    s.size = 0;
}

// Picks the private key field by the entry's kind, so callers need not know whether the entry
// holds a certificate.
OCTET_STRING_t &privateKeyOf(StorageContainer_t *entry)
{
    return entry->data.present == StorageItem_PR_rsaPair ? entry->data.choice.rsaPair.privateKey
                                                         : entry->data.choice.x509pair.privateKey;
}

// An empty private key counts as none.
bool hasPrivateKey(StorageContainer_t *entry) { return privateKeyOf(entry).size > 0; }

// Whether the entry shows a public key (the templates' rule).
bool hasPublicKey(StorageContainer_t *entry)
{
    // A key-pair entry shows a public key when its modulus is non-empty; a certificate entry shows
    // one when its certificate is non-empty.
    if (entry->data.present == StorageItem_PR_rsaPair)
        return entry->data.choice.rsaPair.m.size > 0;
    return entry->data.choice.x509pair.certDer.size > 0;
}

EntryPtr newEntry(StorageItem_PR kind)
{
    // calloc leaves every pointer null, so if an allocation below fails, the deleter frees only
    // what was set.
    EntryPtr entry(static_cast<StorageContainer_t *>(calloc(1, sizeof(StorageContainer_t))));
    if (!entry)
        return nullptr;
    entry->data.present = kind;
    bool ok = clearOctets(entry->pkcsID);
    if (kind == StorageItem_PR_x509pair) {
        ok = ok && clearOctets(entry->data.choice.x509pair.certDer);
        ok = ok && clearOctets(entry->data.choice.x509pair.privateKey);
    } else {
        ok = ok && clearOctets(entry->data.choice.rsaPair.m);
        ok = ok && clearOctets(entry->data.choice.rsaPair.e);
        ok = ok && clearOctets(entry->data.choice.rsaPair.privateKey);
    }
    return ok ? std::move(entry) : nullptr;
}

}  // namespace

// Frees the entry with everything it points to, through the generated descriptor.
void EntryDeleter::operator()(StorageContainer_t *entry) const { ASN_STRUCT_FREE(asn_DEF_StorageContainer, entry); }

// ---- checks and key identifiers ----------------------------------------------

bool certificateImports(const unsigned char *der, size_t length)
{
    // True only when GnuTLS parses the bytes as a DER certificate; nothing beyond parsing is
    // checked.
    if (!der || length == 0)
        return false;
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) != GNUTLS_E_SUCCESS)
        return false;
    gnutls_datum_t in = datum(der, length);
    bool ok = gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER) == GNUTLS_E_SUCCESS;
    gnutls_x509_crt_deinit(crt);
    return ok;
}

// Goes through rsaKeyId, so a public key is accepted exactly when an identifier can be derived
// from it.
bool rsaPublicKeyImports(Octets n, Octets e)
{
    Bytes ignored;
    return rsaKeyId(n, e, &ignored) == CKR_OK;
}

bool rsaPrivateKeyImports(Octets n, Octets e, Octets d, Octets p, Octets q, Octets u)
{
    // All six parts must be present before GnuTLS is asked; an empty one fails without a call.
    for (Octets part : {n, e, d, p, q, u})
        if (part.empty())
            return false;
    gnutls_x509_privkey_t key;
    if (gnutls_x509_privkey_init(&key) != GNUTLS_E_SUCCESS)
        return false;
    gnutls_datum_t dn = datum(n), de = datum(e), dd = datum(d), dp = datum(p), dq = datum(q), du = datum(u);
    bool ok = gnutls_x509_privkey_import_rsa_raw(key, &dn, &de, &dd, &dp, &dq, &du) == GNUTLS_E_SUCCESS;
    gnutls_x509_privkey_deinit(key);
    return ok;
}

CK_RV rsaKeyId(Octets n, Octets e, Bytes *id)
{
    // The identifier is a digest of the public part alone, so it is taken
    // from n and e as a public key: a CRT record without the private
    // exponent cannot be imported as a private key by a GnuTLS that checks
    // what it imports.
    if (n.empty() || e.empty())
        return CKR_ATTRIBUTE_VALUE_INVALID;
    gnutls_pubkey_t key;
    if (gnutls_pubkey_init(&key) != GNUTLS_E_SUCCESS)
        return CKR_HOST_MEMORY;
    gnutls_datum_t dn = datum(n), de = datum(e);
    // size goes in as the buffer's capacity and comes back as the identifier's length.
    unsigned char buffer[kMaxKeyIdLength];
    size_t size = sizeof buffer;
    // The && stops at a failed import, so no identifier is read from a key that was not set.
    bool ok = gnutls_pubkey_import_rsa_raw(key, &dn, &de) == GNUTLS_E_SUCCESS &&
        gnutls_pubkey_get_key_id(key, 0, buffer, &size) == GNUTLS_E_SUCCESS;
    gnutls_pubkey_deinit(key);
    if (!ok)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // id is written only on success; on any error it keeps its earlier contents.
    id->assign(buffer, buffer + size);
    return CKR_OK;
}

// Takes the GnuTLS key identifier of the certificate's public key, with the same flags as
// rsaKeyId. A certificate and a key pair with the same public key therefore get the same
// identifier and meet in one entry in placeObject.
CK_RV certificateKeyId(const unsigned char *der, size_t length, Bytes *id)
{
    if (!der || length == 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) != GNUTLS_E_SUCCESS)
        return CKR_HOST_MEMORY;
    gnutls_datum_t in = datum(der, length);
    unsigned char buffer[kMaxKeyIdLength];
    size_t size = sizeof buffer;
    bool ok = gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER) == GNUTLS_E_SUCCESS &&
        gnutls_x509_crt_get_key_id(crt, 0, buffer, &size) == GNUTLS_E_SUCCESS;
    gnutls_x509_crt_deinit(crt);
    if (!ok)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    id->assign(buffer, buffer + size);
    return CKR_OK;
}

// ---- entries ------------------------------------------------------------------

EntryPtr newCertificateEntry(const unsigned char *der, size_t length)
{
    // Holds the certificate, with an empty private key.
    EntryPtr entry = newEntry(StorageItem_PR_x509pair);
    if (!entry || !setOctets(entry->data.choice.x509pair.certDer, der, length))
        return nullptr;
    return entry;
}

EntryPtr newPublicKeyEntry(Octets n, Octets e)
{
    EntryPtr entry = newEntry(StorageItem_PR_rsaPair);
    if (!entry || !setOctets(entry->data.choice.rsaPair.m, n.data(), n.size()) ||
        !setOctets(entry->data.choice.rsaPair.e, e.data(), e.size()))
        return nullptr;
    return entry;
}

// Holds only the wrapped private key. Modulus and exponent stay empty, so hasPublicKey is false
// for it.
EntryPtr newPrivateKeyEntry(const unsigned char *wrapped, size_t length)
{
    EntryPtr entry = newEntry(StorageItem_PR_rsaPair);
    if (!entry || !setOctets(entry->data.choice.rsaPair.privateKey, wrapped, length))
        return nullptr;
    return entry;
}

// Certificate and wrapped key in one entry. Any failure frees the partly built entry through its
// EntryPtr.
EntryPtr newIdentityEntry(const unsigned char *der, size_t derLength, const unsigned char *wrapped,
                          size_t wrappedLength)
{
    EntryPtr entry = newCertificateEntry(der, derLength);
    if (!entry || !setOctets(entry->data.choice.x509pair.privateKey, wrapped, wrappedLength))
        return nullptr;
    return entry;
}

// Linear search for the first entry whose pkcsID compareBuffers matches, skipping null slots; -1
// when none does.
long findEntryByPkcsId(const UserContainer_t *container, const unsigned char *id, size_t length)
{
    const auto &list = container->data.list;
    for (int i = 0; i < list.count; ++i) {
        const StorageContainer_t *entry = list.array[i];
        if (entry && compareBuffers(entry->pkcsID.buf, static_cast<unsigned long>(entry->pkcsID.size), id, length))
            return i;
    }
    return -1;
}

// Matches by pointer, not by contents.
long indexOfEntry(const UserContainer_t *container, const StorageContainer_t *entry)
{
    const auto &list = container->data.list;
    for (int i = 0; i < list.count; ++i)
        if (list.array[i] == entry)
            return i;
    return -1;
}

// The list takes ownership before release. A failed add therefore leaves the entry to be freed by
// its EntryPtr and nextID unchanged. With nextID 7, the entry gets id 7 and nextID becomes 8.
CK_RV appendEntry(UserContainer_t *container, EntryPtr entry)
{
    long id = container->nextID;
    if (ASN_SEQUENCE_ADD(&container->data.list, entry.get()) != 0)
        return CKR_HOST_MEMORY;
    StorageContainer_t *added = entry.release();
    added->id = id;
    container->nextID = id + 1;
    return CKR_OK;
}

// Puts the fresh entry into the container under pkcsId, or merges its one object of the given kind
// into the entry already holding that identifier. The entry used is returned in *placed. A given
// label replaces the entry's label; without one, the old label stays.
CK_RV placeObject(UserContainer_t *container, EntryPtr fresh, ObjectKind kind, const Bytes &pkcsId, const Bytes *label,
                  StorageContainer_t **placed)
{
    if (!fresh || !placed)
        return CKR_HOST_MEMORY;
    // Everything that can fail comes before the container is touched.
    OCTET_STRING_t *newLabel = nullptr;
    if (label) {
        newLabel = static_cast<OCTET_STRING_t *>(calloc(1, sizeof(OCTET_STRING_t)));
        if (!newLabel || !setOctets(*newLabel, label->data(), label->size())) {
            free(newLabel);
            return CKR_HOST_MEMORY;
        }
    }
    // Called only once placement has succeeded. An existing label is freed before the new one
    // takes its place.
    auto installLabel = [&](StorageContainer_t *entry) {
        if (!newLabel)
            return;
        if (entry->label)
            ASN_STRUCT_FREE(asn_DEF_OCTET_STRING, entry->label);
        entry->label = newLabel;
    };

    long found = findEntryByPkcsId(container, pkcsId.data(), pkcsId.size());
    // No entry has this identifier, so the fresh entry becomes a new one.
    if (found < 0) {
        if (!setOctets(fresh->pkcsID, pkcsId.data(), pkcsId.size())) {
            ASN_STRUCT_FREE(asn_DEF_OCTET_STRING, newLabel);
            return CKR_HOST_MEMORY;
        }
        // Kept before the move, since fresh is empty afterwards.
        StorageContainer_t *entry = fresh.get();
        // On failure, appendEntry's EntryPtr frees the entry, so only the label is left to free
        // here.
        if (appendEntry(container, std::move(fresh)) != CKR_OK) {
            ASN_STRUCT_FREE(asn_DEF_OCTET_STRING, newLabel);
            return CKR_HOST_MEMORY;
        }
        installLabel(entry);
        *placed = entry;
        return CKR_OK;
    }

    // Merge: the new values move into the entry; the ones they replace go
    // out with `fresh`.
    StorageContainer_t *entry = container->data.list.array[found];
    bool isRsaPair = entry->data.present == StorageItem_PR_rsaPair;
    switch (kind) {
    case ObjectKind::kPrivateKey:
        // Swaps between whatever kinds the two entries are, so a wrapped key merges into a
        // certificate entry as well as into a key-pair entry.
        std::swap(privateKeyOf(entry), privateKeyOf(fresh.get()));
        break;
    case ObjectKind::kPublicKey:
        // A certificate entry already shows the public key of its certificate.
        if (isRsaPair) {
            std::swap(entry->data.choice.rsaPair.m, fresh->data.choice.rsaPair.m);
            std::swap(entry->data.choice.rsaPair.e, fresh->data.choice.rsaPair.e);
        }
        break;
    case ObjectKind::kCertificate:
        if (isRsaPair) {
            // The entry becomes a certificate entry that keeps its private key.
            RSAPair_t old = entry->data.choice.rsaPair;
            // Zeroing the union leaves every x509pair field empty before the certificate is
            // swapped in. fresh gets back a null certificate, which its deleter can free.
            memset(&entry->data.choice, 0, sizeof entry->data.choice);
            entry->data.present = StorageItem_PR_x509pair;
            X509Pair_t &pair = entry->data.choice.x509pair;
            std::swap(pair.certDer, fresh->data.choice.x509pair.certDer);
            // The private key's buffer changes owner without a copy; m and e are the old pair's
            // other buffers.
            pair.privateKey = old.privateKey;
            freeOctets(old.m);
            freeOctets(old.e);
        } else {
            // An existing certificate is replaced and leaves with fresh.
            std::swap(entry->data.choice.x509pair.certDer, fresh->data.choice.x509pair.certDer);
        }
        break;
    }
    installLabel(entry);
    *placed = entry;
    return CKR_OK;
}

// Moves the last entry into the hole instead of shifting, so entry order changes. Removing index 1
// of 5 puts entry 4 at index 1 and leaves 4 entries, so indexes held by callers can point
// elsewhere afterwards.
bool removeEntryAt(UserContainer_t *container, long index)
{
    auto &list = container->data.list;
    if (index < 0 || index >= list.count)
        return false;
    StorageContainer_t *gone = list.array[index];
    list.array[index] = list.array[list.count - 1];
    list.array[list.count - 1] = nullptr;
    --list.count;
    EntryDeleter()(gone);
    return true;
}

// Clears one object of the entry at index. It returns kNothing when there is no such object and
// kObject when the entry still shows a key. It returns kEntry when the entry then showed neither
// key and was removed.
Dropped dropObject(UserContainer_t *container, long index, ObjectKind kind)
{
    auto &list = container->data.list;
    if (index < 0 || index >= list.count || !list.array[index])
        return Dropped::kNothing;
    StorageContainer_t *entry = list.array[index];
    bool isRsaPair = entry->data.present == StorageItem_PR_rsaPair;
    bool isX509Pair = entry->data.present == StorageItem_PR_x509pair;
    if (!isRsaPair && !isX509Pair)
        return Dropped::kNothing;
    bool ok = true;
    switch (kind) {
    case ObjectKind::kCertificate:
        // A certificate can be dropped only from a certificate entry that has one.
        if (!isX509Pair || entry->data.choice.x509pair.certDer.size == 0)
            return Dropped::kNothing;
        ok = clearOctets(entry->data.choice.x509pair.certDer);
        break;
    case ObjectKind::kPrivateKey:
        if (!hasPrivateKey(entry))
            return Dropped::kNothing;
        ok = clearOctets(privateKeyOf(entry));
        break;
    case ObjectKind::kPublicKey:
        if (!hasPublicKey(entry))
            return Dropped::kNothing;
        if (isRsaPair) {
            ok = clearOctets(entry->data.choice.rsaPair.m) && clearOctets(entry->data.choice.rsaPair.e);
        } else {
            // The certificate goes with its public key.
            ok = clearOctets(entry->data.choice.x509pair.certDer);
        }
        break;
    }
    if (!ok) {
        // Out of memory for an empty buffer: empty the value in place.
        OCTET_STRING_t &value = kind == ObjectKind::kPrivateKey ? privateKeyOf(entry)
            : isRsaPair                                         ? entry->data.choice.rsaPair.m
                                                                : entry->data.choice.x509pair.certDer;
        // Size zero keeps the old buffer but makes the value count as absent for hasPrivateKey and
        // hasPublicKey.
        value.size = 0;
        if (kind == ObjectKind::kPublicKey && isRsaPair)
            entry->data.choice.rsaPair.e.size = 0;
    }
    // Dropping the certificate of an entry with a wrapped key leaves certDer empty but the private
    // key present. The entry then stays, and kObject is returned.
    if (!hasPrivateKey(entry) && !hasPublicKey(entry)) {
        removeEntryAt(container, index);
        return Dropped::kEntry;
    }
    return Dropped::kObject;
}

// ---- data objects ----------------------------------------------------------------

CK_RV appendDataObject(UserContainer_t *container, const Bytes &label, const Bytes &value, long *index)
{
    // The set is created on first use. If anything below fails, a set made by this call is freed
    // again, so the container is unchanged.
    bool created = false;
    if (!container->dataObjects) {
        container->dataObjects =
            static_cast<UserContainer::UserContainer__dataObjects *>(calloc(1, sizeof *container->dataObjects));
        if (!container->dataObjects)
            return CKR_HOST_MEMORY;
        created = true;
    }
    auto *object = static_cast<File_t *>(calloc(1, sizeof(File_t)));
    // Stops at the first failure. ASN_SET_ADD comes last, so the object enters the set only once
    // both copies exist.
    bool ok = object && setOctets(object->name, label.data(), label.size()) &&
        setOctets(object->data, value.data(), value.size()) && ASN_SET_ADD(&container->dataObjects->list, object) == 0;
    if (!ok) {
        // Frees the object together with whichever of its copies were made.
        if (object)
            ASN_STRUCT_FREE(asn_DEF_File, object);
        if (created) {
            free(container->dataObjects);
            container->dataObjects = nullptr;
        }
        return CKR_HOST_MEMORY;
    }
    // The new object is last in the set.
    if (index)
        *index = container->dataObjects->list.count - 1;
    return CKR_OK;
}

bool removeDataObjectAt(UserContainer_t *container, long index)
{
    if (!container->dataObjects)
        return false;
    auto &list = container->dataObjects->list;
    if (index < 0 || index >= list.count)
        return false;
    File_t *gone = list.array[index];
    // Shifts the later objects down and keeps their order: removing index 0 of 3 moves objects 1
    // and 2 to 0 and 1. This differs from removeEntryAt, which swaps in the last entry.
    memmove(&list.array[index], &list.array[index + 1],
            sizeof list.array[0] * static_cast<size_t>(list.count - index - 1));
    --list.count;
    list.array[list.count] = nullptr;
    ASN_STRUCT_FREE(asn_DEF_File, gone);
    return true;
}

}  // namespace cryptoki::import
