// A channel's life after it was made: closing it, freeing it with its
// sessions, its settings, and the requests to disconnect and reconnect that
// the agent thread carries out on its next pass.
#include "agent/agent_internal.h"

#include <unistd.h>

using namespace agent_internal;

// Every channel event goes through guarded, labelled with the channel's name, and only when a
// callback is set.
void agent_internal::callChannel(vexlor_channel_async *c, unsigned int event)
{
    if (c->callback)
        guarded(c->name, "Channel callback", [&] { c->callback(c, event); });
}

void agent_internal::channelClose(vexlor_channel_async *c, bool graceful)
{
    VXTLOG(XLOG_WARNING, "%s: Closing", c->name.c_str());
    // The state becomes idle before anything is torn down, so callbacks and other threads already
    // see the channel as disconnected.
    c->state = VEXLORA_STATE_IDLE;
    if (c->tlsSession) {
        // A close notify is sent only after a finished handshake and on a graceful close; a failed
        // connection is simply torn down.
        if (c->handshakeDone && graceful)
            gnutls_bye(c->tlsSession, GNUTLS_SHUT_WR);
        gnutls_deinit(c->tlsSession);
        c->tlsSession = nullptr;
    }
    c->handshakeDone = false;
    // The buffers are emptied before the callback runs: what the callback,
    // or a thread it wakes, queues from then on is for the next connection
    // and must not be thrown away with this one's leftovers.
    {
        std::lock_guard<std::mutex> lock(c->outMutex);
        c->out.clear();
        c->pendingTlsSend = 0;
        c->sent = 0;
    }
    c->in.clear();
    c->received = 0;
    callChannel(c, VEXLORA_EVENT_CLOSED);
    // The descriptor is closed after the callback, so it is still open while the callback runs.
    if (c->fd >= 0) {
        ::close(c->fd);
        c->fd = -1;
    }
}

void agent_internal::cleanupSessions(vexlor_channel_async *c)
{
    std::vector<vexlor_session_async *> all;
    {
        // Sessions are marked expiring and removed from the map under the lock. They are then
        // notified and freed outside it, so their callbacks run without the channel lock held.
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        for (auto &entry : c->sessions) {
            entry.second->expiring = true;
            all.push_back(entry.second);
        }
        c->sessions.clear();
    }
    for (vexlor_session_async *s : all) {
        // Each session not already destroyed that has a callback gets a null, zero-length message
        // as its end notice; none is freed until all have been notified.
        if (!s->destroyed && s->callback)
            callSession(s, nullptr, 0);
    }
    for (vexlor_session_async *s : all)
        freeSession(s);
}

void agent_internal::channelDeinit(vexlor_channel_async *c)
{
    VXTLOG(XLOG_DEBUG, "%s: Deinit", c->name.c_str());
    // A channel past idle still has a connection. That connection is closed gracefully before the
    // sessions and the service session are freed.
    if (c->state > VEXLORA_STATE_IDLE)
        channelClose(c, true);
    c->state = VEXLORA_STATE_NEW;
    cleanupSessions(c);
    delete c->service;
    c->service = nullptr;
    delete c;
}

int vexlora_channel_set_peer_verification(vexlor_channel_async *channel, int on)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    channel->verify = on != 0;
    return 0;
}

long vexlora_set_sid_mask(vexlor_channel_async *channel, uint64_t mask)
{
    // The low 32 bits of the mask must be neither 0 nor 1. On success the previous mask is
    // returned.
    if (channel == nullptr || (mask & 0xffffffffULL) == 0 || (mask & 0xffffffffULL) == 1)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    uint64_t old = channel->sidMask;
    channel->sidMask = mask;
    // nextSid is brought inside the new mask, and 0 is skipped because it is the service session's
    // sid. For example, mask 0xff with nextSid 0x100 gives 0, which becomes 1.
    channel->nextSid &= mask;
    if (channel->nextSid == 0)
        channel->nextSid = 1;
    return static_cast<long>(old);
}

int vexlora_channel_set_callback(vexlor_channel_async *channel, vexlora_channel_fn callback)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    channel->callback = callback;
    return 0;
}

int vexlora_channel_set_raw_callback(vexlor_channel_async *channel, vexlora_raw_fn callback, void *data)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    channel->raw = callback;
    channel->rawData = data;
    return 0;
}

int vexlora_channel_set_tag(vexlor_channel_async *channel, void *tag)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    channel->tag = tag;
    return 0;
}

int vexlora_channel_get_tag(vexlor_channel_async *channel, void **tag)
{
    if (channel == nullptr || tag == nullptr)
        return VEXLORA_ENOCHANNEL;
    *tag = channel->tag;
    return 0;
}

int vexlora_channel_state(vexlor_channel_async *channel) { return channel ? channel->state.load() : VEXLORA_STATE_NEW; }

int vexlora_disconnect(vexlor_channel_async *channel)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    VXTLOG(XLOG_INFO, "%s: Disconnecting", channel->name.c_str());
    // The call only sets the state and returns. The woken agent thread performs the close when it
    // sees CLOSING.
    channel->state = VEXLORA_STATE_CLOSING;
    wake();
    return 0;
}

int vexlora_reconnect(vexlor_channel_async *channel)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    VXTLOG(XLOG_INFO, "%s: reconnecting", channel->name.c_str());
    // As with disconnect, the reconnect itself happens on the agent thread after wake().
    channel->state = VEXLORA_STATE_RECONNECTING;
    wake();
    return 0;
}

int vexlora_channel_cleanup(vexlor_channel_async *channel)
{
    if (channel == nullptr)
        return VEXLORA_ENOCHANNEL;
    // This ends and frees the sessions only; the connection and the service session remain.
    cleanupSessions(channel);
    return 0;
}

// sent is atomic and needs no lock. The output buffer's size below is read under outMutex, because
// the agent thread changes it while writing.
uint64_t vexlora_get_send_pos(vexlor_channel_async *channel) { return channel ? channel->sent.load() : 0; }

uint64_t vexlora_get_send_buf(vexlor_channel_async *channel)
{
    if (channel == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(channel->outMutex);
    return channel->out.size();
}
