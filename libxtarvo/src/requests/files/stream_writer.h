// The upload of one open revision: the caller's read callback feeds the
// codec chain built for the revision through a StreamSource; the chain ends
// in one StorageSink per part.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/base_codec.h"
#include "codec/block_pool.h"
#include "requests/files/revision_stream.h"

class Xtarvo_StreamWriter;

// The head of an upload chain's feed: reads the caller's data from an idle
// handler of the agent, no more than the chain wants.
class StreamSource : public BaseCodec {
public:
    static constexpr unsigned long kReadSize = 0x800000;

    StreamSource(BaseCodec *head, xtarvo_stream_read_fn read, void *readData, Xtarvo_StreamWriter *writer);
    ~StreamSource() override;
    // Registers with the head, primes it with an empty Put (which sets the
    // wanted amount) and starts the idle handler.
    void start();

    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override;
    void SetSource(BaseCodec *source, int index) override;
    int RequestData(unsigned long size, unsigned long offset, BaseCodec *from) override;
    unsigned long getProgress(bool upload) override;
    void free_codec(bool upload) override;

    static void step_s(void *object);

private:
    void step();

    BaseCodec *head_;
    xtarvo_stream_read_fn read_;
    void *readData_;
    Xtarvo_StreamWriter *writer_;
    // A block of the pool that the caller fills (never cleared first); what
    // the caller put in is cleared before the block goes back.
    PooledBlock buffer_;
    unsigned long position_ = 0;
    unsigned long wanted_ = Infinite;
    bool eof_ = false;
    bool registered_ = false;
};

class Xtarvo_StreamWriter : public Xtarvo_RevisionStream {
public:
    Xtarvo_StreamWriter(xtarvo_session **s, void *userData);
    ~Xtarvo_StreamWriter() override;
    int init(xtarvo_path *file, long revision, xtarvo_stream_read_fn read, void *readData);
    using XtarvoBasicSession::onChildFinished;
    void onChildFinished(XtarvoBasicSession *child, int code, void *result, unsigned long size) override;

    xtarvo_write_result_t result{};

private:
    int sinks_ = 0;  // storage ends the chain made
    int finishedParts_ = 0;
};

// The chain of a revision's codec description: the stored description when
// it decodes and encrypts whatever it stores, else the built-in one. The
// top-level Reed-Solomon shape, when the chain starts with one, is given
// back (k, and the weight of each part) for callers that can lose parts.
BaseCodec *xtarvo_build_revision_chain(const xtarvo_revision_info_t &revision, BaseCodec::codec_params_t &params,
                                       int *k = nullptr, std::vector<int> *weights = nullptr);
