// The erasure-code stages: the split stage cuts the stream into stripes of k
// shares of blockSize bytes, adds n - k parity shares and hands each part its
// weight of consecutive shares; the recover stage takes part data as it comes
// (in any order), decodes each stripe from any parts whose weights reach k
// and passes the stream on without its padding.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "codec/base_codec.h"
#include "codec/reed_solomon16.h"

// The largest share a description may ask for, and the largest stripe with
// its parity (n shares): a stage holds one such stripe, and its input ring
// two stripes of data, in memory at once. Descriptions come from the server,
// so anything beyond is refused before a byte is allocated.
inline constexpr unsigned long kMaxReedSolomonBlockSize = 0x400000;  // 4 MiB
inline constexpr unsigned long kMaxReedSolomonStripe = 0x4000000;    // 64 MiB

// Checks the parameters both stages need; raises std::invalid_argument.
void checkReedSolomonParameters(int partCount, const int *weights, int k, int n, unsigned long blockSize);

class ReedSolomonSplitCodec : public BaseCodec {
public:
    ReedSolomonSplitCodec(BaseCodec **partSinks, int index, int partCount, const int *weights, int k, int n,
                          unsigned long blockSize);
    ~ReedSolomonSplitCodec() override;
    static BaseCodec *fromASN(const Codec *description, int index, codec_params_t *params);

    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override;
    void SetSource(BaseCodec *source, int index) override;
    int RequestData(unsigned long size, unsigned long offset, BaseCodec *from) override;
    unsigned long getProgress(bool upload) override;
    void free_codec(bool upload) override;

    // For tests: a ring of this capacity and growth limit in place of the default.
    void replaceRing(size_t capacity, size_t limit);

private:
    std::vector<BaseCodec *> sinks_;
    BaseCodec *source_ = nullptr;
    std::unique_ptr<xtarvo::ReedSolomon16> code_;
    int partCount_;
    std::vector<int> weights_;
    std::vector<int> shareOffsets_;
    unsigned long stripe_ = 0;
    std::unique_ptr<RingBuffer<unsigned char>> ring_;
    unsigned long window_ = Infinite;
    int k_, n_;
    unsigned long blockSize_;
    bool endPending_ = false;
    bool tailQueued_ = false;  // the padding is in the ring
    bool ended_ = false;
};

class ReedSolomonRecoverCodec : public BaseCodec {
public:
    ReedSolomonRecoverCodec(BaseCodec *sink, int index, int partCount, const int *weights, int k, int n,
                            unsigned long blockSize);
    ~ReedSolomonRecoverCodec() override;
    static BaseCodec *fromASN(const Codec *description, int index, codec_params_t *params);

    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override;
    void SetSource(BaseCodec *source, int index) override;
    int RequestData(unsigned long size, unsigned long offset, BaseCodec *from) override;
    unsigned long getProgress(bool upload) override;
    void free_codec(bool upload) override;

private:
    int decodeStripes();
    int deliver(const unsigned char *data, unsigned long length, bool final, unsigned long *window);
    bool ended() const;

    BaseCodec *sink_;
    std::vector<BaseCodec *> sources_;
    std::unique_ptr<xtarvo::ReedSolomon16> code_;
    int partCount_;
    std::vector<int> weights_;
    std::vector<int> shareOffsets_;
    // Part data not yet used, per part by offset; touching pieces are joined.
    std::vector<std::map<unsigned long, std::vector<unsigned char>>> chunks_;
    std::vector<bool> finalSeen_;
    std::vector<unsigned long> partEnd_;
    unsigned long stripe_ = 0;
    unsigned long window_ = Infinite;
    int k_;
    unsigned long blockSize_;
    // Decoded bytes held back until it is known whether they are padding.
    std::vector<unsigned char> held_;
    unsigned long emitted_ = 0;
    bool done_ = false;
};
