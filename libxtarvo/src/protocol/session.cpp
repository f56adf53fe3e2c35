// Session records, their completion event and the conversions every
// operation uses.
#include "protocol/session.h"

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "protocol/basic_session.h"
#include "frame/log.h"

extern "C" {
#include "AccessList.h"
#include "ErrorCode.h"
#include "OCTET_STRING.h"
}

// Internal flag bit: completion has begun (it happens once).
static constexpr uint64_t kCompleting = 0x4;

// signalled only ever goes from 0 to 1 in this code. waiters counts the threads inside
// xtarvo_wait_event, so that xtarvo_destroy_event can hold off until they have all left.
struct xtarvo_event {
    std::mutex mutex;
    std::condition_variable cond;
    int signalled = 0;
    int waiters = 0;
};

// The nothrow form returns nullptr when allocation fails instead of throwing, and
// xtarvo_session_new checks for that.
xtarvo_event *xtarvo_create_event() { return new (std::nothrow) xtarvo_event; }

void xtarvo_set_event(xtarvo_event *event)
{
    if (event == nullptr)
        return;
    std::lock_guard<std::mutex> lock(event->mutex);
    // The flag is never cleared, so a wait that starts after this call returns at once: the wait
    // predicate is checked before the thread blocks.
    event->signalled = 1;
    event->cond.notify_all();
}

void xtarvo_wait_event(xtarvo_event *event)
{
    if (event == nullptr)
        return;
    std::unique_lock<std::mutex> lock(event->mutex);
    // The count changes under the same mutex that xtarvo_destroy_event locks, so destroy always
    // sees a waiter that has not yet left.
    event->waiters++;
    event->cond.wait(lock, [event] { return event->signalled != 0; });
    event->waiters--;
    // Wakes a thread blocked in xtarvo_destroy_event on waiters == 0. Other waiters recheck their
    // predicate, find it still true and leave too.
    event->cond.notify_all();
}

void xtarvo_destroy_event(xtarvo_event *event)
{
    if (event == nullptr)
        return;
    {
        std::unique_lock<std::mutex> lock(event->mutex);
        // Blocks until every thread inside xtarvo_wait_event has left, so the delete below does
        // not free a mutex or condition that one of them still uses.
        event->cond.wait(lock, [event] { return event->waiters == 0; });
    }
    delete event;
}

void xtarvo_set_event_and_clear(xtarvo_event *event)
{
    // Signals first, so waiters wake and leave before destroy frees the memory.
    xtarvo_set_event(event);
    xtarvo_destroy_event(event);
}

// ------------------------------------------------------------- RefCounted

RefCounted *RefCounted::AddRef()
{
    // Compare-and-swap loop. Once the count has reached 0 it refuses and returns nullptr, so a
    // dying object is never revived. On a lost race, compare_exchange_weak reloads n and the loop
    // tries again.
    int64_t n = refs_.load();
    do {
        if (n == 0)
            return nullptr;
    } while (!refs_.compare_exchange_weak(n, n + 1));
    return this;
}

void RefCounted::Release()
{
    int64_t n = refs_.load();
    do {
        if (n == 0)
            return;
    } while (!refs_.compare_exchange_weak(n, n - 1));
    // After a successful exchange n still holds the value before the decrement, so n == 1 means
    // this call dropped the last reference. A call made when the count is already 0 does nothing.
    if (n == 1)
        delete this;
}

// ----------------------------------------------------------------- records

namespace {

// These helpers treat the plain integer fields of the record as atomics. The static_asserts below
// check that the sizes match.
std::atomic<int64_t> &refsOf(xtarvo_session *s) { return *reinterpret_cast<std::atomic<int64_t> *>(&s->refs); }

std::atomic<uint64_t> &flagsOf(xtarvo_session *s) { return *reinterpret_cast<std::atomic<uint64_t> *>(&s->flags); }

static_assert(sizeof(std::atomic<int64_t>) == sizeof(int64_t));
static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));

}  // namespace

XtarvoState &xtarvo_state()
{
    // A function-local static, built on the first call; C++ makes that first construction
    // thread-safe.
    static XtarvoState state;
    return state;
}

xtarvo_session *xtarvo_session_new(void *userData, void *owner, bool owned)
{
    // calloc zeroes every field, so finished, code and result start as 0 or null without being set
    // here.
    auto *s = static_cast<xtarvo_session *>(std::calloc(1, sizeof(xtarvo_session)));
    if (s == nullptr)
        return nullptr;
    s->event = xtarvo_create_event();
    if (s->event == nullptr) {
        std::free(s);
        return nullptr;
    }
    // The record starts with one reference, held by whoever created it.
    s->refs = 1;
    s->user_data = userData;
    s->owner = owner;
    s->flags = owned ? XTARVO_SESSION_OWNED : 0;
    return s;
}

