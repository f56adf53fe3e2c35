// Stream stages between the caller's stream and the parts the storage back
// ends keep: the stage interface, the byte ring, the crypto-library stages
// (gzip, AES) and the factory that builds a chain from a DER Codec value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/block_pool.h"
#include "protocol/private_codes.h"
#include "xtarvo.h"

struct Codec;
class SecretKey;
class XtarvoBasicSession;
namespace CryptoPP {
class BufferedTransformation;
class BlockCipher;
class CipherModeBase;
}

class BaseCodec {
public:
    static constexpr unsigned long Infinite = 0xFFFFFFFFFFFFFFFFUL;

    struct chunk_info_t {
        int part;
        unsigned long offset;
    };

    struct codec_params_t {
        int direction = 1;               // 1 upload (encode), 0 download (decode)
        const SecretKey *key = nullptr;  // the revision's content key
        const xtarvo_revision_info_t *revision = nullptr;
        const void *path = nullptr;            // the file's path in protocol form
        XtarvoBasicSession *parent = nullptr;  // the stream session owning the chain
        long nextPart = 0;
        BaseCodec *downstream = nullptr;  // download: the stage fed by the one being built
        // Makes the storage end of one part once the revision and the part
        // number have been checked (a storage sink on upload, a storage
        // source feeding params.downstream on download). The data path sets
        // it; nothing is built without it.
        std::function<BaseCodec *(codec_params_t &params, int part)> makeStorageEnd;
        // Download: when set, every stage and storage end built is added in
        // the order made, so a build that fails further on can free what it
        // made (nothing is linked to its source before the chain starts).
        std::vector<BaseCodec *> *made = nullptr;
    };

    explicit BaseCodec(int index) : index(index) {}
    // 0, a code of the stages further on, or the stage's own failure:
    // XTARVO_E_PARAMS from a sender that is not the source or at an offset
    // that does not follow the last, XTARVO_E_INTERNAL when the stage's buffer
    // misbehaves, XTARVO_E_BROKEN_DATA when the data cannot be decoded,
    // XTARVO_E_CODEC_NO_TRANSFORM or XTARVO_E_CODEC_NO_INPUT.
    virtual int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
                    unsigned long *requested, bool final) = 0;
    virtual void SetSource(BaseCodec *source, int index) = 0;
    virtual int RequestData(unsigned long size, unsigned long offset, BaseCodec *from) = 0;
    virtual unsigned long getProgress(bool upload) = 0;
    virtual ~BaseCodec() = default;
    virtual void free_codec(bool upload);

    // The data path's chain: always built from the built-in description
    // (AES-CBC, PKCS padding, 128-bit key, part 0); the stored description is
    // only kept and shown.
    static BaseCodec *deserialize(const unsigned char *bytes, size_t length, codec_params_t *params);
    // A chain built from the given DER description itself.
    static BaseCodec *build(const unsigned char *bytes, size_t length, codec_params_t *params);
    static BaseCodec *fromASN(const Codec *description, int index, codec_params_t *params);
    static BaseCodec *getSinkOrSource(const Codec *description, int index, codec_params_t *params);
    // Put into a chain from one of its ends (the caller's stream, a storage
    // part). Whatever a stage raises on the way (an allocation it cannot
    // make, a code object refusing its input) becomes XTARVO_E_INTERNAL here:
    // the transfer fails, nothing unwinds into the agent thread.
    static int putInto(BaseCodec *stage, const unsigned char *data, unsigned long length, unsigned long offset,
                       BaseCodec *from, unsigned long *requested, bool final);

    int index;
};

// The built-in description: aes, cbc, pkcs, 128 bits, no next.
extern const unsigned char defCodec[14];

