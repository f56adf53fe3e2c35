// The storage end of a download chain: one per part. It fetches the part
// chunk by chunk (a `read` request to the Xtarvo server, then the storage
// request the server prepared), checks each chunk against its record and
// passes it to the stage it feeds.
#pragma once

#include <cstdint>

#include "codec/base_codec.h"
#include "protocol/basic_session.h"
#include "storage/storage.h"

extern "C" {
#include "TarvoPath.h"
}

class StorageSource : public XtarvoBasicSession, public BaseCodec {
public:
    StorageSource(XtarvoBasicSession *reader, const xtarvo_revision_info_t *revision, xtarvo_storage *storage,
                  const TarvoPath_t *path, int part, BaseCodec *next);
    ~StorageSource() override;
    // Registers with the stage it feeds and starts asking for chunks.
    void start();
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
    void onAbort() override;

    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override;
    void SetSource(BaseCodec *source, int index) override;
    int RequestData(unsigned long size, unsigned long offset, BaseCodec *from) override;
    unsigned long getProgress(bool upload) override;
    void free_codec(bool upload) override;

    static void on_read_result(xtarvo_session *session, xtarvo_plugin_reply *reply);
    static void step_s(void *object);

private:
    void step();
    // Ends the source; after its completion the reader hears of it directly.
    void fail(int code, const char *text);
    const xtarvo_part_info_t &part() const { return revision_->parts[index]; }

    xtarvo_storage *storage_;
    const xtarvo_revision_info_t *revision_;
    const TarvoPath_t *path_;
    BaseCodec *next_;
    uint64_t result_[2] = {0, 0};  // the bytes this part fetched, and 0
    bool lastRequested_ = false;
    bool pending_ = false;
    bool positionSet_ = false;
    bool registered_ = false;
    unsigned long amount_ = 0;
    unsigned long position_ = 0;
    long requestId_ = 0;
    long chunkInFlight_ = -1;
    unsigned long chunkStart_ = 0;  // where the chunk in flight starts in the part
};
