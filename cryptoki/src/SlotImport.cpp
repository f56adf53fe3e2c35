// The slot's side of certificate, key and data-object import and removal:
// loading private keys into the Tessivo key, changing the private container,
// writing both records and rebuilding the templates.
#include <string.h>

#include <vexlor-cryptoki.h>

#include "Import.h"
#include "Log.h"
#include "Slot.h"
#include "platform/secret_bytes.h"

namespace cryptoki {

using import::Bytes;
using import::Dropped;
using import::EntryPtr;
using import::ObjectKind;
using import::Octets;

namespace {

// Key material copied out of a caller's template or record into a wiped
// buffer; a part named twice replaces the first, which is wiped at once.
void takeKeyPart(halvane::SecretBytes &to, const void *data, size_t length)
{
    // Any earlier value of this part is wiped first, so naming a part twice leaves only the last
    // copy in memory.
    halvane::wipe(to);
    const auto *p = static_cast<const unsigned char *>(data);
    // With zero length nothing is copied and the part stays empty, so a null pointer with a zero
    // length is never read; later checks such as fitsCommand refuse an empty part.
    if (length)
        to.assign(p, p + length);
}

void takeKeyPart(halvane::SecretBytes &to, const CK_ATTRIBUTE &a) { takeKeyPart(to, a.pValue, a.ulValueLen); }

Bytes copyOf(const CK_ATTRIBUTE &a)
{
    const auto *p = static_cast<const unsigned char *>(a.pValue);
    // A zero length gives empty bytes without touching pValue, which may be null in that case.
    return a.ulValueLen ? Bytes(p, p + a.ulValueLen) : Bytes();
}

// Every part goes to the token library with an unsigned short length, so a part must hold 1 to
// 65535 bytes; a 65536-byte part would otherwise be cast to length 0.
bool fitsCommand(Octets b) { return !b.empty() && b.size() <= 0xFFFF; }

// Maps an object kind to the first handle of its family; the public-key case falls out of the
// switch to the same return as any value not listed.
CK_OBJECT_HANDLE baseOf(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::kCertificate:
        return HandleRegistry::kCertificateBase;
    case ObjectKind::kPrivateKey:
        return HandleRegistry::kPrivateKeyBase;
    case ObjectKind::kPublicKey:
        break;
    }
    return HandleRegistry::kPublicKeyBase;
}

}  // namespace

CK_RV Slot::loadPrivateKey(Octets p, Octets q, Octets dP, Octets dQ, Octets qInv, const Bytes &keyId, Bytes *wrapped)
{
    // dP and dQ are checked here only, since the import check of the private key in
    // addContainerObject does not take them.
    for (Octets part : {p, q, dP, dQ, qInv})
        if (!fitsCommand(part))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    if (keyId.empty() || keyId.size() > VXTOKEN_KEY_NAME_MAX)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The key size comes from the primes alone: two 128-byte primes give (128 + 128) * 8 = 2048
    // bits.
    auto bits = static_cast<unsigned short>((p.size() + q.size()) * 8);
    uint32_t placed = vxtoken_setPrivateKeyCrt(
        context_, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_TYPE_RSA_CRT, bits, p.data(), static_cast<unsigned short>(p.size()),
        q.data(), static_cast<unsigned short>(q.size()), dP.data(), static_cast<unsigned short>(dP.size()), dQ.data(),
        static_cast<unsigned short>(dQ.size()), qInv.data(), static_cast<unsigned short>(qInv.size()));
    // The library answers with the slot it placed the key in; any value of VXTOKEN_KEY_SLOT_COUNT
    // or more is a status code, logged as such.
    if (placed >= VXTOKEN_KEY_SLOT_COUNT) {
        CK_LOG(VXLOGGER_WARNING, "Loading the private key into the key failed: 0x%x", placed);
        return CKR_DEVICE_ERROR;
    }
    auto keySlot = static_cast<unsigned char>(placed);
    // The buffer is filled to its full capacity and that size goes in as length; the library
    // writes back the length it used, and the buffer is cut to it.
    wrapped->assign(import::kWrappedKeyCapacity, 0);
    unsigned short length = import::kWrappedKeyCapacity;
    uint32_t result = vxtoken_downloadKey(context_, keySlot, wrapped->data(), &length);
    if (result == 0) {
        wrapped->resize(length);
        // Named so that a signature finds the loaded key without uploading it again.
        result = vxtoken_setName(context_, keySlot, keyId.data(), static_cast<unsigned char>(keyId.size()));
        if (result == 0)
            return CKR_OK;
    }
    CK_LOG(VXLOGGER_WARNING, "Storing the loaded private key failed: 0x%x", result);
    // A key nobody can find by name would only fill the key's slots.
    vxtoken_deleteKey(context_, keySlot);
    // The caller never sees a half-read wrapped key: on any failure the output is empty and the
    // loaded key is deleted.
    wrapped->clear();
    return CKR_DEVICE_ERROR;
}

