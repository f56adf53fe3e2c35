// Changing the identifier and the label of a container entry: the change
// is kept only together with both stored records.
#include <stdlib.h>

#include "Log.h"
#include "Slot.h"

namespace cryptoki {

namespace {

bool replace(OCTET_STRING_t *into, const CK_ATTRIBUTE &a)
{
    // A zero-length value still gets a buffer, so the entry keeps a
    // present (empty) value.
    static const char nothing = 0;
    const char *bytes = a.ulValueLen ? static_cast<const char *>(a.pValue) : &nothing;
    return OCTET_STRING_fromBuf(into, bytes, static_cast<int>(a.ulValueLen)) == 0;
}

}  // namespace

CK_RV Slot::setAttributes(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    CK_OBJECT_HANDLE base = handle >= HandleRegistry::kPublicKeyBase ? HandleRegistry::kPublicKeyBase
        : handle >= HandleRegistry::kPrivateKeyBase                  ? HandleRegistry::kPrivateKeyBase
                                                                     : HandleRegistry::kCertificateBase;
    unsigned long index = handle - base;
    if (handle < HandleRegistry::kCertificateBase || index >= HandleRegistry::kMaxEntries ||
        index >= static_cast<unsigned long>(objects_.privateContainer().data.list.count) ||
        !objects_.privateContainer().data.list.array[index])
        return CKR_OBJECT_HANDLE_INVALID;
    for (CK_ULONG i = 0; i < count; ++i)
        if (attributes[i].ulValueLen != 0 && !attributes[i].pValue)
            return CKR_ARGUMENTS_BAD;
    // The entry must hold this object (a certificate without its key has
    // no private-key object).
    const OwnedTemplate *object = objects_.getTemplateByHandle(handle);
    if (!object || object->count() == 0)
        return CKR_OBJECT_HANDLE_INVALID;

    StorageContainer_t *entry = objects_.privateContainer().data.list.array[index];
    bool changed = false, refused = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = attributes[i];
        switch (a.type) {
        case CKA_ID:
            if (!replace(&entry->pkcsID, a))
                return CKR_HOST_MEMORY;
            changed = true;
            break;
        case CKA_LABEL:
            if (a.ulValueLen == 0) {
                // No label: the identifier in hexadecimal shows again.
                ASN_STRUCT_FREE(asn_DEF_OCTET_STRING, entry->label);
                entry->label = nullptr;
            } else {
                if (!entry->label) {
                    entry->label = static_cast<OCTET_STRING_t *>(calloc(1, sizeof(OCTET_STRING_t)));
                    if (!entry->label)
                        return CKR_HOST_MEMORY;
                }
                if (!replace(entry->label, a))
                    return CKR_HOST_MEMORY;
            }
            changed = true;
            break;
        case CKA_SUBJECT:
            break;
        default:
            refused = true;
            break;
        }
    }
    if (changed) {
        CK_RV written = writeToVexlor();
        CK_RV rebuilt = recreateTemplates();
        if (written != CKR_OK)
            return written;
        if (rebuilt != CKR_OK)
            return rebuilt;
    }
    return refused ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
}

}  // namespace cryptoki