int xtarvo_session_add_ref(xtarvo_session *session)
{
    if (session == nullptr)
        return XTARVO_E_INTERNAL;
    auto &refs = refsOf(session);
    int64_t n = refs.load();
    do {
        // A count below 1 means the record is already being released, so it is not revived and the
        // call returns XTARVO_E_INTERNAL. For example, n = 0 gives the error and leaves the count
        // at 0.
        if (n < 1)
            return XTARVO_E_INTERNAL;
    } while (!refs.compare_exchange_weak(n, n + 1));
    return 0;
}

int xtarvo_free(xtarvo_session *session)
{
    if (session == nullptr)
        return 0;
    auto &refs = refsOf(session);
    int64_t n = refs.load();
    do {
        if (n <= 0)
            return 0;
    } while (!refs.compare_exchange_weak(n, n - 1));
    // As in RefCounted::Release, n is the value before the decrement. Only the call that takes it
    // from 1 to 0 frees anything; a null record or a count already at 0 returns 0.
    if (n != 1)
        return 0;
    // The OWNED flag set at creation picks how owner is released: owned owners are deleted as
    // XtarvoBasicSession, others go to free().
    if (session->flags & XTARVO_SESSION_OWNED) {
        delete static_cast<XtarvoBasicSession *>(session->owner);
    } else {
        std::free(session->owner);
    }
    xtarvo_destroy_event(session->event);
    std::free(session);
    return 0;
}

void xtarvo_session_complete(xtarvo_session *session, int code, void *result, size_t size,
                             xtarvo_completion_fn callback)
{
    if (session == nullptr)
        return;
    // fetch_or returns the old flags, so only the first caller sees kCompleting clear. For
    // example, if two threads complete the same session, the second returns here and leaves code
    // and result as the first one set them.
    uint64_t before = flagsOf(session).fetch_or(kCompleting);
    if (before & kCompleting)
        return;
    // Children are aborted before the result fields are written and before the callback runs.
    if ((session->flags & XTARVO_SESSION_OWNED) && session->owner)
        static_cast<XtarvoBasicSession *>(session->owner)->abortAllChildren();
    session->code = code;
    session->result = result;
    session->result_size = size;
    // A release store: a thread whose acquire load sees finished == 1 also sees the code, result
    // and size written just above.
    __atomic_store_n(&session->finished, 1, __ATOMIC_RELEASE);
    if (callback)
        callback(session);
    xtarvo_set_event(session->event);
    // Completion uses up one reference. If it was the last one, the owner, the event and the
    // record are all released here.
    xtarvo_free(session);
}

// Stores a result and calls the callback without finishing the session. finished stays 0 and no
// reference is dropped, so this can run many times before completion.
void xtarvo_session_report(xtarvo_session *session, int code, void *result, size_t size, xtarvo_completion_fn callback)
{
    if (session == nullptr)
        return;
    session->code = code;
    session->result = result;
    session->result_size = size;
    if (callback)
        callback(session);
}

// The list is used three times: for the log, to measure the text and to format it. The first two
// uses each get a va_copy, and only the last one consumes args itself.
void xtarvo_session_report_errorv(xtarvo_session *session, int code, const char *format, va_list args,
                                  xtarvo_completion_fn callback)
{
    va_list forLog;
    va_copy(forLog, args);
    vxlogger_vlog(XLOG_WARNING, kXtarvoComponent, format, forLog);
    va_end(forLog);
    va_list measure;
    va_copy(measure, args);
    // With a null buffer vsnprintf returns the length needed without the terminator. For example,
    // "The operation was aborted" gives 25, so 26 bytes are allocated and 26 becomes the result
    // size.
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A formatting error (a negative length) yields an empty, terminated string.
    if (length < 0)
        length = 0;
    auto *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr)
        return;
    std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    // The message is always logged, but only a session that has not finished is completed with it.
    // text is freed right after, so a callback must copy the result if it needs it later.
    if (session != nullptr && !__atomic_load_n(&session->finished, __ATOMIC_ACQUIRE))
        xtarvo_session_complete(session, code, text, static_cast<size_t>(length) + 1, callback);
    std::free(text);
}

