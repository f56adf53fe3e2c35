// The storage end of an upload chain: one per part. It cuts the part's byte
// stream into chunks of its storage's chunk size, announces each chunk with
// its MD5 text to the Xtarvo server, and has the part's storage carry out
// the request the server prepared, with the chunk as its body. Chunks an
// earlier upload of the revision already stored are recognised by their
// MD5 text and skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/base_codec.h"
#include "codec/block_pool.h"
#include "protocol/basic_session.h"
#include "storage/chunk_check.h"
#include "storage/storage.h"

extern "C" {
#include "TarvoPath.h"
}

class StorageSink : public XtarvoBasicSession, public BaseCodec {
public:
    StorageSink(XtarvoBasicSession *writer, const xtarvo_revision_info_t *revision, xtarvo_storage *storage,
                const TarvoPath_t *path, int part);
    ~StorageSink() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
    void onAbort() override;
    virtual int makeRequest();

    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override;
    void SetSource(BaseCodec *source, int index) override;
    int RequestData(unsigned long size, unsigned long offset, BaseCodec *from) override;
    unsigned long getProgress(bool upload) override;
    void free_codec(bool upload) override;

    static void on_write_result(xtarvo_session *session, xtarvo_plugin_reply *reply);
    static void nextChunk_s(void *object);

    unsigned long chunkSize() const { return chunkSize_; }

private:
    // After a stored or skipped chunk: completes the sink at the end of its
    // data, else goes on with the next chunk.
    void chunkDone();
    int sendWrite(const std::string &md5);
    const xtarvo_part_info_t &part() const { return revision_->parts[index]; }

    BaseCodec *source_ = nullptr;
    xtarvo_storage *storage_;
    const xtarvo_revision_info_t *revision_;
    const TarvoPath_t *path_;
    unsigned long chunkSize_;
    std::unique_ptr<RingBuffer<unsigned char>> ring_;
    PooledBlock chunk_;            // a block of the pool: every byte is written before it is sent
    ChunkDigests digests_;         // of the chunks as their bytes come in
    uint64_t result_[2] = {0, 0};  // 0, and the bytes of this part stored
    bool finishing_ = false;
    bool pending_ = false;
    unsigned long chunkLength_ = 0;
    long chunkNumber_ = 0;
    unsigned long received_ = 0;
    long requestId_ = 0;
};
