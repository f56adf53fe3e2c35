// The request-object base: request and reply path, time-outs, children,
// abort, deferred start, authentication and the version negotiation.
#include "protocol/basic_session.h"

#include <sys/time.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "asn1_codec.h"
#include "xtarvo_decode.h"
#include "frame/log.h"
#include "vxtoken_gui.h"
#include "wire/frontend.h"
#include "xtarvo_wire.h"

extern "C" {
#include "ReplyTarvoV1.h"
#include "RequestTarvoV1.h"
}

// One version only: versions_callback compares the server's choice with entry 0 alone.
const long XtarvoBasicSession::supported_versions[] = {xtarvo::wire::kProtocolVersion};
const size_t XtarvoBasicSession::supported_versions_count = 1;
// Shared by every request object. onDisconnect resets all three to false or 0.
bool XtarvoBasicSession::have_options = false;
long XtarvoBasicSession::ticket_expires = 0;
long XtarvoBasicSession::ticket_ttl = 0;

namespace {

// The highest RequestTarvoV3 alternative number send_request accepts; commands outside 1..58 fail
// with XTARVO_E_PARAMS.
constexpr int kRequestAlternatives = 58;

// Carries one authentication result from the dialogs callback to the idle handler on the agent
// thread. `text` is a strdup copy, or null, and auth_callback_s2 frees it.
struct AuthOutcome {
    XtarvoBasicSession *object;
    char *text;
    int status;
};

// When null, start_auth calls vxtoken_gui_authenticate. The function is loaded again at every
// start_auth, so a replacement affects only later logins.
std::atomic<xtarvo_authenticate_fn> authenticator{nullptr};

}  // namespace

void xtarvo_set_authenticator(xtarvo_authenticate_fn fn) { authenticator = fn; }

// Creates the session record with this object as its owner and throws std::bad_alloc when that
// fails, so no object exists without a record. The record is published through `s` when given, and
// a parent lists it as a child, which also takes one reference on the parent.
XtarvoBasicSession::XtarvoBasicSession(xtarvo_session **s, void *userData, XtarvoBasicSession *parentObject)
    : parent(parentObject), session(xtarvo_session_new(userData, this, true))
{
    if (session == nullptr)
        throw std::bad_alloc();
    if (s)
        *s = session;
    if (parent)
        parent->registerChildSession(session);
}

XtarvoBasicSession::~XtarvoBasicSession()
{
    // This drops the reference the parent took in registerChildSession. An aborted child skips it,
    // because abortAllChildren already dropped that reference when it took the child off the list.
    if (parent && !(session->flags & XTARVO_SESSION_ABORT))
        parent->free_session();
}

void XtarvoBasicSession::registerChildSession(xtarvo_session *child)
{
    // A null child is ignored and takes no reference.
    if (child == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Each entry in `children` stands for one reference on this object, dropped when the entry
    // leaves through abortAllChildren or the child's destructor.
    children.push_back(child);
    add_ref();
}

int XtarvoBasicSession::add_ref() { return xtarvo_session_add_ref(session); }

int XtarvoBasicSession::free_session() { return xtarvo_free(session); }

xtarvo_completion_fn XtarvoBasicSession::completionCallback() const
{
    // A child completes through child_finish_callback_s so that its parent hears of the end; a
    // top-level operation uses the library-wide callback.
    return parent ? child_finish_callback_s : xtarvo_state().callback.load();
}

size_t XtarvoBasicSession::pendingCount()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return pending.size();
}

// The record is detached under the lock, so a reply that arrives afterwards finds a null pointer
// in reply_callback_s and returns at once. Only the caller that finds `ts` in the list drops its
// reference, so the reference is dropped once even when two paths race.
bool XtarvoBasicSession::removePending(vexlor_session_async *ts)
{
    PendingRequest *record = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        auto it = std::find(pending.begin(), pending.end(), ts);
        if (it == pending.end())
            return false;
        pending.erase(it);
        record = static_cast<PendingRequest *>(vexlora_session_get_ptr(ts));
        vexlora_session_set_ptr(ts, nullptr);
    }
    delete record;
    free_session();
    return true;
}