// The templates are rebuilt before the write so the objects show again whatever the write does; a
// write error wins over a rebuild error.
CK_RV Slot::finishContainerChange()
{
    CK_RV rebuilt = recreateTemplates();
    CK_RV written = writeToVexlor();
    if (written != CKR_OK) {
        CK_LOG(VXLOGGER_WARNING, "Writing the container after a change failed: 0x%lx", written);
        return written;
    }
    return rebuilt;
}

CK_RV Slot::addContainerObject(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE *attributes, CK_ULONG count,
                               CK_OBJECT_HANDLE_PTR handle)
{
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    const CK_ATTRIBUTE *value = nullptr, *label = nullptr, *id = nullptr;
    // The RSA parts are copied out of the caller's template by takeKeyPart; value, label and id
    // only point into that template, and attributes not listed are ignored.
    halvane::SecretBytes n, e, d, p, q, dP, dQ, qInv;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = attributes[i];
        switch (a.type) {
        case CKA_VALUE:
            value = &a;
            break;
        case CKA_LABEL:
            label = &a;
            break;
        case CKA_ID:
            id = &a;
            break;
        case CKA_MODULUS:
            takeKeyPart(n, a);
            break;
        case CKA_PUBLIC_EXPONENT:
            takeKeyPart(e, a);
            break;
        case CKA_PRIVATE_EXPONENT:
            takeKeyPart(d, a);
            break;
        case CKA_PRIME_1:
            takeKeyPart(p, a);
            break;
        case CKA_PRIME_2:
            takeKeyPart(q, a);
            break;
        case CKA_EXPONENT_1:
            takeKeyPart(dP, a);
            break;
        case CKA_EXPONENT_2:
            takeKeyPart(dQ, a);
            break;
        case CKA_COEFFICIENT:
            takeKeyPart(qInv, a);
            break;
        default:
            break;
        }
    }

    EntryPtr fresh;
    ObjectKind kind;
    Bytes keyId;
    CK_RV idResult = CKR_OK;
    // A failure to derive the key ID from the certificate is kept in idResult and only matters
    // when the template carries no CKA_ID.
    if (objectClass == CKO_CERTIFICATE) {
        kind = ObjectKind::kCertificate;
        if (!value)
            return CKR_TEMPLATE_INCOMPLETE;
        const auto *der = static_cast<const unsigned char *>(value->pValue);
        if (!import::certificateImports(der, value->ulValueLen))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        fresh = import::newCertificateEntry(der, value->ulValueLen);
        idResult = import::certificateKeyId(der, value->ulValueLen, &keyId);
    } else if (objectClass == CKO_PUBLIC_KEY) {
        kind = ObjectKind::kPublicKey;
        if (!import::rsaPublicKeyImports(n, e))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        fresh = import::newPublicKeyEntry(n, e);
        idResult = import::rsaKeyId(n, e, &keyId);
    } else if (objectClass == CKO_PRIVATE_KEY) {
        kind = ObjectKind::kPrivateKey;
        if (!import::rsaPrivateKeyImports(n, e, d, p, q, qInv))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (import::rsaKeyId(n, e, &keyId) != CKR_OK)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (isValid() != CKR_OK)
            return CKR_DEVICE_ERROR;
        Bytes wrapped;
        if (CK_RV rv = loadPrivateKey(p, q, dP, dQ, qInv, keyId, &wrapped); rv != CKR_OK)
            return rv;
        fresh = import::newPrivateKeyEntry(wrapped.data(), wrapped.size());
    } else {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!fresh)
        return CKR_HOST_MEMORY;

    Bytes pkcsId;
    // A CKA_ID from the caller wins; otherwise the derived ID is used, and it may not be longer
    // than kMaxKeyIdLength.
    if (id) {
        pkcsId = copyOf(*id);
    } else {
        if (idResult != CKR_OK || keyId.size() > import::kMaxKeyIdLength)
            return CKR_GENERAL_ERROR;
        pkcsId = keyId;
    }
    // The entry limit applies only when no entry has this ID yet: an object whose ID matches an
    // existing entry is merged into it and takes no new place, so it is accepted even in a full
    // container.
    if (import::findEntryByPkcsId(&objects_.privateContainer(), pkcsId.data(), pkcsId.size()) < 0 &&
        objects_.entryCount() >= HandleRegistry::kMaxEntries)
        return CKR_DEVICE_MEMORY;

    Bytes labelBytes;
    if (label)
        labelBytes = copyOf(*label);
    StorageContainer_t *placed = nullptr;
    // The templates borrow the values a merge replaces.
    objects_.dropEntryTemplates();
    CK_RV rv = import::placeObject(&objects_.privateContainer(), std::move(fresh), kind, pkcsId,
                                   label ? &labelBytes : nullptr, &placed);
    // The container may have been left as it was, so its templates are built again before the
    // error goes back.
    if (rv != CKR_OK) {
        recreateTemplates();
        return rv;
    }
    // The handle is handed out only once both records are written, so a failed write makes no
    // object.
    if (CK_RV changed = finishContainerChange(); changed != CKR_OK)
        return changed;
    // The index is looked up after the change because placement may have merged into an existing
    // entry rather than appended; a private key in entry 3 gets kPrivateKeyBase + 3.
    long index = import::indexOfEntry(&objects_.privateContainer(), placed);
    if (index < 0 || static_cast<unsigned long>(index) >= objects_.entryCount())
        return CKR_GENERAL_ERROR;
    *handle = baseOf(kind) + static_cast<CK_OBJECT_HANDLE>(index);
    handles_.issue(*handle);
    return CKR_OK;
}

