// A connection to a storage server handed to a plug-in: an agent channel
// whose input bytes all go to the storage's plug-in instead of being read as
// protocol messages, and whose close is reported to the plug-in as a reply
// without data.
#pragma once

#include <string>

struct vexlor_channel_async;
struct xtarvo_storage;

class Xtarvo_StorageChannel {
public:
    Xtarvo_StorageChannel(xtarvo_storage *storage, const char *host, const char *port, bool tls);
    virtual ~Xtarvo_StorageChannel();
    Xtarvo_StorageChannel(const Xtarvo_StorageChannel &) = delete;
    Xtarvo_StorageChannel &operator=(const Xtarvo_StorageChannel &) = delete;

    // 0 when the bytes were queued whole; -26 without a connection, -17
    // when the output buffer cannot take them.
    virtual int sendMessage(const char *data, unsigned long length);
    virtual bool isBusy() { return busy_; }

    bool connected() const { return channel_ != nullptr; }
    // Drops the connection and opens a new one (input not yet read is lost).
    int reconnect();
    int get_channel_counters(unsigned long *sent, unsigned long *queued);
    void channel_callback(unsigned int event);
    static void channel_callback_s(vexlor_channel_async *channel, unsigned int event);
    xtarvo_storage *storage() const { return storage_; }

private:
    bool busy_ = false;
    vexlor_channel_async *channel_ = nullptr;
    xtarvo_storage *storage_;
};

// The CA file configured for storage hosts (empty: system store alone).
std::string xtarvo_storage_ca_file();