void XtarvoBasicSession::destroyPending()
{
    // The list is taken whole under the lock. Transport sessions are destroyed outside it.
    std::vector<vexlor_session_async *> all;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        all.swap(pending);
    }
    for (vexlor_session_async *ts : all) {
        delete static_cast<PendingRequest *>(vexlora_session_get_ptr(ts));
        vexlora_session_set_ptr(ts, nullptr);
        vexlora_destroy_session(ts);
    }
    // Each pending session held one reference on the record; the caller of
    // this function holds one of its own, so these drops never free it.
    for (size_t i = 0; i < all.size(); ++i)
        free_session();
}

int XtarvoBasicSession::send_request(RequestTarvoV3_PR command, void *value, size_t size, ReplyTarvoV3_PR expected,
                                     long *sid)
{
    // `size` must fit the union of RequestTarvoV3, because it is copied over that union unchecked.
    if (command < 1 || command > kRequestAlternatives || value == nullptr ||
        size > sizeof(RequestTarvoV3_t::RequestTarvoV3_u)) {
        XTLOG(XLOG_ERROR, "Call to XtarvoBasicSession::send_request with wrong commandType or pCommandStruct");
        return XTARVO_E_PARAMS;
    }
    XtarvoState &state = xtarvo_state();
    Request_t request;
    // Zeroing first leaves every byte of the union beyond `size` at 0.
    std::memset(&request, 0, sizeof request);
    request.present = Request_PR_tarvov3;
    request.choice.tarvov3.present = command;
    std::memcpy(&request.choice.tarvov3.choice, value, size);

    vexlor_session_async *ts = nullptr;
    bool fresh = false;
    // Only transport sessions of this object that are still pending can be continued. An unknown
    // *sid gets a fresh session, and *sid is overwritten with the new sid.
    if (sid != nullptr && *sid != 0) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        for (vexlor_session_async *p : pending) {
            if (static_cast<long>(vexlora_session_get_sid(p)) == *sid) {
                ts = p;
                break;
            }
        }
    }
    if (ts == nullptr) {
        ts = vexlora_create_session(state.channel, reply_callback_s, 0);
        if (ts == nullptr) {
            XTLOG(XLOG_ERROR, "Failed to create vxtransport session");
            return XTARVO_E_INTERNAL;
        }
        // The record and the reference taken here are released together by removePending or
        // destroyPending.
        vexlora_session_set_ptr(ts, new PendingRequest{this, expected});
        fresh = true;
        // Registered before the request leaves, so a fast reply finds it.
        std::lock_guard<std::recursive_mutex> guard(lock);
        pending.push_back(ts);
        add_ref();
    }
    // Read before sending: once the request is out, its reply may end the
    // transport session on the agent thread.
    // The sid is stored before the request leaves too: its reply may be
    // handled before this thread runs again.
    const long newSid = static_cast<long>(vexlora_session_get_sid(ts));
    const long oldSid = sid != nullptr ? *sid : 0;
    if (sid != nullptr)
        *sid = newSid;
    int rc = vexlora_send_struct(ts, &asn_DEF_Request, &request, state.requestTimeoutMs);
    if (rc != 0) {
        // A reused session stays pending. Only a fresh one is removed, and only if it is still
        // listed: a reply path may already have removed it.
        if (sid != nullptr)
            *sid = oldSid;
        if (fresh && removePending(ts))
            vexlora_destroy_session(ts);
        XTLOG(XLOG_ERROR, "Sending failed with error: %d", rc);
        return XTARVO_E_CONNECTION;
    }
    return 0;
}