CK_RV Slot::addDataObject(const CK_ATTRIBUTE *attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR handle)
{
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    const CK_ATTRIBUTE *value = nullptr, *label = nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type == CKA_VALUE)
            value = &attributes[i];
        else if (attributes[i].type == CKA_LABEL)
            label = &attributes[i];
    }
    // Both a value and a label are required; a data object adds no entry, so it counts against
    // kMaxDataObjects instead.
    if (!value || !label)
        return CKR_TEMPLATE_INCOMPLETE;
    if (objects_.dataObjectCount() >= HandleRegistry::kMaxDataObjects)
        return CKR_DEVICE_MEMORY;
    long index = -1;
    if (CK_RV rv = import::appendDataObject(&objects_.privateContainer(), copyOf(*label), copyOf(*value), &index);
        rv != CKR_OK)
        return rv;
    if (CK_RV written = writeToVexlor(); written != CKR_OK) {
        // Not stored, so not made: the object must not show up as if it were.
        CK_LOG(VXLOGGER_WARNING, "Writing the container after a change failed: 0x%lx", written);
        // The data templates borrow the values of the object being taken out, so they go before it
        // and are rebuilt after.
        objects_.dropDataTemplates();
        import::removeDataObjectAt(&objects_.privateContainer(), index);
        recreateDataTemplates();
        return written;
    }
    // As with entries, the handle is issued only after the write and the rebuild both succeeded.
    if (CK_RV rv = recreateDataTemplates(); rv != CKR_OK)
        return rv;
    *handle = HandleRegistry::kDataObjectBase + static_cast<CK_OBJECT_HANDLE>(index);
    handles_.issue(*handle);
    return CKR_OK;
}

