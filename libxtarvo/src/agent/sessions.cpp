// Sessions of a channel: their ids, their records, their deadlines, and
// the messages sent on them.
#include "agent/agent_internal.h"

#include <new>

#include "asn1_codec.h"
#include "xtarvo_decode.h"

using namespace agent_internal;

namespace {

// Steps a counter inside sidMask and skips 0 and any id already in use. Setting the bits outside
// the mask makes the +1 carry out of the mask, where the AND drops it. With mask 0x7fffffff and
// counter 0x7fffffff, that id is handed out and the counter wraps to 0. The next call skips 0 and
// returns 1.
uint64_t nextSid(vexlor_channel_async *c)
{
    for (;;) {
        uint64_t sid = c->nextSid;
        c->nextSid = ((c->nextSid | ~c->sidMask) + 1) & c->sidMask;
        if (sid != 0 && c->sessions.find(sid) == c->sessions.end())
            return sid;
    }
}

}  // namespace

// Runs the callback guarded and returns its answer. If the callback throws, it is called once more
// with null data, as if the session had expired, unless the data was already null. The session is
// then ended by returning 1.
long agent_internal::callSession(vexlor_session_async *s, const unsigned char *data, size_t length)
{
    static const std::string none;
    const std::string &name = s->channel ? s->channel->name : none;
    long endSession = 1;
    if (guarded(name, "Session callback", [&] { endSession = s->callback(s, data, length); }))
        return endSession;
    if (data != nullptr)
        guarded(name, "Session callback", [&] { s->callback(s, nullptr, 0); });
    return 1;
}

// The release hook frees what ptr points to before the record itself is deleted.
void agent_internal::freeSession(vexlor_session_async *s)
{
    if (s->release)
        s->release(s->ptr);
    delete s;
}

// The caller holds the channel mutex. The map entry is erased only while it still points at this
// session. A session that checkTimeouts is expiring is only marked destroyed, because
// checkTimeouts frees it after its callbacks and freeing it here would free it twice.
void agent_internal::destroyLocked(vexlor_channel_async *c, vexlor_session_async *s)
{
    auto it = c->sessions.find(s->sid);
    if (it != c->sessions.end() && it->second == s)
        c->sessions.erase(it);
    if (s->expiring) {
        s->destroyed = true;
        return;
    }
    freeSession(s);
}