// Runs on the agent thread. Returning 1 tells the transport to end `ts`; 0 leaves it alone. A null
// record means the session was already removed.
long XtarvoBasicSession::reply_callback_s(vexlor_session_async *ts, const unsigned char *data, size_t length)
{
    auto *record = static_cast<PendingRequest *>(vexlora_session_get_ptr(ts));
    if (record == nullptr)
        return 1;
    XtarvoBasicSession *self = record->object;
    long sid = static_cast<long>(vexlora_session_get_sid(ts));
    if (self->aborted()) {
        self->removePending(ts);
        return 1;
    }
    // This reference keeps the object alive while handlers run that may complete the operation.
    // The matching free_session is at the end.
    self->add_ref();
    long result = 0;
    if (data == nullptr) {
        XTLOG(XLOG_WARNING, "Request to the Xtarvo server timed out %08lx", static_cast<unsigned long>(sid));
        self->removePending(ts);
        self->onTimeout(sid);
        result = 1;
    } else {
        auto decoded = xtarvo::asn1::decodeWhole<Reply_t>(asn_DEF_Reply, data, length);
        // Trailing bytes after a valid message count as undecodable too. The result is 0 because
        // report_error has already ended every pending transport session, this one included.
        if (!decoded.ok() || decoded.consumed != length) {
            self->report_error(XTARVO_E_REPLY, "Server sent invalid message (cannot decode)");
            result = 0;
        } else {
            // It starts at 1 so the exception path falls through to removePending. After
            // report_error that finds nothing, and the result is 0.
            long endSession = 1;
            try {
                endSession = self->reply_callback(ts, decoded.value.get(), record);
            } catch (const std::exception &e) {
                // A reply the operation cannot handle (a description it
                // cannot build, an allocation it cannot make) fails that
                // operation alone.
                self->report_error(XTARVO_E_INTERNAL, "Cannot handle the server's reply: %s", e.what());
            } catch (...) {
                self->report_error(XTARVO_E_INTERNAL, "Cannot handle the server's reply");
            }
            decoded.value.reset();
            // 0 from the handler keeps the session open for a later reply on the same sid.
            if (endSession == 0)
                result = 0;
            else if (self->removePending(ts))
                result = 1;
            else
                result = 0;  // completed meanwhile: its sessions are gone already
        }
    }
    self->free_session();
    return result;
}

// A wait reply only extends the time-out and keeps the session. Server errors go to onServerError.
// Any other kind must match the kind send_request was told to expect, unless that was 0.
long XtarvoBasicSession::reply_callback(vexlor_session_async *ts, Reply_t *reply, PendingRequest *record)
{
    long sid = static_cast<long>(vexlora_session_get_sid(ts));
    if (reply->present != Reply_PR_tarvov3) {
        report_error(XTARVO_E_INTERNAL, "Server sent invalid message (unsupported protocol version)");
        return 1;
    }
    ReplyTarvoV3_t &v3 = reply->choice.tarvov3;
    if (v3.present == ReplyTarvoV3_PR_wait) {
        XTLOG(XLOG_DEBUG, "Wait extension");
        vexlora_wait_extend(ts, xtarvo_state().requestTimeoutMs);
        return 0;
    }
    if (v3.present == ReplyTarvoV3_PR_error)
        return onServerError(sid, &v3.choice.error);
    if (record->expected != 0 && v3.present != record->expected) {
        report_error(XTARVO_E_INTERNAL, "Invalid reply information %d, expected %d", static_cast<int>(v3.present),
                     static_cast<int>(record->expected));
        return 1;
    }
    XTLOG(XLOG_DEBUG, "Have reply for request %lx", static_cast<unsigned long>(sid));
    return onReply(sid, &v3);
}

void XtarvoBasicSession::report_error(int code, const char *format, ...)
{
    // Pending sessions end before the completion is reported, so no later reply reaches an
    // operation that is already over.
    destroyPending();
    va_list args;
    va_start(args, format);
    xtarvo_session_report_errorv(session, code, format, args, completionCallback());
    va_end(args);
}

long XtarvoBasicSession::onServerError(long, Error_t *error)
{
    long code = error->code;
    report_error(static_cast<int>(xtarvo_translate_server_error(code)), "Server reports (%ld): %s", code,
                 xtarvo_get_server_error_name(code));
    return 1;
}

long XtarvoBasicSession::onTimeout(long)
{
    report_error(XTARVO_E_TIMEOUT, "Call to the Xtarvo server timed out");
    return 1;
}

long XtarvoBasicSession::onReply(long, ReplyTarvoV3_t *)
{
    XTLOG(XLOG_ERROR, "Unexpected call to XtarvoBasicSession::onReply");
    return 1;
}

void XtarvoBasicSession::deferredInit() { XTLOG(XLOG_ERROR, "Unexpected call to XtarvoBasicSession::deferredInit"); }

void XtarvoBasicSession::onAuth(const char *) { XTLOG(XLOG_ERROR, "Unexpected call to XtarvoBasicSession::onAuth"); }

void XtarvoBasicSession::onChildFinished(int code, const char *text)
{
    // `text` is passed as the result with its length, or with size 0 when it is null.
    onChildFinished(nullptr, code, const_cast<char *>(text), text ? std::strlen(text) : 0);
}

