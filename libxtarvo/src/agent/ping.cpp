// Pings: a one-byte message on a channel's service session (session 0),
// the round trip logged when the answer comes, and the caller told.
#include "agent/agent_internal.h"

#include "xtarvo_wire.h"

using namespace agent_internal;

// Returns 0 on every path. Null data means the service session ran out, which is only logged. Any
// reply other than the single pong byte is ignored.
long agent_internal::serviceCallback(vexlor_session_async *session, const unsigned char *data, size_t length)
{
    vexlor_channel_async *c = session->channel;
    if (data == nullptr) {
        VXTLOG(XLOG_ERROR, "%s: Service session expired.", c->name.c_str());
        return 0;
    }
    if (length != 1 || data[0] != xtarvo::wire::kPong)
        return 0;
    Ping found{};
    bool have = false;
    {
        std::lock_guard<std::recursive_mutex> lock(c->mutex);
        // The pending ping is found by the session's transparent ID and erased under the channel
        // mutex. checkTimeouts erases expired pings under the same mutex, so each ping reaches its
        // callback only once: with its round trip here, or with -1 there.
        for (auto it = c->pings.begin(); it != c->pings.end(); ++it) {
            if (it->tid == session->tid) {
                found = *it;
                have = true;
                c->pings.erase(it);
                break;
            }
        }
    }
    if (!have)
        return 0;
    // A ping sent at 5000 ms and answered at 5230 ms gives 230 ms, logged as info. Anything above
    // 1000 ms is logged as a warning.
    long rtt = static_cast<long>(nowMs() - found.sentMs);
    if (rtt <= 1000)
        VXTLOG(XLOG_INFO, "%s: ping - %ld ms", c->name.c_str(), rtt);
    else
        VXTLOG(XLOG_WARNING, "%s: slow ping - %ld ms", c->name.c_str(), rtt);
    if (found.callback)
        guarded(c->name, "Ping callback", [&] { found.callback(found.tid, rtt); });
    return 0;
}

int vexlora_ping(vexlor_channel_async *channel, vexlora_ping_fn callback, unsigned timeoutMs)
{
    if (channel == nullptr)
        return 1;
    uint64_t tid;
    {
        std::lock_guard<std::recursive_mutex> lock(channel->mutex);
        // Pings share the channel's tid counter with sessions. The new tid is put on the service
        // session so that queueMessage sends it as the transparent ID. Timeout 0 on the send sets
        // no session deadline, because the ping's own timeoutMs is checked instead.
        tid = ++channel->nextTid;
        channel->pings.push_back(Ping{tid, timeoutMs, nowMs(), callback});
        channel->service->tid = tid;
    }
    static const unsigned char ping = xtarvo::wire::kPing;
    return vexlora_send(channel->service, &ping, 1, 0);
}