// A growable ring of bytes. Readers take bytes from rp in one or two pieces,
// advance and wrap it, and clear full.
template <class T> class RingBuffer {
public:
    static constexpr size_t kDefaultLimit = 0x40000000;  // not doubled beyond 1 GiB
    // Whether the ring's block comes from the pool of the data path and goes
    // back to it (only for rings that never hold plain data).
    enum class Block { Own, Pooled };

    explicit RingBuffer(size_t capacity = 0, size_t limit = kDefaultLimit, Block block = Block::Own);
    ~RingBuffer();
    RingBuffer(const RingBuffer &) = delete;
    RingBuffer &operator=(const RingBuffer &) = delete;

    bool write(const T *data, size_t length);
    size_t used() const;
    // Takes up to length bytes out into out; returns how many came out.
    size_t read(T *out, size_t length);
    size_t capacity() const { return capacity_; }

    T *base = nullptr;
    T *rp = nullptr;
    T *wp = nullptr;
    bool full = false;

private:
    size_t capacity_ = 0;
    size_t limit_;
    bool pooled_;
};

extern template class RingBuffer<unsigned char>;

// A stage over one buffered transformation of the crypto library.
class CryptoPPCodec : public BaseCodec {
public:
    CryptoPPCodec(BaseCodec *sink, int index) : BaseCodec(index), sink_(sink) {}
    ~CryptoPPCodec() override;
    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override;
    void SetSource(BaseCodec *source, int index) override;
    int RequestData(unsigned long size, unsigned long offset, BaseCodec *from) override;
    unsigned long getProgress(bool upload) override;
    void free_codec(bool upload) override;

    BaseCodec *sink() const { return sink_; }
    unsigned long consumed() const { return consumed_; }
    unsigned long produced() const { return produced_; }

protected:
    // Feeds the transformation and passes all its output on; sets *in and
    // *out to the bytes taken and given in this call.
    int feed(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
             unsigned long *sinkWindow, bool final, unsigned long *out);

    BaseCodec *sink_;
    BaseCodec *source_ = nullptr;
    CryptoPP::BufferedTransformation *transform_ = nullptr;
    unsigned long consumed_ = 0;
    unsigned long produced_ = 0;
    bool broken_ = false;                      // the transformation threw: nothing more goes through
    std::unique_ptr<unsigned char[]> output_;  // kept between calls: no allocation per Put
    size_t outputCapacity_ = 0;
};

class GZipCodecImpl : public CryptoPPCodec {
public:
    GZipCodecImpl(BaseCodec *sink, int index, bool compress);
    static BaseCodec *fromASN(const Codec *description, int index, codec_params_t *params);
    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override;
    int RequestData(unsigned long size, unsigned long offset, BaseCodec *from) override;
    unsigned long getProgress(bool upload) override;

private:
    double ratio_ = 1.0;
};

// The AES stage: the cipher mode runs over the caller's buffer in large
// slices (never block by block), and the stage keeps back only a part block
// (and on decryption with padding the last whole block) and pads by itself.
class AESCodecImpl : public CryptoPPCodec {
public:
    enum Padding { Pkcs = 0, Zero = 1 };
    // Raises std::invalid_argument for a scheme other than cbc (0) and ecb (1).
    AESCodecImpl(BaseCodec *sink, int index, const SecretKey &key, bool encrypt, long scheme, Padding padding);
    ~AESCodecImpl() override;
    static BaseCodec *fromASN(const Codec *description, int index, codec_params_t *params);
    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override;

    static constexpr size_t kBlock = 16;
    static constexpr size_t kSlice = 0x40000;  // bytes of output per Put to the sink
    // The block the stage's output goes through: a slice and one padding block.
    static constexpr size_t kOutputSize = kSlice + kBlock;

private:
    // Runs the cipher over the held bytes and data and passes the output
    // on; 0, the sink's code, or XTARVO_E_BROKEN_DATA.
    int transform(const unsigned char *data, unsigned long length, unsigned long offset, bool final,
                  unsigned long *window);
    int refuse(const char *why);

    CryptoPP::BlockCipher *enc_ = nullptr;
    CryptoPP::BlockCipher *dec_ = nullptr;
    CryptoPP::CipherModeBase *mode_ = nullptr;
    const bool encrypt_;
    const Padding padding_;
    // The cipher's output, a block of the pool: kept between transfers.
    PooledBlock slice_;
    unsigned char tail_[kBlock] = {};
    size_t tailLength_ = 0;
};