void XtarvoBasicSession::onChildFinished(XtarvoBasicSession *, int, void *, unsigned long)
{
    XTLOG(XLOG_ERROR, "Unexpected call to XtarvoBasicSession::onChildFinished");
}

void XtarvoBasicSession::onAbort()
{
    report_error(XTARVO_E_ABORTED, "The operation was aborted");
    if (xtarvo_state().gui)
        vxtoken_gui_abort_all_calls(xtarvo_state().gui);
}

void XtarvoBasicSession::onProgress(unsigned long) {}

// Only growth is reported as a delta. Example: 30 to 50 calls onProgress(20); 50 to 40 stores 40
// and calls onProgress(0).
void XtarvoBasicSession::setProgress(unsigned long value)
{
    if (value == session->progress)
        return;
    unsigned long delta = value > session->progress ? value - session->progress : 0;
    session->progress = value;
    onProgress(delta);
}

void XtarvoBasicSession::abortAllChildren()
{
    // One child is taken per pass with the lock released before xtarvo_abort. The list is read
    // again each pass, so a child that finished meanwhile is not aborted. Each pass drops that
    // child's reference on this object.
    for (;;) {
        xtarvo_session *child = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            if (children.empty())
                break;
            child = children.front();
            children.erase(children.begin());
        }
        xtarvo_abort(child);
        free_session();
    }
}

void XtarvoBasicSession::child_finish_callback_s(xtarvo_session *child)
{
    // A child without an owner or parent is only logged.
    auto *object = static_cast<XtarvoBasicSession *>(child->owner);
    XtarvoBasicSession *parentObject = object ? object->parent : nullptr;
    if (parentObject == nullptr) {
        XTLOG(XLOG_ERROR, "child_finish_callback_s called for session with no parent");
        return;
    }
    // An aborted child is skipped: abortAllChildren has already taken it off the list.
    if (child->flags & XTARVO_SESSION_ABORT)
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(parentObject->lock);
        auto &list = parentObject->children;
        list.erase(std::remove(list.begin(), list.end(), child), list.end());
    }
    // The child leaves the list even when the parent is aborted, but only a parent that is not
    // aborted hears of the end.
    if (!parentObject->aborted())
        parentObject->onChildFinished(object, child->code, child->result, child->result_size);
}

void XtarvoBasicSession::scheduleDeferredInit()
{
    // This reference is held until deferredInit_s has run.
    add_ref();
    vexlora_add_idle_handler(deferredInit_s, this);
}

void XtarvoBasicSession::deferredInit_s(void *object)
{
    auto *self = static_cast<XtarvoBasicSession *>(object);
    // The handler removes itself, so deferredInit runs at most once per scheduling.
    vexlora_remove_idle_handler(deferredInit_s, object);
    if (!self->aborted())
        self->deferredInit();
    // When deferredInit completed the operation, the abort flag is set, so later callbacks for
    // this object see aborted() and return early.
    if (self->finished())
        __atomic_fetch_or(&self->session->flags, XTARVO_SESSION_ABORT, __ATOMIC_ACQ_REL);
    self->free_session();
}

int XtarvoBasicSession::start_auth(const char *ticket)
{
    // This reference keeps the object alive for auth_callback_s; a synchronous failure releases it
    // here.
    add_ref();
    xtarvo_authenticate_fn fn = authenticator.load();
    int rc = fn ? fn(xtarvo_state().gui, ticket, nullptr, auth_callback_s, this)
                : vxtoken_gui_authenticate(xtarvo_state().gui, ticket, nullptr, auth_callback_s, this);
    if (rc != 0) {
        free_session();
        return rc;
    }
    return 0;
}

// Example: now 1000 and a ttl of 3600 give ticket_expires 4600. When the operation is aborted,
// nothing is queued and `text` is not copied.
void XtarvoBasicSession::auth_callback_s(int status, const char *text, void *object)
{
    auto *self = static_cast<XtarvoBasicSession *>(object);
    if (!self->aborted()) {
        if (status == halvane::wire::frontend::status::kOk) {
            timeval tv{};
            gettimeofday(&tv, nullptr);
            // The lifetime is the server's number: one past the clock's
            // range keeps the ticket for as long as the clock can tell.
            const long now = static_cast<long>(tv.tv_sec);
            ticket_expires = ticket_ttl > std::numeric_limits<long>::max() - now ? std::numeric_limits<long>::max()
                                                                                 : now + ticket_ttl;
        }
        // Both outcomes continue on the agent thread: a refusal ends the
        // operation's transport sessions, which only that thread may touch.
        auto *holder = new AuthOutcome{self, text ? strdup(text) : nullptr, status};
        // The idle handler holds its own reference; free_session below releases the one start_auth
        // took.
        self->add_ref();
        vexlora_add_idle_handler(auth_callback_s2, holder);
    }
    self->free_session();
}

