// Login and the user's two records on the key service: the user-commands
// session, reading and decoding the full record and the public copy, and
// writing both after every change.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "Log.h"
#include "Session.h"
#include "Slot.h"
#include "wire/frontend.h"

namespace cryptoki {

namespace {

namespace frontEndStatus = halvane::wire::frontend::status;

// The key slot a cache of the container could live in on the key; a write
// of the records deletes it so that nothing stale is kept next to them.
constexpr unsigned char kCacheTokenKeyName[20] = {'v', 'e', 'x', 'l', 'o', 'r', '-', 'c', 'r', 'y',
                                                  'p', 't', 'o', 'k', 'i', '-', 'c', 'a', 'c', 'h'};
constexpr uint32_t kKeySlots = 16;

CK_RV mapStatus(int status)
{
    switch (status) {
    case frontEndStatus::kOk:
        return CKR_OK;
    case frontEndStatus::kWrongCode:
        // The key service refused the access code. Hosts of this module
        // (the dashboard among them) read 0xA1 as "Incorrect access code".
        return CKR_PIN_INVALID;
    case frontEndStatus::kNotAllowed:
        return CKR_PIN_LOCKED;
    case frontEndStatus::kNotRegistered:
    case frontEndStatus::kKeyNotVerified:
        return CKR_TOKEN_NOT_RECOGNIZED;
    case frontEndStatus::kTimedOut:
        return CKR_VENDOR_DEFINED + 1;
    case frontEndStatus::kInternalError:
        return CKR_DEVICE_ERROR;
    case frontEndStatus::kUnavailable:
        return CKR_VENDOR_DEFINED;
    default:
        return CKR_GENERAL_ERROR;
    }
}

// Answers to the record's read that a new session would not change.
bool isFinalRefusal(int status)
{
    switch (status) {
    case frontEndStatus::kWrongCode:
    case frontEndStatus::kNotAllowed:
    case frontEndStatus::kNotRegistered:
    case frontEndStatus::kKeyNotVerified:
    case frontEndStatus::kInternalError:
        return true;
    default:
        return false;
    }
}

// The module never asks the user anything: the key's confirmation request
// is confirmed, every other question declined. The access code, when a
// login needs it, is the context's stored one, set only for that login.
int vxtokenCallback(VXTokenContext, VXTokenEvent_t event)
{
    CK_LOG(VXLOGGER_INFO, "vxtokenCallback event %d", static_cast<int>(event));
    return event == VXTOKEN_EVENT_CONFIRM_SESSION ? 1 : 0;
}

struct ResultGuard {
    VXTokenResult result;
    ~ResultGuard() { vxtoken_freeResult(result); }
};

struct EncodedRecord {
    char *data = nullptr;
    unsigned long length = 0;
    ~EncodedRecord() { free(data); }
};

// The access code answers the key service only while one login runs.
class StoredCodeScope {
public:
    StoredCodeScope(VXTokenContext context, const char *code) : context_(context)
    {
        ok_ = vxtoken_setParam(context_, VXTOKEN_PARAM_STORED_PASSWORD, code) == 0;
    }
    ~StoredCodeScope() { vxtoken_setParam(context_, VXTOKEN_PARAM_STORED_PASSWORD, nullptr); }
    StoredCodeScope(const StoredCodeScope &) = delete;
    StoredCodeScope &operator=(const StoredCodeScope &) = delete;
    bool ok() const { return ok_; }

private:
    VXTokenContext context_;
    bool ok_;
};

}  // namespace

int Slot::readRecord(const char *name, size_t nameLength, std::vector<unsigned char> &out)
{
    out.clear();
    // The token library allocates a buffer of the record's size: a record
    // of any size it carries is read whole, never cut to nothing.
    void *data = nullptr;
    size_t length = 0;
    ResultGuard read{vxtoken_getUserData(context_, name, nameLength, &data, &length)};
    if (read.result.status == frontEndStatus::kOk && data && length)
        out.assign(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + length);
    vxtoken_freeBuffer(data);
    return read.result.status;
}

CK_RV Slot::reconnect()
{
    // A fresh session: one left open earlier (and the code proven in it)
    // does not count for this one.
    vxtoken_endContextSession(context_);
    auto saved = reinterpret_cast<VXTokenContextCallback>(vxtoken_getParam(context_, VXTOKEN_PARAM_CALLBACK));
    vxtoken_setContextCallback(context_, vxtokenCallback);
    ResultGuard opened{vxtoken_userCommands(context_, nullptr)};
    vxtoken_setContextCallback(context_, saved);
    CK_LOG(VXLOGGER_INFO, "vxtoken_userCommands returned code %d", opened.result.status);
    if (opened.result.status == frontEndStatus::kNotRegistered)
        notRegistered = true;
    else if (opened.result.status == frontEndStatus::kOk)
        notRegistered = false;
    return mapStatus(opened.result.status);
}

CK_RV Slot::getPublicInfo()
{
    if (loggedIn || publicLoaded)
        return CKR_OK;
    objects_.dropEntryTemplates();
    freeContainerContents(&objects_.publicContainer());

    if (CK_RV rv = reconnect(); rv != CKR_OK)
        return rv;
    std::vector<unsigned char> record;
    int status = readRecord(kPublicRecordName, sizeof kPublicRecordName - 1, record);
    if (status != frontEndStatus::kOk) {
        CK_LOG(VXLOGGER_WARNING, "vxtoken_getUserData result: %d", status);
        return CKR_GENERAL_ERROR;
    }
    UserContainer_t decoded{};
    if (!record.empty()) {
        if (decodeContainer(reinterpret_cast<const char *>(record.data()), record.size(), context_, &decoded) != 0)
            return CKR_GENERAL_ERROR;
    } else {
        // No public copy yet: the next login writes one.
        dirty = true;
    }
    return adoptPublicContainer(&decoded);
}

CK_RV Slot::setPassword(const char *password, unsigned long length)
{
    if (!password && length != 0)
        return CKR_ARGUMENTS_BAD;
    if (!storedPin_.assign(password ? password : "", length))
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

CK_RV Slot::connectAndAuthorize(const char *pin, unsigned long length)
{
    halvane::SecretText code;
    if (length != 0) {
        if (!code.assign(pin, length))
            return CKR_HOST_MEMORY;
    } else if (storedPin_.has()) {
        if (!code.assign(storedPin_.get(), strlen(storedPin_.get())))
            return CKR_HOST_MEMORY;
    }
    // The code handed in beforehand serves this one login only.
    storedPin_.clear();

    // Without a code the key service's question is declined and the login
    // fails; the module shows no dialog.
    StoredCodeScope scope(context_, code.has() ? code.get() : nullptr);
    if (!scope.ok())
        return CKR_HOST_MEMORY;
    return doLogin();
}

void Slot::dropPrivateContainer()
{
    objects_.dropDataTemplates();
    freeContainerContents(&objects_.privateContainer());
}

CK_RV Slot::doLogin()
{
    // A login while logged in starts from the logged-out state, so a failure
    // leaves the slot logged out and nothing is listed twice.
    if (loggedIn)
        logout();

    // Every login opens its own session, in which the key service proves
    // the given code before it hands out the full record.
    if (CK_RV rv = reconnect(); rv != CKR_OK)
        return rv;

    std::vector<unsigned char> record;
    int status = readRecord(kFullRecordName, sizeof kFullRecordName - 1, record);
    if (status != frontEndStatus::kOk) {
        CK_LOG(VXLOGGER_WARNING, "vxtoken_getUserData result: %d", status);
        if (isFinalRefusal(status)) {
            vxtoken_endContextSession(context_);
            return mapStatus(status);
        }
        // The session went away meanwhile: one more try in a new one.
        if (CK_RV rv = reconnect(); rv != CKR_OK)
            return rv;
        status = readRecord(kFullRecordName, sizeof kFullRecordName - 1, record);
        CK_LOG(VXLOGGER_INFO, "vxtoken_getUserData result: %d", status);
        if (status != frontEndStatus::kOk) {
            vxtoken_endContextSession(context_);
            // A time-out is the user-commands call's own answer.
            return status == frontEndStatus::kTimedOut ? CKR_GENERAL_ERROR : mapStatus(status);
        }
    }

    UserContainer_t decoded{};
    if (!record.empty() &&
        decodeContainer(reinterpret_cast<const char *>(record.data()), record.size(), context_, &decoded) != 0) {
        vxtoken_endContextSession(context_);
        return CKR_GENERAL_ERROR;
    }
    dropPrivateContainer();
    objects_.privateContainer() = decoded;

    loggedIn = true;
    if (publicLoaded) {
        const long *mine = objects_.privateContainer().version;
        const long *shown = objects_.publicContainer().version;
        if (!mine || !shown || *mine != *shown)
            dirty = true;
    }
    CK_RV rv = recreateTemplates();
    if (rv == CKR_OK)
        rv = recreateDataTemplates();
    if (rv == CKR_OK)
        rv = Session::LoginAllSlotSessions(this);
    if (rv != CKR_OK) {
        loggedIn = false;
        dropPrivateContainer();
        recreateTemplates();
        vxtoken_endContextSession(context_);
        return rv;
    }
    objects_.version() = objects_.privateContainer().version ? *objects_.privateContainer().version : 0;
    if (dirty) {
        // The public copy is stale (or missing): it is written again now,
        // while the code proven for this login still holds in the session.
        writeToVexlor();
        dirty = false;
    }
    return CKR_OK;
}

CK_RV Slot::logout()
{
    CK_LOG(VXLOGGER_NOTICE, "Logging out");
    forgetKeyCopies();
    if (loggedIn) {
        vxtoken_endContextSession(context_);
        bool rebuilt = makepubData(nullptr, nullptr) == CKR_OK;
        dropPrivateContainer();
        publicLoaded = rebuilt;
        loggedIn = false;
        recreateTemplates();
    }
    Session::LogoutAllSlotSessions(this);
    return CKR_OK;
}

CK_RV Slot::makepubData(char **out, unsigned long *outLength)
{
    if (loggedIn) {
        if (buildPublicContainer(&objects_.privateContainer(), static_cast<long>(objects_.version()),
                                 &objects_.publicContainer()) != 0)
            return CKR_HOST_MEMORY;
        publicLoaded = true;
    } else if (!publicLoaded) {
        return CKR_GENERAL_ERROR;
    }
    if (out && outLength)
        return encodeContainer(out, outLength, context_, &objects_.publicContainer());
    return CKR_OK;
}

CK_RV Slot::writeToVexlor()
{
    if (!loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    ++objects_.version();
    if (!objects_.privateContainer().version) {
        objects_.privateContainer().version = static_cast<long *>(calloc(1, sizeof(long)));
        if (!objects_.privateContainer().version)
            return CKR_HOST_MEMORY;
    }
    *objects_.privateContainer().version = static_cast<long>(objects_.version());

    EncodedRecord publicRecord, privateRecord;
    if (CK_RV rv = makepubData(&publicRecord.data, &publicRecord.length); rv != CKR_OK)
        return rv;
    if (CK_RV rv = encodeContainer(&privateRecord.data, &privateRecord.length, context_, &objects_.privateContainer());
        rv != CKR_OK)
        return rv;

    uint32_t cache = vxtoken_getHandleByName(context_, kCacheTokenKeyName, sizeof kCacheTokenKeyName);
    if (cache < kKeySlots)
        vxtoken_deleteKey(context_, static_cast<unsigned char>(cache));

    ResultGuard full{vxtoken_setUserData(context_, kFullRecordName, sizeof kFullRecordName - 1, privateRecord.data,
                                         privateRecord.length)};
    if (full.result.status != frontEndStatus::kOk) {
        CK_LOG(VXLOGGER_WARNING, "vxtoken_setUserData result: %d", full.result.status);
        return CKR_GENERAL_ERROR;
    }
    ResultGuard shown{vxtoken_setUserData(context_, kPublicRecordName, sizeof kPublicRecordName - 1, publicRecord.data,
                                          publicRecord.length)};
    if (shown.result.status != frontEndStatus::kOk) {
        CK_LOG(VXLOGGER_WARNING, "vxtoken_setUserData result: %d", shown.result.status);
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV Slot::removePubinfo()
{
    vxtoken_endContextSession(context_);
    publicLoaded = false;
    if (!loggedIn)
        objects_.dropEntryTemplates();
    freeContainerContents(&objects_.publicContainer());
    return CKR_OK;
}

}  // namespace cryptoki