void xtarvo_session_report_error(xtarvo_session *session, int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // Uses the process-wide callback stored in xtarvo_state.
    xtarvo_session_report_errorv(session, code, format, args, xtarvo_state().callback.load());
    va_end(args);
}

template <> void xtarvo_session_report_success<void>(xtarvo_session *session, int code)
{
    // A success without a result completes the session with a null result and size 0.
    xtarvo_session_complete(session, code, nullptr, 0, xtarvo_state().callback.load());
}

// ---------------------------------------------------------------- exports

namespace {

void abortCallback(void *data)
{
    auto *session = static_cast<xtarvo_session *>(data);
    // Removes itself first, so each scheduling runs this body once.
    vexlora_remove_idle_handler(abortCallback, data);
    // Acts only if the ABORT bit is set and the session has not finished. An owned owner aborts
    // its children and handles the abort through onAbort. Any other session is completed with
    // XTARVO_E_ABORTED.
    if ((session->flags & XTARVO_SESSION_ABORT) && !__atomic_load_n(&session->finished, __ATOMIC_ACQUIRE)) {
        if ((session->flags & XTARVO_SESSION_OWNED) && session->owner) {
            auto *owner = static_cast<XtarvoBasicSession *>(session->owner);
            owner->abortAllChildren();
            owner->onAbort();
        } else {
            xtarvo_session_report_error(session, XTARVO_E_ABORTED, "The operation was aborted");
        }
    }
    // Drops the reference that xtarvo_abort took before scheduling this callback.
    xtarvo_free(session);
}

}  // namespace

extern "C" XTARVO_EXPORT int xtarvo_abort(xtarvo_session *session)
{
    if (session == nullptr)
        return XTARVO_E_PARAMS;
    XTLOG(XLOG_DEBUG, "Aborting session %p", static_cast<void *>(session));
    // The extra reference keeps the record alive until abortCallback runs. If it cannot be taken
    // (the count is already 0), there is nothing left to abort and the call still returns 0.
    if (xtarvo_session_add_ref(session) != 0)
        return 0;
    uint64_t before = flagsOf(session).fetch_or(XTARVO_SESSION_ABORT);
    // Only the first abort schedules the callback; a repeated abort just gives back the reference
    // it took.
    if (before & XTARVO_SESSION_ABORT) {
        xtarvo_free(session);
        return 0;
    }
    vexlora_add_idle_handler(abortCallback, session);
    return 0;
}

extern "C" XTARVO_EXPORT int xtarvo_wait_completion(xtarvo_session *session)
{
    if (session == nullptr)
        return XTARVO_E_PARAMS;
    // Fast path. The acquire load pairs with the release store in xtarvo_session_complete, so a
    // finished session returns without touching the event.
    if (__atomic_load_n(&session->finished, __ATOMIC_ACQUIRE))
        return 0;
    xtarvo_wait_event(session->event);
    return 0;
}

// ------------------------------------------------------------ conversions

namespace {

struct ServerError {
    const char *name;
    long code;
};

// The position in this table is the server's error value, for example 9 is "fileNotFound", which
// becomes XTARVO_E_NOT_FOUND. Several server errors share one library code.
const ServerError kServerErrors[] = {
    {"unknownError", XTARVO_E_UNKNOWN},
    {"wrongVersion", XTARVO_E_INTERNAL},
    {"sessionBusy", XTARVO_E_BUSY},
    {"alreadyAuthorized", XTARVO_E_STATE},
    {"unauthorizedCommand", XTARVO_E_PERMISSION},
    {"vexlorTimeout", XTARVO_E_TIMEOUT},
    {"vexlorError", XTARVO_E_INTERNAL},
    {"badParameters", XTARVO_E_PARAMS},
    {"badTicket", XTARVO_E_BAD_TICKET},
    {"fileNotFound", XTARVO_E_NOT_FOUND},
    {"objectExists", XTARVO_E_EXISTS},
    {"wrongFileType", XTARVO_E_PARAMS},
    {"cannotRemoveDir", XTARVO_E_DIR_NOT_EMPTY},
    {"brokenData", XTARVO_E_BROKEN_DATA},
    {"objectLocked", XTARVO_E_BUSY},
    {"fileRangeError", XTARVO_E_PARAMS},
    {"limitsError", XTARVO_E_LIMITS},
    {"vaultFrozen", XTARVO_E_VAULT_FROZEN},
    {"fileSizeError", XTARVO_E_PARAMS},
    {"permissionDenied", XTARVO_E_PERMISSION},
    {"adminAuthorizationRequired", XTARVO_E_STATE},
    {"badTarvoTicket", XTARVO_E_BAD_TARVO_TICKET},
    {"dataSizeError", XTARVO_E_PARAMS},
    {"cannotReadDir", XTARVO_E_READ_DIR},
    {"notImplemented", XTARVO_E_INTERNAL},
    {"fileUnavailError", XTARVO_E_BUSY},
    {"unknownUser", XTARVO_E_UNKNOWN_USER},
    {"inconsistPublicUserData", XTARVO_E_UNKNOWN},
    {"ldapError", XTARVO_E_INTERNAL},
    {"storageError", XTARVO_E_STORAGE},
    {"notCreated", XTARVO_E_USER_DELETED},
    {"incompatibleStorageAccounts", XTARVO_E_CODEC},
    {"originNotAvailable", XTARVO_E_ORIGIN},
    {"updateRequired", XTARVO_E_UNKNOWN},
};

}  // namespace