void XtarvoBasicSession::queue_blank_ticket()
{
    // Takes the same path as a successful login with null text, but leaves ticket_expires as it
    // is.
    auto *holder = new AuthOutcome{this, nullptr, halvane::wire::frontend::status::kOk};
    add_ref();
    vexlora_add_idle_handler(auth_callback_s2, holder);
}

void XtarvoBasicSession::auth_callback_s2(void *data)
{
    auto *holder = static_cast<AuthOutcome *>(data);
    // The handler removes itself, so it runs once per queued outcome. The holder and its text are
    // freed after the object's reference is dropped.
    vexlora_remove_idle_handler(auth_callback_s2, data);
    XtarvoBasicSession *self = holder->object;
    if (!self->aborted()) {
        if (holder->status == halvane::wire::frontend::status::kOk)
            self->onAuth(holder->text ? holder->text : "");
        else
            self->report_error(XTARVO_E_AUTH, "Authentication failed: %s", holder->text ? holder->text : "");
    }
    self->free_session();
    std::free(holder->text);
    delete holder;
}

void XtarvoBasicSession::onDisconnect()
{
    // The cached ticket lifetime and the options flag are cleared for all request objects. Dialogs
    // still in progress are cancelled.
    ticket_expires = 0;
    ticket_ttl = 0;
    have_options = false;
    if (xtarvo_state().gui)
        vxtoken_gui_abort_all_calls(xtarvo_state().gui);
}

// ------------------------------------------------------------- negotiation

namespace {

// `Request` {`tarvov1`: {`versions`: the supported versions}}, DER-encoded.
bool encodeVersionsRequest(std::vector<uint8_t> &out)
{
    // The version list points into the local vectors, which outlive derEncode, so the ASN.1
    // request owns nothing to free.
    Request_t request;
    std::memset(&request, 0, sizeof request);
    request.present = Request_PR_tarvov1;
    request.choice.tarvov1.present = RequestTarvoV1_PR_versions;
    std::vector<long> versions(XtarvoBasicSession::supported_versions,
                               XtarvoBasicSession::supported_versions + XtarvoBasicSession::supported_versions_count);
    std::vector<long *> pointers;
    for (long &v : versions)
        pointers.push_back(&v);
    auto &list = request.choice.tarvov1.choice.versions.list;
    list.array = pointers.data();
    list.count = static_cast<int>(pointers.size());
    list.size = list.count;
    return halvane::asn1::derEncode(asn_DEF_Request, &request, out);
}

}  // namespace

// Blocks on `event` until versions_callback_s stores `result` and sets it, so the event must exist
// before the call. The transport session carries `this` to that callback.
int XtarvoNegotiateVersion::negotiateVersion()
{
    if (event == nullptr) {
        XTLOG(XLOG_ERROR, "Failed to create event");
        return XTARVO_E_INTERNAL;
    }
    XtarvoState &state = xtarvo_state();
    std::vector<uint8_t> request;
    if (!encodeVersionsRequest(request)) {
        XTLOG(XLOG_ERROR, "Sending failed with error: %d", VEXLORA_EENCODE);
        return XTARVO_E_CONNECTION;
    }
    vexlor_session_async *ts = vexlora_create_session(state.channel, versions_callback_s, 0);
    if (ts == nullptr) {
        XTLOG(XLOG_ERROR, "Failed to create vxtransport session");
        return XTARVO_E_INTERNAL;
    }
    vexlora_session_set_ptr(ts, this);
    int rc = vexlora_send(ts, request.data(), request.size(), state.requestTimeoutMs);
    // On a send failure the session is destroyed and nothing is waited for.
    if (rc != 0) {
        vexlora_destroy_session(ts);
        XTLOG(XLOG_ERROR, "Sending failed with error: %d", rc);
        return XTARVO_E_CONNECTION;
    }
    xtarvo_wait_event(event);
    return result;
}

