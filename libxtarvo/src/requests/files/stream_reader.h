// The download of one revision: one StorageSource per part fetches the
// stored chunks, the codec chain decodes them, and a StreamSink hands the
// plain data in order to the caller's write callback.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/base_codec.h"
#include "requests/files/revision_stream.h"

class StorageSource;
class Xtarvo_StreamReader;

// The end of a download chain: the caller's write callback.
class StreamSink : public BaseCodec {
public:
    static constexpr unsigned long kRoom = 0x800000;

    StreamSink(xtarvo_stream_write_fn write, void *writeData, Xtarvo_StreamReader *reader);
    ~StreamSink() override;

    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override;
    void SetSource(BaseCodec *source, int index) override;
    int RequestData(unsigned long size, unsigned long offset, BaseCodec *from) override;
    unsigned long getProgress(bool upload) override;
    void free_codec(bool upload) override;

    static void progress_s(void *object);

private:
    BaseCodec *source_ = nullptr;
    xtarvo_stream_write_fn write_;
    void *writeData_;
    Xtarvo_StreamReader *reader_;
    unsigned long position_ = 0;
    bool done_ = false;
    bool registered_ = false;
};

class Xtarvo_StreamReader : public Xtarvo_RevisionStream {
public:
    Xtarvo_StreamReader(xtarvo_session **s, void *userData);
    ~Xtarvo_StreamReader() override;
    int init(xtarvo_path *file, long revision, xtarvo_stream_write_fn write, void *writeData);
    using XtarvoBasicSession::onChildFinished;
    void onChildFinished(XtarvoBasicSession *child, int code, void *result, unsigned long size) override;

    xtarvo_read_result_t result{};

private:
    // With a Reed-Solomon description on top, parts may be lost while the
    // weights of the others still reach k.
    int k_ = 0;
    std::vector<int> weights_;
    int lostWeight_ = 0;
};
