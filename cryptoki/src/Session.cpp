/*
 * Keeps the process-wide table of open sessions and handles each session's work on objects. A
 * search goes through findKeys, then getNextKey, then resetSearch. findKeys fills per-session
 * lists from the slot's key slots and from its ObjectStore templates. getNextKey hands those
 * handles out over several calls and registers each one with the slot's handle registry. The
 * attribute, change and removal calls accept only handles the registry has issued. They then route
 * each handle by its range: key slots 1..16, the user key, container entries, temporary keys and
 * data objects.
 */
#include "Session.h"

#include <string.h>

#include <algorithm>

#include <vxtoken.h>

#include "Log.h"
#include "Slot.h"
#include "Templates.h"

namespace cryptoki {

std::vector<std::unique_ptr<Session>> Session::sessionList;
// Process-wide and never reused, also across a full finalise and initialise.
CK_SESSION_HANDLE Session::newHandle = 1;

bool matchTemplates(const CK_ATTRIBUTE *search, unsigned long searchCount, const CK_ATTRIBUTE *object,
                    unsigned long objectCount, bool lenient)
{
    if (objectCount < searchCount)
        return false;
    if (searchCount == 0)
        return true;
    for (unsigned long i = 0; i < searchCount; ++i) {
        const CK_ATTRIBUTE &wanted = search[i];
        bool present = false;
        for (unsigned long j = 0; j < objectCount; ++j) {
            const CK_ATTRIBUTE &have = object[j];
            // Every occurrence of a type in the object is checked, so a type listed twice must
            // match both values.
            if (have.type != wanted.type)
                continue;
            present = true;
            // Lengths are compared first, so a memcmp never reads past the shorter of the two
            // values.
            if (have.ulValueLen != wanted.ulValueLen)
                return false;
            if (have.ulValueLen != 0 &&
                (!wanted.pValue || !have.pValue || memcmp(have.pValue, wanted.pValue, have.ulValueLen) != 0))
                return false;
        }
        if (!present && !lenient)
            return false;
    }
    return true;
}

CK_RV fillTemplate(CK_ATTRIBUTE *out, unsigned long outCount, const CK_ATTRIBUTE *object, unsigned long objectCount)
{
    CK_RV rv = CKR_OK;
    for (unsigned long i = 0; i < outCount; ++i) {
        CK_ATTRIBUTE &asked = out[i];
        const CK_ATTRIBUTE *value = nullptr;
        for (unsigned long j = 0; j < objectCount && !value; ++j)
            if (object[j].type == asked.type)
                value = &object[j];
        // A missing type does not stop the loop; the remaining attributes are still answered, and
        // the last failure decides rv.
        if (!value) {
            asked.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // An empty value is answered as one zero byte.
        CK_ULONG length = value->ulValueLen;
        // For example, a stored length of 0 needs 1 byte and is written as one zero byte; a length
        // of 20 needs 20.
        CK_ULONG needed = std::max<CK_ULONG>(length, 1);
        // A null buffer is a size query: only the needed length is returned.
        if (!asked.pValue) {
            asked.ulValueLen = needed;
        } else if (asked.ulValueLen < needed) {
            asked.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else if (length == 0) {
            *static_cast<unsigned char *>(asked.pValue) = 0;
            asked.ulValueLen = 1;
        } else {
            memcpy(asked.pValue, value->pValue, length);
            asked.ulValueLen = length;
        }
    }
    return rv;
}

// ---- the table ---------------------------------------------------------------

Session::~Session()
{
    // The depth is forced to 1 so that a single endTransaction releases the device transaction
    // however deeply it was nested.
    if (transactionDepth_ != 0) {
        transactionDepth_ = 1;
        endTransaction();
    }
}

CK_RV Session::addNewSession(Slot *slot, CK_FLAGS flags, CK_SESSION_HANDLE *handle)
{
    if (slot->isValid() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    // Adding 2 turns a public type into the matching user type: 0 becomes 2 and 1 becomes 3.
    int type = (flags & CKF_RW_SESSION) ? kReadWritePublic : kReadOnlyPublic;
    if (slot->loggedIn)
        type += 2;
    // The table reserves room first, so a memory failure happens before the session is built and
    // before newHandle moves.
    sessionList.reserve(sessionList.size() + 1);
    sessionList.push_back(std::make_unique<Session>(newHandle, slot, type));
    *handle = newHandle++;
    return CKR_OK;
}

Session *Session::byHandle(CK_SESSION_HANDLE handle, CK_RV *rv)
{
    for (const auto &session : sessionList)
        if (session->handle_ == handle)
            return session.get();
    *rv = handle <= newHandle ? CKR_SESSION_CLOSED : CKR_SESSION_HANDLE_INVALID;
    return nullptr;
}

CK_RV Session::deleteSessionByNumber(CK_SESSION_HANDLE handle)
{
    auto it = std::find_if(sessionList.begin(), sessionList.end(),
                           [handle](const auto &session) { return session->handle_ == handle; });
    if (it == sessionList.end()) {
        // The lookup is only repeated to get byHandle's choice of error code.
        CK_RV rv = CKR_OK;
        byHandle(handle, &rv);
        return rv;
    }
    // Later sessions keep their order; the destructor ends a transaction
    // the session still holds.
    sessionList.erase(it);
    return CKR_OK;
}

void Session::deleteAllSlotSessions(const Slot *slot)
{
    // Removing the unique_ptrs destroys the sessions, and each destructor ends any transaction the
    // session still holds.
    sessionList.erase(std::remove_if(sessionList.begin(), sessionList.end(),
                                     [slot](const auto &session) { return session->slot_ == slot; }),
                      sessionList.end());
}

CK_RV Session::LoginAllSlotSessions(const Slot *slot)
{
    for (const auto &session : sessionList) {
        if (session->slot_ != slot)
            continue;
        // Sessions of the security officer are left as they are.
        if (session->type_ == kReadOnlyPublic)
            session->type_ = kReadOnlyUser;
        else if (session->type_ == kReadWritePublic)
            session->type_ = kReadWriteUser;
    }
    return CKR_OK;
}

CK_RV Session::LogoutAllSlotSessions(const Slot *slot)
{
    for (const auto &session : sessionList) {
        if (session->slot_ != slot)
            continue;
        if (session->type_ == kReadOnlyUser)
            session->type_ = kReadOnlyPublic;
        else if (session->type_ == kReadWriteUser || session->type_ == kReadWriteSecurityOfficer)
            session->type_ = kReadWritePublic;
    }
    return CKR_OK;
}

size_t Session::openCount() { return sessionList.size(); }

CK_RV Session::getInfo(CK_SESSION_INFO *info) const
{
    info->slotID = slot_->id();
    switch (type_) {
    case kReadOnlyPublic:
        info->state = CKS_RO_PUBLIC_SESSION;
        break;
    case kReadWritePublic:
        info->state = CKS_RW_PUBLIC_SESSION;
        break;
    case kReadOnlyUser:
        info->state = CKS_RO_USER_FUNCTIONS;
        break;
    case kReadWriteUser:
        info->state = CKS_RW_USER_FUNCTIONS;
        break;
    // This branch covers kReadWriteSecurityOfficer and any other value of type_.
    default:
        info->state = CKS_RW_SO_FUNCTIONS;
        break;
    }
    info->flags = (type_ == kReadWritePublic || type_ == kReadWriteUser || type_ == kReadWriteSecurityOfficer)
        ? CKF_RW_SESSION
        : 0;
    info->ulDeviceError = deviceError_;
    return CKR_OK;
}

// ---- key transactions ----------------------------------------------------------

void Session::startTransaction()
{
    // Only the outermost start contacts the device; if the device fails, the depth stays
    // unchanged, so the matching end does nothing.
    if (transactionDepth_ == 0) {
        if (vxtoken_startTransaction(slot_->context()) != 0)
            return;
    }
    ++transactionDepth_;
}

void Session::endTransaction()
{
    if (transactionDepth_ == 0)
        return;
    // Only the end that closes the outermost level releases the device transaction; a device
    // failure keeps the depth at 1.
    if (transactionDepth_ == 1) {
        if (vxtoken_endTransaction(slot_->context()) != 0)
            return;
    }
    --transactionDepth_;
}

// ---- objects -----------------------------------------------------------------------

CK_RV Session::findKeys(const CK_ATTRIBUTE *search, CK_ULONG count)
{
    // A null search with count 0 is allowed and matches everything.
    if (count != 0 && !search)
        return CKR_ARGUMENTS_BAD;
    clearSearch();

    // The key-slot secret keys and the user key are private objects: they
    // are shown only to a logged-in user, and the key is not asked for
    // them before.
    if (slot_->loggedIn) {
        // A search with more attributes than the template holds cannot match, so the device is not
        // queried.
        if (count <= secondaryKeyCount && matchTemplates(search, count, secondaryKey, secondaryKeyCount, false)) {
            if (slot_->isValid() != CKR_OK)
                return CKR_TOKEN_NOT_PRESENT;
            unsigned char list[16] = {};
            uint32_t listed = vxtoken_getKeysList(slot_->context(), list, sizeof list);
            // Results of 256 or more are device error codes and are kept for getInfo; smaller
            // results are the number of slots to scan.
            if (listed >= 256) {
                deviceError_ = listed;
                return CKR_DEVICE_ERROR;
            }
            for (uint32_t i = 0; i < std::min<uint32_t>(listed, 16); ++i) {
                // The slots come as a bitmap: slot i is bit i%8 of byte i/8. For example, slot 10
                // is bit 2 of list[1] and is reported as handle 11.
                if (!(list[i / 8] & (1u << (i % 8))))
                    continue;
                KeyInfo info{};
                if (vxtoken_getKeyInfo(slot_->context(), static_cast<unsigned char>(i), &info) != 0)
                    continue;
                // Only slots whose key types are in this set become objects; a slot whose info
                // cannot be read is skipped.
                if (info.type == 1 || info.type == 2 || info.type == 3 || info.type == 13 || info.type == 14 ||
                    info.type == 15)
                    foundTokenKeys_[i + 1] = 1;
            }
        }
        if (count <= userKeyCount && matchTemplates(search, count, userKey, userKeyCount, false))
            foundTokenKeys_[HandleRegistry::kUserKeyHandle] = 1;
    }

    // Empty templates, such as those of removed entries, never match, even against an empty
    // search.
    auto matches = [&](const OwnedTemplate *t) {
        return t && t->count() != 0 && t->count() >= count &&
            matchTemplates(search, count, t->attributes(), t->count(), false);
    };
    // Each entry yields up to three handles, each at its kind's base plus the entry index.
    for (unsigned long n = 0; n < slot_->objects().entryCount(); ++n) {
        if (matches(slot_->objects().getTemplateByNumber(n, HandleRegistry::kCertificates)))
            containerObjects_.handles.push_back(HandleRegistry::kCertificateBase + n);
        if (matches(slot_->objects().getTemplateByNumber(n, HandleRegistry::kPrivateKeys)))
            containerObjects_.handles.push_back(HandleRegistry::kPrivateKeyBase + n);
        if (matches(slot_->objects().getTemplateByNumber(n, HandleRegistry::kPublicKeys)))
            containerObjects_.handles.push_back(HandleRegistry::kPublicKeyBase + n);
    }
    for (unsigned long i = 0; i < slot_->objects().temporaryKeyCount(); ++i)
        if (matches(slot_->objects().getTemplateByNumber(i, HandleRegistry::kTemporaryKeys)))
            temporaryKeys_.handles.push_back(HandleRegistry::kTemporaryKeyBase + i);
    for (unsigned long i = 0; i < slot_->objects().dataObjectCount(); ++i)
        if (matches(slot_->objects().getTemplateByNumber(i, HandleRegistry::kDataObjects)))
            dataObjects_.handles.push_back(HandleRegistry::kDataObjectBase + i);

    searchActive_ = true;
    return CKR_OK;
}

CK_RV Session::getNextKey(CK_OBJECT_HANDLE *handles, CK_ULONG max, CK_ULONG *count)
{
    if (!count || (max != 0 && !handles))
        return CKR_ARGUMENTS_BAD;
    if (!searchActive_) {
        *count = 0;
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    CK_ULONG reported = 0;
    auto report = [&](CK_OBJECT_HANDLE handle) {
        handles[reported++] = handle;
        // Issuing the handle is what lets the attribute and removal calls accept it later.
        slot_->handles().issue(handle);
    };
    // Key-slot handles come first, in ascending order up to the user key, then container objects,
    // temporary keys and data objects. The cursors persist between calls: with 5 found and max 3,
    // the first call returns 3 handles and the next call returns 2.
    for (; reported < max && tokenKeyCursor_ <= HandleRegistry::kUserKeyHandle; ++tokenKeyCursor_)
        if (tokenKeyCursor_ >= 1 && foundTokenKeys_[tokenKeyCursor_])
            report(tokenKeyCursor_);
    for (Found *list : {&containerObjects_, &temporaryKeys_, &dataObjects_})
        while (reported < max && list->cursor < list->handles.size())
            report(list->handles[list->cursor++]);
    *count = reported;
    return CKR_OK;
}

CK_RV Session::resetSearch()
{
    if (!searchActive_)
        return CKR_OPERATION_NOT_INITIALIZED;
    clearSearch();
    return CKR_OK;
}

void Session::clearSearch()
{
    searchActive_ = false;
    // All found flags, lists and cursors are cleared, so a new findKeys starts from nothing.
    memset(foundTokenKeys_, 0, sizeof foundTokenKeys_);
    tokenKeyCursor_ = 0;
    for (Found *list : {&containerObjects_, &temporaryKeys_, &dataObjects_}) {
        list->handles.clear();
        list->cursor = 0;
    }
}

CK_RV Session::getKeyAttributes(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    if (!slot_->handles().isIssued(handle))
        return CKR_OBJECT_HANDLE_INVALID;
    if (count != 0 && !attributes)
        return CKR_ARGUMENTS_BAD;
    // Handles 1..16 and the user key are answered from fixed templates, not from the ObjectStore.
    if (handle >= 1 && handle <= HandleRegistry::kUserKeyHandle) {
        // Key-slot objects are for the logged-in user only; a handle found
        // before a logout stays issued but is not usable.
        if (!slot_->loggedIn)
            return CKR_USER_NOT_LOGGED_IN;
        return handle == HandleRegistry::kUserKeyHandle
            ? fillTemplate(attributes, count, userKey, userKeyCount)
            : fillTemplate(attributes, count, secondaryKey, secondaryKeyCount);
    }
    // Numbers between the user key and the certificate base belong to no object.
    if (handle < HandleRegistry::kCertificateBase)
        return CKR_OBJECT_HANDLE_INVALID;
    const OwnedTemplate *object = slot_->objects().getTemplateByHandle(handle);
    // An empty template marks an entry that no longer exists.
    if (!object || object->count() == 0)
        return CKR_OBJECT_HANDLE_INVALID;
    return fillTemplate(attributes, count, object->attributes(), object->count());
}

CK_RV Session::setKeyAttributes(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE *attributes, CK_ULONG count)
{
    if (!slot_->handles().isIssued(handle))
        return CKR_OBJECT_HANDLE_INVALID;
    // Only read-write user sessions may change attributes; security officer sessions may not.
    if (type_ != kReadWriteUser)
        return CKR_SESSION_READ_ONLY;
    if (count != 0 && !attributes)
        return CKR_ARGUMENTS_BAD;
    if (handle == 0 || (handle > HandleRegistry::kUserKeyHandle && handle < HandleRegistry::kCertificateBase))
        return CKR_OBJECT_HANDLE_INVALID;
    if (handle <= HandleRegistry::kUserKeyHandle)
        return CKR_ATTRIBUTE_READ_ONLY;
    if (handle >= HandleRegistry::kTemporaryKeyBase) {
        // Temporary keys and data objects keep the attributes they were
        // made with.
        if (!slot_->objects().getTemplateByHandle(handle))
            return CKR_OBJECT_HANDLE_INVALID;
        // An empty change list on these objects succeeds without changing anything.
        return count == 0 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    }
    // Container entries change only together with both stored records.
    return slot_->setAttributes(handle, attributes, count);
}

CK_RV Session::destroyKey(CK_OBJECT_HANDLE handle)
{
    if (!slot_->handles().isIssued(handle))
        return CKR_OBJECT_HANDLE_INVALID;
    // Temporary keys lie between their base and the data-object base.
    bool temporary = handle >= HandleRegistry::kTemporaryKeyBase && handle < HandleRegistry::kDataObjectBase;
    // A read-only session may still drop temporary keys; the creator check below decides which
    // ones.
    if ((type_ == kReadOnlyPublic || type_ == kReadOnlyUser) && !temporary)
        return CKR_SESSION_READ_ONLY;
    if (handle >= 1 && handle < HandleRegistry::kUserKeyHandle) {
        if (!slot_->loggedIn)
            return CKR_USER_NOT_LOGGED_IN;
        if (slot_->isValid() != CKR_OK)
            return CKR_TOKEN_NOT_PRESENT;
        // Key-slot handles are the slot index plus one, so handle 5 deletes slot 4.
        uint32_t result = vxtoken_deleteKey(slot_->context(), static_cast<unsigned char>(handle - 1));
        if (result == 0)
            return CKR_OK;
        // One device result is answered as an unknown handle instead of a device error.
        if (result == 0x6A820000u)
            return CKR_OBJECT_HANDLE_INVALID;
        deviceError_ = result;
        return CKR_DEVICE_ERROR;
    }
    if (handle == HandleRegistry::kUserKeyHandle)
        return CKR_TOKEN_WRITE_PROTECTED;
    // A session made its temporary keys without a login and may drop them
    // the same way; the user may drop any.
    if (temporary && (slot_->loggedIn || slot_->objects().temporaryKeyMadeIn(handle, handle_)))
        return slot_->removeTempKey(handle);
    // Removing container objects needs a login, so without one the handle is reported as unknown.
    if (!slot_->loggedIn)
        return CKR_OBJECT_HANDLE_INVALID;
    // Certificates, keys and data objects leave the container together
    // with a write of both records.
    if (HandleRegistry::isDataObject(handle))
        return slot_->removeDataObject(handle);
    if (HandleRegistry::isPublicKey(handle))
        return slot_->removePubKey(handle);
    if (HandleRegistry::isPrivateKey(handle))
        return slot_->removeKey(handle);
    if (HandleRegistry::isCertificate(handle))
        return slot_->removeCert(handle);
    return CKR_OBJECT_HANDLE_INVALID;
}

}  // namespace cryptoki