void agent_internal::checkTimeouts(vexlor_channel_async *c, int64_t now)
{
    // Runs at most once per kVexloraCheckIntervalMs, however often the agent loop calls it.
    if (now - c->lastCheckMs < kVexloraCheckIntervalMs)
        return;
    c->lastCheckMs = now;
    std::vector<Ping> expiredPings;
    std::vector<vexlor_session_async *> expired;
    {
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        for (auto it = c->pings.begin(); it != c->pings.end();) {
            // A ping sent at 1000 ms with a 500 ms timeout is expired from 1500 ms on.
            if (now - it->sentMs >= it->timeoutMs) {
                expiredPings.push_back(*it);
                it = c->pings.erase(it);
            } else {
                ++it;
            }
        }
        // Every expired session is taken out before any callback runs: a
        // callback may end other sessions of the same request.
        for (auto it = c->sessions.begin(); it != c->sessions.end();) {
            vexlor_session_async *s = it->second;
            // A deadline of 0 means the session waits with no time limit.
            if (s->deadlineMs != 0 && s->deadlineMs <= now) {
                s->expiring = true;
                expired.push_back(s);
                it = c->sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Callbacks run after the mutex is released, so they may send or destroy sessions. An expired
    // ping reports -1 instead of a round trip.
    for (const Ping &p : expiredPings) {
        if (p.callback)
            guarded(c->name, "Ping callback", [&] { p.callback(p.tid, -1); });
    }
    for (vexlor_session_async *s : expired) {
        // A session destroyed by an earlier callback in this loop gets no expiry callback.
        if (!s->destroyed && s->callback)
            callSession(s, nullptr, 0);
    }
    // Freeing waits until all callbacks have run, because the destroyed flag of later sessions is
    // still read in the loop above.
    for (vexlor_session_async *s : expired)
        freeSession(s);
}

vexlor_session_async *vexlora_create_session(vexlor_channel_async *channel, vexlora_session_fn callback, uint64_t tid)
{
    if (channel == nullptr)
        return nullptr;
    // A failed allocation returns null instead of throwing, so the C callers see null.
    auto *s = new (std::nothrow) vexlor_session_async;
    if (s == nullptr)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    s->sid = nextSid(channel);
    // Tid 0 asks for a fresh one from the channel's counter, which vexlora_ping shares.
    s->tid = tid ? tid : ++channel->nextTid;
    s->channel = channel;
    s->callback = callback;
    channel->sessions[s->sid] = s;
    return s;
}

int vexlora_destroy_session(vexlor_session_async *session)
{
    if (session == nullptr)
        return 0;
    vexlor_channel_async *c = session->channel;
    std::lock_guard<std::recursive_mutex> lock(c->mutex);
    destroyLocked(c, session);
    return 0;
}

uint64_t vexlora_session_get_sid(vexlor_session_async *session) { return session ? session->sid : 0; }

// The map is re-keyed only while the session is registered under its old sid. A session already
// taken out of the map just gets the new id.
void vexlora_session_set_sid(vexlor_session_async *session, uint64_t sid)
{
    if (session == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> lock(session->channel->mutex);
    auto &map = session->channel->sessions;
    auto it = map.find(session->sid);
    if (it != map.end() && it->second == session) {
        map.erase(it);
        map[sid] = session;
    }
    session->sid = sid;
}

uint64_t vexlora_session_get_tid(vexlor_session_async *session) { return session ? session->tid : 0; }

void vexlora_session_set_tid(vexlor_session_async *session, uint64_t tid)
{
    if (session)
        session->tid = tid;
}

void *vexlora_session_get_ptr(vexlor_session_async *session) { return session ? session->ptr : nullptr; }

void vexlora_session_set_ptr(vexlor_session_async *session, void *ptr)
{
    if (session)
        session->ptr = ptr;
}

vexlor_channel_async *vexlora_session_get_channel(vexlor_session_async *session)
{
    return session ? session->channel : nullptr;
}

namespace {

// Wraps data in a `Message` for the session and queues it, behind the
// queued output or (first) ahead of it while nothing was written on the
// connection yet.
int queueMessage(vexlor_session_async *session, const void *data, size_t length, unsigned timeoutMs, bool first)
{
    if (session == nullptr)
        return VEXLORA_ENOCHANNEL;
    vexlor_channel_async *c = session->channel;
    if (length > kVexloraMaxBuffer)
        return VEXLORA_EFULL;
    // The transparent ID is left out of the message when tid is 0. The local tid only has to live
    // until derEncode has copied the message into encoded.
    Message_t m{};
    m.sessionID = static_cast<long>(session->sid);
    long tid = static_cast<long>(session->tid);
    if (session->tid != 0)
        m.transparentID = &tid;
    m.messageData.buf = static_cast<uint8_t *>(const_cast<void *>(data));
    m.messageData.size = static_cast<int>(length);
    std::vector<uint8_t> encoded;
    if (!halvane::asn1::derEncode(asn_DEF_Message, &m, encoded)) {
        VXTLOG(XLOG_ERROR, "%s: Error encoding message.", c->name.c_str());
        return VEXLORA_EENCODE;
    }
    VXTLOG(XLOG_DEBUG, "%s: Sending message sid=%08lx tid=%08lx len=%ld", c->name.c_str(),
           static_cast<unsigned long>(session->sid), static_cast<unsigned long>(session->tid),
           static_cast<long>(length));
    // The deadline is set before the message is queued: once it is queued,
    // the reply may end the session on the agent thread at any moment.
    int64_t previous = session->deadlineMs;
    // Timeout 0 keeps whatever deadline the session already had.
    if (timeoutMs != 0)
        session->deadlineMs = nowMs() + timeoutMs;
    {
        std::lock_guard<std::mutex> lock(c->outMutex);
        // Ahead of the queue only while no byte of it has left: a message
        // cut in two by a partial send must stay whole on the wire.
        const bool ahead = first && c->sent == 0 && c->pendingTlsSend == 0;
        const bool queued =
            ahead ? c->out.prepend(encoded.data(), encoded.size()) : c->out.write(encoded.data(), encoded.size());
        if (!queued) {
            // The old deadline is put back when the queue refuses the message, so a send that
            // never happened cannot expire the session.
            session->deadlineMs = previous;
            return VEXLORA_EFULL;
        }
    }
    // Wakes the agent thread so it writes the queued bytes.
    wake();
    return VEXLORA_OK;
}

}  // namespace

int vexlora_send(vexlor_session_async *session, const void *data, size_t length, unsigned timeoutMs)
{
    return queueMessage(session, data, length, timeoutMs, false);
}

int vexlora_send_first(vexlor_session_async *session, const void *data, size_t length, unsigned timeoutMs)
{
    return queueMessage(session, data, length, timeoutMs, true);
}

// The value is DER-encoded first, and queueMessage then wraps that encoding in a second Message
// encoding.
int vexlora_send_struct(vexlor_session_async *session, asn_TYPE_descriptor_s *type, const void *value,
                        unsigned timeoutMs)
{
    std::vector<uint8_t> encoded;
    if (type == nullptr || !halvane::asn1::derEncode(*type, value, encoded))
        return VEXLORA_EENCODE;
    return vexlora_send(session, encoded.data(), encoded.size(), timeoutMs);
}

namespace {

// A decoded reply of whatever type the caller named.
struct OpaqueValue;

// What vexlora_send_struct_simple attaches to its session.
struct StructReceiver {
    asn_TYPE_descriptor_s *replyType;
    vexlora_struct_fn callback;
    void *ptr;
};

void releaseStructReceiver(void *record) { delete static_cast<StructReceiver *>(record); }

}  // namespace

// Creates a session that lives until its callback ends it. A null channel yields
// VEXLORA_ENOCHANNEL, and any other creation failure yields VEXLORA_ENOMEM.
int vexlora_send_simple(vexlor_channel_async *channel, const void *data, size_t length, unsigned timeoutMs,
                        uint64_t tid, vexlora_session_fn callback, void *ptr)
{
    vexlor_session_async *s = vexlora_create_session(channel, callback, tid);
    if (s == nullptr)
        return channel == nullptr ? VEXLORA_ENOCHANNEL : VEXLORA_ENOMEM;
    s->ptr = ptr;
    int rc = vexlora_send(s, data, length, timeoutMs);
    // A session whose request never left would wait for ever.
    if (rc != VEXLORA_OK)
        vexlora_destroy_session(s);
    return rc;
}

// Null data, from expiry or a throwing callback, reaches the user callback with a null value. So
// does a reply that fails to decode or is not consumed to the last byte. The decoded value is
// owned by decoded and lives only for the call. The user callback's answer decides whether the
// session ends.
long vexlora_struct_rcv_callback(vexlor_session_async *session, const unsigned char *data, size_t length)
{
    auto *r = static_cast<StructReceiver *>(session->ptr);
    if (r == nullptr || r->callback == nullptr)
        return 1;
    if (data == nullptr)
        return r->callback(session, r->replyType, nullptr, r->ptr);
    auto decoded = xtarvo::asn1::decodeWhole<OpaqueValue>(*r->replyType, data, length);
    if (!decoded.ok() || decoded.consumed != length)
        return r->callback(session, r->replyType, nullptr, r->ptr);
    return r->callback(session, r->replyType, decoded.value.get(), r->ptr);
}

int vexlora_send_struct_simple(vexlor_channel_async *channel, asn_TYPE_descriptor_s *requestType,
                               asn_TYPE_descriptor_s *replyType, const void *value, unsigned timeoutMs, uint64_t tid,
                               vexlora_struct_fn callback, void *ptr)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    std::vector<uint8_t> encoded;
    if (requestType == nullptr || replyType == nullptr || !halvane::asn1::derEncode(*requestType, value, encoded))
        return VEXLORA_EENCODE;
    vexlor_session_async *s = vexlora_create_session(channel, vexlora_struct_rcv_callback, tid);
    if (s == nullptr)
        return VEXLORA_ENOMEM;
    // The receiver is deleted through the release hook whenever the session is freed, by destroy,
    // expiry or the error path below.
    s->ptr = new StructReceiver{replyType, callback, ptr};
    s->release = releaseStructReceiver;
    int rc = vexlora_send(s, encoded.data(), encoded.size(), timeoutMs);
    if (rc != VEXLORA_OK)
        vexlora_destroy_session(s);
    return rc;
}

// The new deadline counts from now, not from the old deadline. ms 0 leaves the deadline untouched.
int vexlora_wait_extend(vexlor_session_async *session, unsigned ms)
{
    if (session == nullptr || ms == 0)
        return 0;
    session->deadlineMs = nowMs() + ms;
    return 0;
}

// Raw bytes are queued behind the other output with no Message envelope and no session.
int vexlora_send_raw(vexlor_channel_async *channel, const void *data, size_t length)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    VXTLOG(XLOG_DEBUG, "%s: Sending raw data len=%ld", channel->name.c_str(), static_cast<long>(length));
    std::lock_guard<std::mutex> lock(channel->outMutex);
    return channel->out.write(data, length) ? VEXLORA_OK : VEXLORA_EFULL;
}