int XtarvoNegotiateVersion::renegotiate()
{
    XtarvoState &state = xtarvo_state();
    std::vector<uint8_t> request;
    if (!encodeVersionsRequest(request)) {
        XTLOG(XLOG_ERROR, "Sending failed with error: %d", VEXLORA_EENCODE);
        return XTARVO_E_CONNECTION;
    }
    // No object pointer is stored: the answer goes to a temporary object in
    // renegotiate_callback_s.
    vexlor_session_async *ts = vexlora_create_session(state.channel, renegotiate_callback_s, 0);
    if (ts == nullptr) {
        XTLOG(XLOG_ERROR, "Failed to create vxtransport session");
        return XTARVO_E_INTERNAL;
    }
    // vexlora_send_first puts this request ahead of requests already queued on the channel.
    int rc = vexlora_send_first(ts, request.data(), request.size(), state.requestTimeoutMs);
    if (rc != 0) {
        vexlora_destroy_session(ts);
        XTLOG(XLOG_ERROR, "Sending failed with error: %d", rc);
        return XTARVO_E_CONNECTION;
    }
    return 0;
}

long XtarvoNegotiateVersion::renegotiate_callback_s(vexlor_session_async *, const unsigned char *data, size_t length)
{
    // A temporary object is enough here: its `event` and `result` are never used, and the outcome
    // is only logged.
    XtarvoNegotiateVersion answer;
    int rc = answer.versions_callback(data, length);
    if (rc != 0)
        XTLOG(XLOG_ERROR, "Version negotiation on the new connection failed (%d)", rc);
    return 1;
}

long XtarvoNegotiateVersion::versions_callback_s(vexlor_session_async *ts, const unsigned char *data, size_t length)
{
    auto *self = static_cast<XtarvoNegotiateVersion *>(vexlora_session_get_ptr(ts));
    if (self == nullptr) {
        XTLOG(XLOG_ERROR, "Error in getting class pointer from vxtransport session.");
        return 1;
    }
    // Detaching the pointer makes a repeated callback on this session return early. `result` is
    // stored before the event is set, so the waiting thread reads the final value.
    vexlora_session_set_ptr(ts, nullptr);
    self->result = self->versions_callback(data, length);
    xtarvo_set_event(self->event);
    return 1;
}

// Null data means the request timed out. A reply must decode whole, be a version-1 reply, and
// choose supported_versions[0]. A server error code is translated into the library's error code.
int XtarvoNegotiateVersion::versions_callback(const unsigned char *data, size_t length)
{
    if (data == nullptr) {
        XTLOG(XLOG_WARNING, "Versions request to the Xtarvo server timed out");
        return XTARVO_E_TIMEOUT;
    }
    auto decoded = xtarvo::asn1::decodeWhole<Reply_t>(asn_DEF_Reply, data, length);
    if (!decoded.ok() || decoded.consumed != length) {
        XTLOG(XLOG_ERROR, "Server sent invalid message (cannot decode)");
        return XTARVO_E_REPLY;
    }
    const Reply_t &reply = *decoded.value;
    if (reply.present != Reply_PR_tarvov1) {
        XTLOG(XLOG_ERROR, "Server sent invalid message (wrong protocol version)");
        return XTARVO_E_INTERNAL;
    }
    const ReplyTarvoV1_t &v1 = reply.choice.tarvov1;
    switch (v1.present) {
    case ReplyTarvoV1_PR_useversion:
        if (v1.choice.useversion != XtarvoBasicSession::supported_versions[0]) {
            XTLOG(XLOG_ERROR, "Server replied with unsupported protocol version %d",
                  static_cast<int>(v1.choice.useversion));
            return XTARVO_E_REPLY;
        }
        XTLOG(XLOG_INFO, "Negotiated protocol %d", static_cast<int>(v1.choice.useversion));
        return 0;
    case ReplyTarvoV1_PR_error: {
        long code = v1.choice.error.code;
        XTLOG(XLOG_ERROR, "Server reports (%ld): %s", code, xtarvo_get_server_error_name(code));
        return static_cast<int>(xtarvo_translate_server_error(code));
    }
    default:
        XTLOG(XLOG_ERROR, "Server sent invalid message (wrong reply type)");
        return XTARVO_E_INTERNAL;
    }
}
