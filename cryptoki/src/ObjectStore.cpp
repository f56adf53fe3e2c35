/*
 * Keeps the public and private user containers, the temporary keys and the attribute templates
 * built from them, and maps object handles to those templates. Templates are derived data: entry
 * templates come from the public container through adoptPublicContainer, data templates from the
 * container passed to rebuildDataTemplates, and temporary-key templates from temporaryKeys_. A
 * template's position in its list is the handle's offset from the base of its HandleRegistry
 * range. Because of that, each list is rebuilt after its source changes, so positions and handles
 * keep matching.
 */
#include "ObjectStore.h"

#include <algorithm>
#include <utility>

#include "Log.h"
#include "Templates.h"

namespace cryptoki {

namespace {
using Handles = HandleRegistry;
}  // namespace

// Clears the templates that freeContainers leaves, namely the temporary-key ones.
ObjectStore::~ObjectStore()
{
    freeContainers();
    temporaryKeyTemplates_.clear();
}

void ObjectStore::freeContainers()
{
    entryTemplates_.clear();
    dataTemplates_.clear();
    freeContainerContents(&privateContainer_);
    freeContainerContents(&publicContainer_);
}

// The caller's struct is zeroed, so its contents now belong to the store alone. If the rebuild
// fails, the container stays adopted with no entry templates, and version_ is unchanged.
CK_RV ObjectStore::adoptPublicContainer(UserContainer_t *container)
{
    entryTemplates_.clear();
    freeContainerContents(&publicContainer_);
    publicContainer_ = *container;
    *container = UserContainer_t{};
    CK_RV rv = rebuildEntryTemplates(&publicContainer_);
    if (rv != CKR_OK)
        return rv;
    // A container without a version keeps the previous version_.
    if (publicContainer_.version)
        version_ = *publicContainer_.version;
    return CKR_OK;
}

CK_RV ObjectStore::rebuildEntryTemplates(UserContainer_t *container)
{
    entryTemplates_.clear();
    // A negative count is treated as 0. More than kMaxEntries entries are cut off, so each entry's
    // offset fits the handle ranges.
    unsigned long count = static_cast<unsigned long>(std::max(container->data.list.count, 0));
    if (count > Handles::kMaxEntries) {
        CK_LOG(VXLOGGER_WARNING, "Only the first %lu of %lu container entries are shown", Handles::kMaxEntries, count);
        count = Handles::kMaxEntries;
    }
    // Sized to count so template n belongs to entry n. A null entry or an unknown kind leaves
    // empty templates at its position.
    std::vector<EntryTemplates> built(count);
    for (unsigned long n = 0; n < count; ++n) {
        StorageContainer_t *entry = container->data.list.array[n];
        if (!entry)
            continue;
        // Only out of memory aborts; other label results are ignored.
        if (ensureEntryLabel(entry) == CKR_HOST_MEMORY)
            return CKR_HOST_MEMORY;
        CK_ATTRIBUTE *attributes = nullptr;
        unsigned long made = 0;
        // A make function that fails on the certificate still hands out
        // what it built; the object then lacks those attributes.
        auto keep = [&](OwnedTemplate &into, CK_RV rv) {
            // Only CKR_HOST_MEMORY with nothing built aborts. Any other failure, or a partial
            // array, is kept. After a false result, the ok && chain skips the remaining make
            // calls.
            if (rv == CKR_HOST_MEMORY && !attributes)
                return false;
            into = OwnedTemplate(attributes, made);
            // The reset hands the array to the template, so the next make call starts with
            // nothing.
            attributes = nullptr;
            made = 0;
            return true;
        };
        bool isRsaPair = entry->data.present == StorageItem_PR_rsaPair;
        bool ok = true;
        if (isRsaPair) {
            const RSAPair_t &pair = entry->data.choice.rsaPair;
            // A public key template exists only with a non-empty modulus, and a private key
            // template only with a non-empty private key.
            if (pair.m.size > 0)
                ok = ok && keep(built[n].publicKey, makePubKeyTemplate(entry, &attributes, &made));
            if (pair.privateKey.size > 0)
                ok = ok && keep(built[n].privateKey, makeKeyTemplate(entry, &attributes, &made));
        } else if (entry->data.present == StorageItem_PR_x509pair) {
            const X509Pair_t &pair = entry->data.choice.x509pair;
            // In an x509pair, the public key template exists only with the certificate.
            if (pair.certDer.size > 0) {
                ok = ok && keep(built[n].certificate, makeCertTemplate(entry, &attributes, &made));
                ok = ok && keep(built[n].publicKey, makePubKeyTemplate(entry, &attributes, &made));
            }
            if (pair.privateKey.size > 0)
                ok = ok && keep(built[n].privateKey, makeKeyTemplate(entry, &attributes, &made));
        }
        if (!ok)
            return CKR_HOST_MEMORY;
    }
    // Replaced only on full success. On failure the list stays empty, having been cleared at the
    // start.
    entryTemplates_ = std::move(built);
    return CKR_OK;
}

CK_RV ObjectStore::rebuildDataTemplates(const UserContainer_t *withData)
{
    dataTemplates_.clear();
    // Data objects exist only in the private container.
    if (!withData || !withData->dataObjects)
        return CKR_OK;
    auto &list = withData->dataObjects->list;
    std::vector<OwnedTemplate> built;
    // Stops at kMaxDataObjects so each position fits the data-object handle range.
    for (int i = 0; i < list.count && static_cast<unsigned long>(i) < Handles::kMaxDataObjects; ++i) {
        CK_ATTRIBUTE *attributes = nullptr;
        unsigned long count = 0;
        if (makeDataTemplate(list.array[i], &attributes, &count) == CKR_HOST_MEMORY)
            return CKR_HOST_MEMORY;
        built.emplace_back(attributes, count);
    }
    dataTemplates_ = std::move(built);
    return CKR_OK;
}

CK_RV ObjectStore::rebuildTemporaryKeyTemplates()
{
    temporaryKeyTemplates_.clear();
    std::vector<OwnedTemplate> built;
    for (const TemporaryKey &key : temporaryKeys_) {
        CK_ATTRIBUTE *attributes = nullptr;
        unsigned long count = 0;
        // Unlike the entry and data rebuilds, any failure aborts, leaving no temporary-key
        // templates.
        CK_RV rv = makeTempKeyTemplate(key.value.data(), key.value.size(), key.keyType, &attributes, &count);
        if (rv != CKR_OK)
            return rv;
        built.emplace_back(attributes, count);
    }
    temporaryKeyTemplates_ = std::move(built);
    return CKR_OK;
}

// An entry lacking that object returns an empty template, not null. Null means the index is past
// the list or the kind is unknown.
const OwnedTemplate *ObjectStore::getTemplateByNumber(unsigned long index, unsigned long kind) const
{
    switch (kind) {
    case Handles::kCertificates:
        return index < entryTemplates_.size() ? &entryTemplates_[index].certificate : nullptr;
    case Handles::kPublicKeys:
        return index < entryTemplates_.size() ? &entryTemplates_[index].publicKey : nullptr;
    case Handles::kPrivateKeys:
        return index < entryTemplates_.size() ? &entryTemplates_[index].privateKey : nullptr;
    case Handles::kTemporaryKeys:
        return index < temporaryKeyTemplates_.size() ? &temporaryKeyTemplates_[index] : nullptr;
    case Handles::kDataObjects:
        return index < dataTemplates_.size() ? &dataTemplates_[index] : nullptr;
    default:
        return nullptr;
    }
}

const OwnedTemplate *ObjectStore::getTemplateByHandle(CK_OBJECT_HANDLE handle) const
{
    // A handle picks its list by range and its position by offset. For example, kTemporaryKeyBase
    // + 2 gives temporary key 2.
    if (handle >= Handles::kDataObjectBase && handle < Handles::kDataObjectBase + Handles::kMaxDataObjects)
        return getTemplateByNumber(handle - Handles::kDataObjectBase, Handles::kDataObjects);
    if (handle >= Handles::kTemporaryKeyBase && handle < Handles::kTemporaryKeyBase + Handles::kMaxTemporaryKeys)
        return getTemplateByNumber(handle - Handles::kTemporaryKeyBase, Handles::kTemporaryKeys);
    if (handle >= Handles::kPublicKeyBase && handle < Handles::kPublicKeyBase + Handles::kMaxEntries)
        return getTemplateByNumber(handle - Handles::kPublicKeyBase, Handles::kPublicKeys);
    if (handle >= Handles::kPrivateKeyBase && handle < Handles::kPrivateKeyBase + Handles::kMaxEntries)
        return getTemplateByNumber(handle - Handles::kPrivateKeyBase, Handles::kPrivateKeys);
    if (handle >= Handles::kCertificateBase && handle < Handles::kCertificateBase + Handles::kMaxEntries)
        return getTemplateByNumber(handle - Handles::kCertificateBase, Handles::kCertificates);
    return nullptr;
}

CK_RV ObjectStore::addTemporaryKey(const void *value, unsigned long length, CK_KEY_TYPE keyType,
                                   CK_SESSION_HANDLE creator, CK_OBJECT_HANDLE *handle)
{
    // Length is checked before room, so an oversized key never meets the full-store error.
    if (length > TemporaryKey::kMaxLength)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (temporaryKeys_.size() >= Handles::kMaxTemporaryKeys)
        return CKR_DEVICE_MEMORY;
    TemporaryKey key;
    // Zero length leaves value empty without reading value.
    if (length) {
        const auto *bytes = static_cast<const unsigned char *>(value);
        key.value.assign(bytes, bytes + length);
    }
    key.keyType = keyType;
    key.creator = creator;
    temporaryKeys_.push_back(std::move(key));
    CK_RV rv = rebuildTemporaryKeyTemplates();
    // The key is dropped and the templates rebuilt so the keys and templates stay aligned. The
    // second rebuild's result is ignored.
    if (rv != CKR_OK) {
        temporaryKeys_.pop_back();
        rebuildTemporaryKeyTemplates();
        return rv;
    }
    *handle = Handles::kTemporaryKeyBase + temporaryKeys_.size() - 1;
    return CKR_OK;
}

bool ObjectStore::hasTemporaryKey(CK_OBJECT_HANDLE handle) const
{
    // The base test comes first, so the unsigned subtraction cannot wrap.
    return handle >= Handles::kTemporaryKeyBase && handle - Handles::kTemporaryKeyBase < temporaryKeys_.size();
}

CK_RV ObjectStore::removeTemporaryKey(CK_OBJECT_HANDLE handle)
{
    if (!hasTemporaryKey(handle))
        return CKR_OBJECT_HANDLE_INVALID;
    unsigned long index = handle - Handles::kTemporaryKeyBase;
    temporaryKeyTemplates_.clear();
    // Later keys move one place forward, so each of their handles drops by one.
    temporaryKeys_.erase(temporaryKeys_.begin() + static_cast<long>(index));
    return rebuildTemporaryKeyTemplates();
}

bool ObjectStore::temporaryKeyMadeIn(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE session) const
{
    return hasTemporaryKey(handle) && temporaryKeys_[handle - Handles::kTemporaryKeyBase].creator == session;
}

}  // namespace cryptoki