long xtarvo_translate_server_error(long value)
{
    // Values outside 0..32, such as -1 or 40, give XTARVO_E_UNKNOWN.
    if (value < 0 || value > 32)
        return XTARVO_E_UNKNOWN;
    return kServerErrors[value].code;
}

const char *xtarvo_get_server_error_name(long value)
{
    // The bound comes from the table's own size. Anything outside it gets the text "Unknown
    // Error".
    if (value < 0 || value >= static_cast<long>(sizeof kServerErrors / sizeof kServerErrors[0]))
        return "Unknown Error";
    return kServerErrors[value].name;
}

namespace {

// The rights in flag-bit order; addrevisions has no bit.
NULL_t *AccessList::*const kRights[] = {
    &AccessList::readacl,     &AccessList::writeacl,   &AccessList::readdata,  &AccessList::writedata,
    &AccessList::readprevrev, &AccessList::readaudit,  &AccessList::readnames, &AccessList::writenames,
    &AccessList::addentries,  &AccessList::delentries,
};

// The one shared value that present NULL members point at. Requests built
// with it must detach those members before the request is released.
NULL_t sharedNull = 0;

}  // namespace

long xtarvo_ac2flags(const AccessList *list)
{
    if (list == nullptr)
        return 0;
    long flags = 0;
    // Bit i is set when the i-th member of kRights is present: readacl is bit 0 and delentries is
    // bit 9. For example, readdata and writedata present give 4 | 8 = 12.
    for (size_t bit = 0; bit < sizeof kRights / sizeof kRights[0]; ++bit) {
        if (list->*kRights[bit] != nullptr)
            flags |= 1L << bit;
    }
    return flags;
}

void xtarvo_flags2ac(AccessList *list, long flags)
{
    if (list == nullptr)
        return;
    // Sets all ten members: present ones point at sharedNull, absent ones are null. Bits above 9
    // are ignored and addrevisions is left as it is.
    for (size_t bit = 0; bit < sizeof kRights / sizeof kRights[0]; ++bit)
        list->*kRights[bit] = (flags & (1L << bit)) ? &sharedNull : nullptr;
}

char *xtarvo_str_new_from_asn(const OCTET_STRING *octets)
{
    // A null string, null buffer or size of 0 or less gives an allocated empty string. The caller
    // frees what is returned.
    size_t n = (octets && octets->buf && octets->size > 0) ? static_cast<size_t>(octets->size) : 0;
    auto *text = static_cast<char *>(std::malloc(n + 1));
    if (text == nullptr)
        return nullptr;
    if (n)
        std::memcpy(text, octets->buf, n);
    text[n] = 0;
    return text;
}

long xtarvo_asn_long(const long &value) { return value; }

long xtarvo_asn_long(const long *value)
{
    // A null pointer is logged and becomes -1, which callers cannot tell apart from a real -1.
    if (value == nullptr) {
        XTLOG(XLOG_ERROR, "Failed to convert ASN integer. NULL pointer.");
        return -1;
    }
    return *value;
}

int xtarvo_standard_log(int, const char *, va_list) { return 0; }

void xtarvo_init_logs() {}

// Frees every name and value, then the array, and resets the record, so clearing it a second time
// frees nothing.
void xtarvo_options_clear(xtarvo_options &options)
{
    for (uint64_t i = 0; i < options.count; ++i) {
        std::free(options.options[i].name);
        std::free(options.options[i].value);
    }
    std::free(options.options);
    options.options = nullptr;
    options.count = 0;
}
