// A connected channel's input and output: the socket (or its TLS session)
// read into the input buffer and the output buffer written out; the input
// cut into `Message` frames, each handed to the session it belongs to (a
// new one for a session the server starts), or all of it to the raw
// consumer of a storage connection.
#include "agent/agent_internal.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "xtarvo_wire.h"

using namespace agent_internal;

namespace {

void processMessage(vexlor_channel_async *c, const Message_t &m)
{
    uint64_t sid = static_cast<uint64_t>(m.sessionID);
    uint64_t tid = m.transparentID ? static_cast<uint64_t>(*m.transparentID) : 0;
    VXTLOG(XLOG_DEBUG, "%s: Processing message SID=%08lx len=%d", c->name.c_str(), static_cast<unsigned long>(sid),
           m.messageData.size);
    vexlor_session_async *s = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        if (sid == xtarvo::wire::kServiceSession) {
            s = c->service;
        } else {
            auto it = c->sessions.find(sid);
            if (it != c->sessions.end()) {
                s = it->second;
            } else {
                s = new vexlor_session_async;
                s->sid = sid;
                s->channel = c;
                s->callback = c->serverCallback;
                s->ptr = c->serverData;
                c->sessions[sid] = s;
            }
        }
        s->tid = tid;
    }
    static const unsigned char empty[1] = {0};
    const unsigned char *data = m.messageData.buf ? m.messageData.buf : empty;
    long endSession = s->callback ? callSession(s, data, static_cast<size_t>(m.messageData.size)) : 1;
    if (endSession != 0 && s != c->service) {
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        auto it = c->sessions.find(sid);
        if (it != c->sessions.end() && it->second == s)
            destroyLocked(c, s);
    }
}

}  // namespace

void agent_internal::decodeFrames(vexlor_channel_async *c)
{
    while (c->in.size() > 0 && c->state >= VEXLORA_STATE_HANDSHAKE) {
        if (c->raw) {
            size_t taken = 0;
            if (!guarded(c->name, "Reply handler",
                         [&] { taken = c->raw(c, c->rawData, c->in.data(), c->in.size()); })) {
                // How far the handler got in the stream is unknown, so
                // nothing after it can be read as a reply: the connection
                // goes, and with it only the requests it carried.
                channelClose(c, true);
                return;
            }
            c->in.processed(taken > c->in.size() ? c->in.size() : taken);
            return;
        }
        size_t consumed = 0;
        Message_t *message = nullptr;
        VexloraFrame status = vexlora_next_frame(c->in.data(), c->in.size(), consumed, &message);
        if (status == VexloraFrame::More)
            return;  // incomplete: wait for more input
        if (status == VexloraFrame::Bad) {
            VXTLOG(XLOG_ERROR, "%s: Message decoding failed.", c->name.c_str());
            channelClose(c, true);
            return;
        }
        processMessage(c, *message);
        ASN_STRUCT_FREE(asn_DEF_Message, message);
        // A callback may have closed the channel, which empties the buffer.
        if (c->in.size() < consumed)
            return;
        c->in.processed(consumed);
    }
}

bool agent_internal::channelRead(vexlor_channel_async *c, bool &more)
{
    unsigned char chunk[kVexloraReadChunk];
    size_t total = 0;
    for (;;) {
        // Read straight into the input buffer when it has room for a whole
        // read; near its limit through a piece of its own, so that a read it
        // cannot hold still closes the channel as an overflow.
        unsigned char *into = c->in.capacity() >= sizeof chunk ? c->in.room(sizeof chunk) : nullptr;
        unsigned char *target = into != nullptr ? into : chunk;
        ssize_t n;
        if (c->tls) {
            n = gnutls_record_recv(c->tlsSession, target, sizeof chunk);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                break;
            if (n == GNUTLS_E_REHANDSHAKE) {
                c->state = VEXLORA_STATE_HANDSHAKE;
                c->handshakeDone = false;
                driveHandshake(c);
                return c->state != VEXLORA_STATE_IDLE;
            }
            if (n < 0) {
                VXTLOG(XLOG_WARNING, "%s: Read error (%d) %s. Disconnected.", c->name.c_str(), static_cast<int>(n),
                       gnutls_strerror(static_cast<int>(n)));
                channelClose(c, false);
                return false;
            }
        } else {
            n = ::recv(c->fd, target, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            if (n < 0) {
                int e = errno;
                VXTLOG(XLOG_WARNING, "%s: Read error (%d) %s. Disconnected.", c->name.c_str(), e, strerror(e));
                channelClose(c, false);
                return false;
            }
        }
        if (n == 0) {
            VXTLOG(XLOG_WARNING, "%s: Connection closed by peer.", c->name.c_str());
            channelClose(c, false);
            return false;
        }
        if (into != nullptr) {
            c->in.commit(static_cast<size_t>(n));
        } else if (!c->in.write(chunk, static_cast<size_t>(n))) {
            VXTLOG(XLOG_WARNING, "%s: Input buffer overflow.", c->name.c_str());
            channelClose(c, true);
            return false;
        }
        c->received += static_cast<uint64_t>(n);
        total += static_cast<size_t>(n);
        // Let other channels and the decoder have a turn; the next pass
        // continues at once.
        if (total >= 4 * kVexloraReadChunk) {
            more = true;
            break;
        }
    }
    if (c->tls && c->tlsSession && gnutls_record_check_pending(c->tlsSession) > 0)
        more = true;
    return true;
}

void agent_internal::channelWrite(vexlor_channel_async *c)
{
    std::lock_guard<std::mutex> lock(c->outMutex);
    while (c->out.size() > 0) {
        ssize_t n;
        if (c->tls) {
            size_t len = c->pendingTlsSend ? c->pendingTlsSend : c->out.size();
            n = gnutls_record_send(c->tlsSession, c->out.data(), len);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
                c->pendingTlsSend = len;
                return;
            }
            c->pendingTlsSend = 0;
            if (n < 0) {
                VXTLOG(XLOG_WARNING, "%s: TLS send error (%ld) %s", c->name.c_str(), static_cast<long>(n),
                       gnutls_strerror(static_cast<int>(n)));
                c->out.clear();
                // channelClose takes the output lock itself
                c->outMutex.unlock();
                channelClose(c, false);
                c->outMutex.lock();
                return;
            }
        } else {
            n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (n < 0) {
                int e = errno;
                VXTLOG(XLOG_WARNING, "%s: send error (%d) %s", c->name.c_str(), e, strerror(e));
                c->out.clear();
                c->outMutex.unlock();
                channelClose(c, false);
                c->outMutex.lock();
                return;
            }
        }
        c->out.processed(static_cast<size_t>(n));
        c->sent += static_cast<uint64_t>(n);
    }
}

bool agent_internal::outputWaiting(vexlor_channel_async *c)
{
    std::lock_guard<std::mutex> lock(c->outMutex);
    return c->out.size() > 0;
}
