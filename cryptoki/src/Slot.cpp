#include "Slot.h"

#include <string.h>

#include "Log.h"
#include "Session.h"

namespace cryptoki {

Slot::Slot() : context_(vxtoken_getContext()), information_(context_) {}

Slot::~Slot() { vxtoken_releaseContext(context_); }

// ---- the attached key ------------------------------------------------------

int Slot::keyValidity()
{
    // The token library asks the key without the context mutex, and a
    // reader key records its error text on the key object. The key is also
    // used by commands of other threads (and may be replaced or closed),
    // so the module asks under the context mutex like every key command.
    if (vxtoken_lockContext(context_) != 0)
        return 0;
    int validity = vxtoken_isContextTokenValid(context_);
    vxtoken_unlockContext(context_);
    return validity;
}

CK_RV Slot::isValid()
{
    if (!tokenInfo())
        return CKR_TOKEN_NOT_PRESENT;
    return keyValidity() != 0 ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Slot::getInfo(CK_SLOT_INFO_PTR info)
{
    bool attached = tokenInfo() != nullptr;
    return information_.slotInfo(attached, attached ? keyValidity() : 0, info);
}

CK_RV Slot::getTokenInfo(CK_TOKEN_INFO_PTR info)
{
    TokenInfo *key = tokenInfo();
    if (!key)
        return CKR_TOKEN_NOT_PRESENT;
    return information_.tokenInfo(*key, keyValidity(), info);
}

TokenInfo *Slot::attachKey(TokenInfo *info)
{
    TokenInfo *previous = tokenInfo_.exchange(info);
    vxtoken_setParam(context_, VXTOKEN_PARAM_TOKEN_INFO, info);
    // The key it replaces is no longer valid: nothing of it stays.
    if (previous && previous != info)
        onCardRemoval();
    information_.forgetCard();
    forgetKeyCopies();
    loggedIn = false;
    publicLoaded = false;
    notRegistered = false;
    return previous;
}

TokenInfo *Slot::detachKey()
{
    TokenInfo *info = tokenInfo_.exchange(nullptr);
    if (info)
        onCardRemoval();
    return info;
}

void Slot::onCardRemoval()
{
    forgetKeyCopies();
    Session::deleteAllSlotSessions(this);
    objects_.freeContainers();
    information_.forgetCard();
    loggedIn = false;
    publicLoaded = false;
    dirty = false;
    // A code handed in for the key that went away is not kept for the next one.
    storedPin_.clear();
}

void Slot::forget()
{
    objects_.freeContainers();
    tokenInfo_ = nullptr;
}

// ---- the key's copies of private keys ----------------------------------------------

const KeyInfo *Slot::knownKeyCopy(const unsigned char *id, size_t idLength, unsigned char keySlot) const
{
    for (const KeyCopy &copy : keyCopies_)
        if (copy.keySlot == keySlot && copy.id.size() == idLength && memcmp(copy.id.data(), id, idLength) == 0)
            return &copy.info;
    return nullptr;
}

void Slot::rememberKeyCopy(const unsigned char *id, size_t idLength, unsigned char keySlot, const KeyInfo &info)
{
    // One key per slot and one slot per name: what either held before is gone.
    std::erase_if(keyCopies_, [&](const KeyCopy &copy) {
        return copy.keySlot == keySlot || (copy.id.size() == idLength && memcmp(copy.id.data(), id, idLength) == 0);
    });
    keyCopies_.push_back(KeyCopy{std::vector<unsigned char>(id, id + idLength), keySlot, info});
}

// ---- the containers and their objects --------------------------------------------

CK_RV Slot::adoptPublicContainer(UserContainer_t *container)
{
    CK_RV rv = objects_.adoptPublicContainer(container);
    if (rv != CKR_OK)
        return rv;
    publicLoaded = true;
    return CKR_OK;
}

CK_RV Slot::recreateTemplates() { return objects_.rebuildEntryTemplates(containerInUse()); }

CK_RV Slot::recreateDataTemplates()
{
    // Data objects exist only in the private container.
    return objects_.rebuildDataTemplates(loggedIn ? privateContainer() : nullptr);
}

CK_RV Slot::recreateTKTemplates() { return objects_.rebuildTemporaryKeyTemplates(); }

CK_RV Slot::addNewCert(CK_SESSION_HANDLE creator, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR handle)
{
    if (!handle)
        return CKR_ARGUMENTS_BAD;
    if (count != 0 && !attributes)
        return CKR_ARGUMENTS_BAD;
    CK_OBJECT_CLASS objectClass = CKO_VENDOR_DEFINED;
    bool haveToken = false;
    CK_BBOOL token = CK_FALSE;
    CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
    const CK_ATTRIBUTE *value = nullptr;
    bool wrap = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &a = attributes[i];
        if (a.ulValueLen != 0 && !a.pValue)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        switch (a.type) {
        case CKA_CLASS:
            if (a.ulValueLen < 1 || a.ulValueLen > sizeof objectClass)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            objectClass = 0;
            memcpy(&objectClass, a.pValue, a.ulValueLen);
            break;
        case CKA_TOKEN:
            if (a.ulValueLen != 1)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            haveToken = true;
            token = *static_cast<const CK_BBOOL *>(a.pValue);
            break;
        case CKA_KEY_TYPE:
            if (a.ulValueLen != sizeof keyType)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            memcpy(&keyType, a.pValue, sizeof keyType);
            break;
        case CKA_VALUE:
            value = &a;
            break;
        case CKA_WRAP:
            wrap = a.ulValueLen != 0 && *static_cast<const CK_BBOOL *>(a.pValue) != CK_FALSE;
            break;
        default:
            break;
        }
    }

    if (objectClass == CKO_SECRET_KEY && (!haveToken || token == CK_FALSE)) {
        if (!value)
            return CKR_TEMPLATE_INCOMPLETE;
        if (wrap)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        CK_RV rv = objects_.addTemporaryKey(value->pValue, value->ulValueLen, keyType, creator, handle);
        if (rv == CKR_OK)
            handles_.issue(*handle);
        return rv;
    }
    // Data objects, certificates and key pairs are stored in the user's
    // container on the key service: they need the user's login, and an
    // object is reported as made only once both records are written.
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    if (objectClass == CKO_DATA && haveToken && token != CK_FALSE)
        return addDataObject(attributes, count, handle);
    if (objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY)
        return addContainerObject(objectClass, attributes, count, handle);
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV Slot::removeTempKey(CK_OBJECT_HANDLE handle)
{
    if (!objects_.hasTemporaryKey(handle))
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = objects_.removeTemporaryKey(handle);
    // The keys after it moved up one place.
    handles_.invalidateAll(HandleRegistry::kTemporaryKeys);
    return rv;
}

}  // namespace cryptoki