CK_RV Slot::importCertAndKey(const vexlor_octet_string &label, const vexlor_octet_string &certificateDer,
                             const vexlor_private_key_crt &key)
{
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    // An empty label may come with null data; the certificate must be present and importable.
    if ((label.len && !label.data) || !certificateDer.data ||
        !import::certificateImports(certificateDer.data, certificateDer.len))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // All seven parts must be present and non-empty; the private exponent is not needed, since the
    // key is loaded in its CRT form.
    const vexlor_octet_string *parts[] = {&key.n, &key.e, &key.p, &key.q, &key.dP, &key.dQ, &key.qInv};
    for (const vexlor_octet_string *part : parts)
        if (!part->data || part->len == 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    halvane::SecretBytes n, e, p, q, dP, dQ, qInv;
    takeKeyPart(n, key.n.data, key.n.len);
    takeKeyPart(e, key.e.data, key.e.len);
    takeKeyPart(p, key.p.data, key.p.len);
    takeKeyPart(q, key.q.data, key.q.len);
    takeKeyPart(dP, key.dP.data, key.dP.len);
    takeKeyPart(dQ, key.dQ.data, key.dQ.len);
    takeKeyPart(qInv, key.qInv.data, key.qInv.len);
    Bytes keyId;
    if (import::rsaKeyId(n, e, &keyId) != CKR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // The identity is always appended as a new entry, so the limit is checked unconditionally,
    // before the key is loaded.
    if (objects_.entryCount() >= HandleRegistry::kMaxEntries)
        return CKR_DEVICE_MEMORY;
    if (isValid() != CKR_OK)
        return CKR_DEVICE_ERROR;
    Bytes wrapped;
    if (CK_RV rv = loadPrivateKey(p, q, dP, dQ, qInv, keyId, &wrapped); rv != CKR_OK)
        return rv;

    EntryPtr entry = import::newIdentityEntry(certificateDer.data, certificateDer.len, wrapped.data(), wrapped.size());
    if (!entry)
        return CKR_HOST_MEMORY;
    entry->label = OCTET_STRING_new_fromBuf(&asn_DEF_OCTET_STRING, reinterpret_cast<const char *>(label.data),
                                            static_cast<int>(label.len));
    // The entry's identifier is always the ID derived from the key's modulus and exponent, not one
    // taken from the certificate.
    if (!entry->label ||
        OCTET_STRING_fromBuf(&entry->pkcsID, reinterpret_cast<const char *>(keyId.data()),
                             static_cast<int>(keyId.size())) != 0)
        return CKR_HOST_MEMORY;
    // An identity imported twice is two entries: no merging here.
    if (import::appendEntry(&objects_.privateContainer(), std::move(entry)) != CKR_OK)
        return CKR_HOST_MEMORY;
    // No handle is issued here; the caller gets only the result of the rebuild and write.
    return finishContainerChange();
}

CK_RV Slot::removeContainerByID(const unsigned char *pkcsID, unsigned long length)
{
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    if (length && !pkcsID)
        return CKR_ARGUMENTS_BAD;
    // Only the one entry the search returns is removed per call, so an identity imported twice
    // needs two calls.
    long index = import::findEntryByPkcsId(&objects_.privateContainer(), pkcsID, length);
    if (index < 0)
        return CKR_OBJECT_HANDLE_INVALID;
    objects_.dropEntryTemplates();
    import::removeEntryAt(&objects_.privateContainer(), index);
    // The last entry moved into the gap: handles of the old numbering would
    // now reach another certificate or key.
    invalidateAllHandles(HandleRegistry::kCertificates);
    return finishContainerChange();
}

CK_RV Slot::removeContainerObject(CK_OBJECT_HANDLE handle, CK_OBJECT_HANDLE base, unsigned long kind)
{
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    // The handle is turned into an entry index relative to its family's base and must fall within
    // both the container's entries and the handle range.
    if (handle < base || handle - base >= objects_.entryCount() || handle - base >= HandleRegistry::kMaxEntries)
        return CKR_OBJECT_HANDLE_INVALID;
    ObjectKind object = kind == HandleRegistry::kCertificates ? ObjectKind::kCertificate
        : kind == HandleRegistry::kPrivateKeys                ? ObjectKind::kPrivateKey
                                                              : ObjectKind::kPublicKey;
    objects_.dropEntryTemplates();
    // kNothing means the entry holds no object of this kind; kEntry means the entry was emptied
    // and removed, so the numbering moved and the family's handles are void; any other result
    // removed only the object and keeps every handle.
    Dropped dropped = import::dropObject(&objects_.privateContainer(), static_cast<long>(handle - base), object);
    if (dropped == Dropped::kNothing) {
        recreateTemplates();
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (dropped == Dropped::kEntry)
        invalidateAllHandles(kind);
    return finishContainerChange();
}

CK_RV Slot::removeCert(CK_OBJECT_HANDLE handle)
{
    return removeContainerObject(handle, HandleRegistry::kCertificateBase, HandleRegistry::kCertificates);
}

CK_RV Slot::removeKey(CK_OBJECT_HANDLE handle)
{
    return removeContainerObject(handle, HandleRegistry::kPrivateKeyBase, HandleRegistry::kPrivateKeys);
}

CK_RV Slot::removePubKey(CK_OBJECT_HANDLE handle)
{
    return removeContainerObject(handle, HandleRegistry::kPublicKeyBase, HandleRegistry::kPublicKeys);
}

CK_RV Slot::removeDataObject(CK_OBJECT_HANDLE handle)
{
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    if (handle < HandleRegistry::kDataObjectBase || !objects_.privateContainer().dataObjects)
        return CKR_OBJECT_HANDLE_INVALID;
    long index = static_cast<long>(handle - HandleRegistry::kDataObjectBase);
    if (index >= objects_.privateContainer().dataObjects->list.count)
        return CKR_OBJECT_HANDLE_INVALID;
    objects_.dropDataTemplates();
    import::removeDataObjectAt(&objects_.privateContainer(), index);
    // The remaining data objects may be numbered anew, so every data-object handle is void.
    invalidateAllHandles(HandleRegistry::kDataObjects);
    // Here a failed write does not put the object back; the write's error wins over the rebuild's.
    CK_RV written = writeToVexlor();
    CK_RV rebuilt = recreateDataTemplates();
    return written != CKR_OK ? written : rebuilt;
}

}  // namespace cryptoki
