/*
 * Connects to a storage host over plain TCP or TLS and hands every byte it receives to the
 * storage's plug-in through process_reply. A closed connection reaches the plug-in as a
 * process_reply call with no data. The channel's tag and raw-callback data both point at this
 * object: the static channel_callback_s uses the tag to find it, and the raw callback uses the
 * data pointer. If the connection fails, channel_ stays null and every method then returns an
 * error code.
 */
#include "agent/storage_channel.h"

#include "agent/agent.h"
#include "frame/log.h"
#include "storage/storage.h"

namespace {

// Returns length whatever the plug-in answers, so every received byte counts as consumed. A
// plug-in failure is only logged.
size_t xtarvo_storage_rcv_callback(vexlor_channel_async *, void *data, const unsigned char *bytes, size_t length)
{
    auto *self = static_cast<Xtarvo_StorageChannel *>(data);
    xtarvo_storage *storage = self->storage();
    if (storage != nullptr && storage->plugin != nullptr) {
        int rc = storage->plugin->process_reply(storage->handle, self, reinterpret_cast<const char *>(bytes), length);
        if (rc != 0)
            XTLOG(XLOG_WARNING, "Plugin %s reply processing failed code (%d)", storage->key, rc);
    }
    return length;
}

}  // namespace

Xtarvo_StorageChannel::Xtarvo_StorageChannel(xtarvo_storage *storage, const char *host, const char *port, bool tls)
    : storage_(storage)
{
    // Storage hosts are not the maker's server: their certificates are
    // checked against the system's trust store (plus a configured CA file)
    // and the host name.
    const std::string caFile = xtarvo_storage_ca_file();
    // An empty CA file setting is passed as null, which leaves the check to the system trust store
    // alone.
    int rc = tls ? vexlora_connect_tls_trust(&channel_, host, port, caFile.empty() ? nullptr : caFile.c_str())
                 : vexlora_connect(&channel_, host, port, nullptr, nullptr);
    // The pointer is cleared on any failure, so connected() reports false and the later methods
    // return errors instead of using a half-made channel.
    if (rc != 0 || channel_ == nullptr) {
        XTLOG(XLOG_ERROR, "Error connecting storage channel: %s:%s", host, port);
        channel_ = nullptr;
        return;
    }
    vexlora_channel_set_tag(channel_, this);
    vexlora_channel_set_callback(channel_, channel_callback_s);
    vexlora_channel_set_raw_callback(channel_, xtarvo_storage_rcv_callback, this);
}

// The raw callback, event callback and tag are cleared before the disconnect, so no event raised
// by vexlora_disconnect can reach an object that is being destroyed.
Xtarvo_StorageChannel::~Xtarvo_StorageChannel()
{
    if (channel_ == nullptr)
        return;
    vexlora_channel_set_raw_callback(channel_, nullptr, nullptr);
    vexlora_channel_set_callback(channel_, nullptr);
    vexlora_channel_set_tag(channel_, nullptr);
    vexlora_disconnect(channel_);
}

int Xtarvo_StorageChannel::sendMessage(const char *data, unsigned long length)
{
    if (channel_ == nullptr)
        return XTARVO_E_STORAGE_CHANNEL;
    // Queues the bytes raw, with no Message envelope and no session. A full output buffer maps to
    // XTARVO_E_CONNECTION.
    return vexlora_send_raw(channel_, data, length) == VEXLORA_OK ? 0 : XTARVO_E_CONNECTION;
}

int Xtarvo_StorageChannel::reconnect()
{
    if (channel_ == nullptr)
        return XTARVO_E_STORAGE_CHANNEL;
    return vexlora_reconnect(channel_) == VEXLORA_OK ? 0 : XTARVO_E_CONNECTION;
}

// Either pointer may be null to skip that counter; -1 means there is no channel.
int Xtarvo_StorageChannel::get_channel_counters(unsigned long *sent, unsigned long *queued)
{
    if (channel_ == nullptr)
        return -1;
    if (sent)
        *sent = vexlora_get_send_pos(channel_);
    if (queued)
        *queued = vexlora_get_send_buf(channel_);
    return 0;
}

// Only the close event is passed on. The plug-in sees it as a reply with null data and length 0.
void Xtarvo_StorageChannel::channel_callback(unsigned int event)
{
    if (event != VEXLORA_EVENT_CLOSED || storage_ == nullptr)
        return;
    XTLOG(XLOG_INFO, "Storage channel for %s disconnected", storage_->key);
    int rc = storage_->plugin->process_reply(storage_->handle, this, nullptr, 0);
    if (rc != 0)
        XTLOG(XLOG_WARNING, "Plugin %s reply processing failed code (%d)", storage_->key, rc);
}

void Xtarvo_StorageChannel::channel_callback_s(vexlor_channel_async *channel, unsigned int event)
{
    void *tag = nullptr;
    // A missing or cleared tag means the object has already detached, so the event is dropped.
    if (vexlora_channel_get_tag(channel, &tag) != 0 || tag == nullptr)
        return;
    static_cast<Xtarvo_StorageChannel *>(tag)->channel_callback(event);
}
