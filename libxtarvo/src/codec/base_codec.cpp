/*
 * Builds and runs the chain of stream stages between a caller's stream and the storage parts. A
 * DER Codec description is decoded and walked recursively by fromASN: each gzip or AES element
 * wraps the stage built for what follows it, and the terminal element asks params.makeStorageEnd
 * for the part's storage end. On upload the chain is built tail first, each stage owning its sink;
 * on download each stage is made over params.downstream and the storage source comes back. Data
 * moves by Put calls whose offsets must continue each stage's consumed_ count, window sizes travel
 * back through *requested, and free_codec walks the links in the transfer's direction deleting
 * each stage. The growable byte ring RingBuffer is implemented here too.
 */
#include "codec/base_codec.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "codec/block_pool.h"
#include "codec/reed_solomon_stages.h"
#include "keys/keys.h"
#include "frame/log.h"

#include "Codec.h"
#include "AESCodec.h"
#include "GZipCodec.h"
#include "asn1_codec.h"

// The only description deserialize builds from; the bytes handed to deserialize are not read.
const unsigned char defCodec[14] = {0xAA, 0x0C, 0xA1, 0x0A, 0x81, 0x01, 0x00, 0x82, 0x01, 0x00, 0x83, 0x02, 0x00, 0x80};

// ---------------------------------------------------------------------------
// RingBuffer

template <class T>
RingBuffer<T>::RingBuffer(size_t capacity, size_t limit, Block block) : limit_(limit), pooled_(block == Block::Pooled)
{
    // A zero capacity leaves base null, so rp and wp start null and capacity_ stays 0; a failed
    // allocation ends the same way.
    if (capacity > 0) {
        // Pooled rings take their block from block_pool and give it back in the destructor; own
        // rings use malloc and free.
        base = static_cast<T *>(pooled_ ? block_pool::take(capacity * sizeof(T)) : std::malloc(capacity * sizeof(T)));
        if (base != nullptr)
            capacity_ = capacity;
    }
    rp = wp = base;
}

template <class T> RingBuffer<T>::~RingBuffer()
{
    // A pooled block is a malloc block too, of the capacity it has now (a
    // grown ring gives back the grown block).
    if (pooled_)
        block_pool::give(base, capacity_ * sizeof(T));
    else
        std::free(base);
}

template <class T> size_t RingBuffer<T>::used() const
{
    // rp == wp means either empty or full, so the flag decides; otherwise the distance from rp to
    // wp, wrapping: with capacity 8, rp at 5 and wp at 3 it is 8 - 2 = 6.
    if (full)
        return capacity_;
    return wp >= rp ? size_t(wp - rp) : capacity_ - size_t(rp - wp);
}

// Appends after wp, growing the block by doubling when the items do not fit; on false the ring is
// as it was, since a failed realloc keeps the old block.
template <class T> bool RingBuffer<T>::write(const T *data, size_t length)
{
    if (length == 0)
        return true;
    size_t inUse = used();
    if (capacity_ - inUse < length) {
        size_t grown = capacity_;
        // A doubling is still allowed while grown is at most limit_, so the final size may reach
        // twice the limit. A zero capacity stays 0 and the write is refused below. Example:
        // capacity 8 with 6 used and 5 to write doubles once to 16.
        while (grown != 0 && grown < inUse + length && grown <= limit_)
            grown *= 2;
        if (grown < inUse + length) {
            XTLOG(XLOG_ERROR, "Ring buffer growth failed. Too much memory requested.");
            return false;
        }
        size_t readAt = size_t(rp - base), writeAt = size_t(wp - base);
        // Wrapped means the used items run from rp to the old end and then from base to wp; readAt
        // equal to writeAt with items in use is a full ring, which counts as wrapped too.
        bool wrapped = inUse > 0 && readAt >= writeAt;
        T *block = static_cast<T *>(std::realloc(base, grown * sizeof(T)));
        if (block == nullptr) {
            XTLOG(XLOG_ERROR, "Ring buffer growth failed. Cannot allocate memory.");
            return false;
        }
        base = block;
        rp = base + readAt;
        wp = base + writeAt;
        // Example: old capacity 8, rp at 5, wp at 3, grown 16: the 3 items at 5..7 move to 13..15
        // and rp becomes 13, so used() gives 16 - (13 - 3) = 6.
        if (wrapped) {
            // The piece from read to the old end moves to the end of the block.
            size_t tail = capacity_ - readAt;
            std::memmove(base + grown - tail, rp, tail * sizeof(T));
            rp = base + grown - tail;
        } else if (inUse == 0) {
            // An empty ring restarts at base so the whole new block lies ahead of wp.
            rp = wp = base;
        }
        capacity_ = grown;
        full = false;
    }
    T *end = base + capacity_;
    // Copies up to the block end, then the rest from base; the room check above keeps the second
    // piece short of rp.
    size_t first = std::min(length, size_t(end - wp));
    std::memcpy(wp, data, first * sizeof(T));
    std::memcpy(base, data + first, (length - first) * sizeof(T));
    wp = first < length ? base + (length - first) : wp + first;
    if (wp == end)
        wp = base;
    // wp meeting rp after a non-empty write means every slot is in use, the one case used() cannot
    // tell from the pointers.
    if (wp == rp)
        full = true;
    return true;
}

template <class T> size_t RingBuffer<T>::read(T *out, size_t length)
{
    size_t n = std::min(length, used());
    if (n == 0)
        return 0;
    T *end = base + capacity_;
    // Takes up to the block end first and the rest from base, the order write stored them in.
    size_t first = std::min(n, size_t(end - rp));
    std::memcpy(out, rp, first * sizeof(T));
    std::memcpy(out + first, base, (n - first) * sizeof(T));
    rp = first < n ? base + (n - first) : rp + first;
    if (rp == end)
        rp = base;
    // Any read of at least one item leaves a free slot, so the ring is no longer full.
    full = false;
    return n;
}

// Explicit instantiation for bytes, matching the extern template declaration in the header.
template class RingBuffer<unsigned char>;

// ---------------------------------------------------------------------------
// BaseCodec and the factory

void BaseCodec::free_codec(bool) { delete this; }

// Decodes the DER bytes and builds the chain from the first element as part 0, resetting nextPart;
// a parse failure builds nothing.
static BaseCodec *buildFrom(const unsigned char *bytes, size_t length, BaseCodec::codec_params_t *params)
{
    auto decoded = halvane::asn1::berDecode<Codec_t>(asn_DEF_Codec, bytes, length);
    if (!decoded.ok()) {
        XTLOG(XLOG_ERROR, "Cannot parse codec");
        return nullptr;
    }
    params->nextPart = 0;
    return BaseCodec::fromASN(decoded.value.get(), 0, params);
}

// Ignores the given bytes and builds from defCodec; only a null params gives null before that.
BaseCodec *BaseCodec::deserialize(const unsigned char *, size_t, codec_params_t *params)
{
    if (params == nullptr)
        return nullptr;
    return buildFrom(defCodec, sizeof defCodec, params);
}

// Null params, null bytes or an empty buffer give null before any decoding.
BaseCodec *BaseCodec::build(const unsigned char *bytes, size_t length, codec_params_t *params)
{
    if (params == nullptr || bytes == nullptr || length == 0)
        return nullptr;
    return buildFrom(bytes, length, params);
}

BaseCodec *BaseCodec::fromASN(const Codec *description, int index, codec_params_t *params)
{
    if (description == nullptr)
        return nullptr;
    // Stage constructors raise on parameters the crypto library or the code
    // object refuse; a refused description builds no chain.
    try {
        // Reed-Solomon elements build the split stage on upload and the recover stage on download;
        // a terminal element ends the walk at the storage end of part index.
        switch (description->present) {
        case Codec_PR_gzip:
            return GZipCodecImpl::fromASN(description, index, params);
        case Codec_PR_aes:
            return AESCodecImpl::fromASN(description, index, params);
        case Codec_PR_rs:
            if (params == nullptr)
                return nullptr;
            return params->direction ? ReedSolomonSplitCodec::fromASN(description, index, params)
                                     : ReedSolomonRecoverCodec::fromASN(description, index, params);
        case Codec_PR_terminal:
            // A null description sends getSinkOrSource to its storage branch instead of back here.
            return getSinkOrSource(nullptr, index, params);
        default:
            XTLOG(XLOG_ERROR, "Unknown codec type encountered");
            return nullptr;
        }
    } catch (const std::exception &e) {
        // Any std::exception from a stage constructor or the deeper build becomes a null result;
        // wrapStage has already undone what its levels made.
        XTLOG(XLOG_ERROR, "Cannot build codec stage: %s", e.what());
        return nullptr;
    }
}

int BaseCodec::putInto(BaseCodec *stage, const unsigned char *data, unsigned long length, unsigned long offset,
                       BaseCodec *from, unsigned long *requested, bool final)
{
    if (stage == nullptr)
        return 0;
    try {
        return stage->Put(data, length, offset, from, requested, final);
    } catch (const std::exception &e) {
        XTLOG(XLOG_ERROR, "Codec stage failed: %s", e.what());
    } catch (...) {
        XTLOG(XLOG_ERROR, "Codec stage failed");
    }
    // Reached only after an exception; a stage's own return code passes through unchanged.
    return XTARVO_E_INTERNAL;
}

BaseCodec *BaseCodec::getSinkOrSource(const Codec *description, int index, codec_params_t *params)
{
    // With a description this recurses into fromASN, so gzip and AES elements chain through here;
    // only a missing description builds a storage end.
    if (description != nullptr)
        return fromASN(description, index, params);
    if (params == nullptr || params->revision == nullptr) {
        XTLOG(XLOG_ERROR, "Revision is unknown in codec construction");
        return nullptr;
    }
    // The part number must lie in 0..part_count-1; the sign is checked first so a negative index
    // is never converted.
    if (index < 0 || uint64_t(index) >= params->revision->part_count) {
        XTLOG(XLOG_ERROR, "Too many parts in codec description");
        return nullptr;
    }
    const xtarvo_part_info_t &part = params->revision->parts[index];
    // A missing makeStorageEnd is handled like a failed one: logged and null.
    BaseCodec *end = params->makeStorageEnd ? params->makeStorageEnd(*params, index) : nullptr;
    if (end == nullptr)
        XTLOG(XLOG_ERROR, "Cannot create storage for part: %s@%s", part.storage ? part.storage : "",
              part.location ? part.location : "");
    else if (!params->direction && params->made != nullptr)
        params->made->push_back(end);
    return end;
}

// ---------------------------------------------------------------------------
// CryptoPPCodec

CryptoPPCodec::~CryptoPPCodec() { delete transform_; }

// Passes the link on, so calling SetSource on the chain's first stage gives every stage its
// sender; the index passed on is the caller's, not this stage's.
void CryptoPPCodec::SetSource(BaseCodec *source, int index)
{
    source_ = source;
    if (sink_ != nullptr)
        sink_->SetSource(this, index);
}

// Checks the sender and that offset continues consumed_, pushes the data, ends the message on
// final, pulls all ready output and forwards it at output offset produced_. Example: after 100
// bytes at offset 0 the next call must come at 100; if gzip held all 100 back, out is 0 and the
// sink gets an empty Put.
int CryptoPPCodec::feed(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
                        unsigned long *sinkWindow, bool final, unsigned long *out)
{
    *out = 0;
    if (from != source_)
        return XTARVO_E_PARAMS;
    if (transform_ == nullptr)
        return XTARVO_E_CODEC_NO_TRANSFORM;
    if (offset != consumed_) {
        XTLOG(XLOG_NOTICE, "Non-consecutive input stream in CryptoPPCodec");
        return XTARVO_E_PARAMS;
    }
    if (broken_)
        return XTARVO_E_BROKEN_DATA;
    size_t available = 0;
    try {
        if (length > 0)
            transform_->Put(data, length);
        if (final)
            transform_->MessageEnd();
        available = size_t(transform_->MaxRetrievable());
        // The output buffer only grows, to the largest output seen, so later Puts reuse it.
        if (outputCapacity_ < available) {
            // Every byte is written by Get before it is passed on: no clearing.
            output_ = std::make_unique_for_overwrite<unsigned char[]>(available);
            outputCapacity_ = available;
        }
        if (available > 0)
            transform_->Get(output_.get(), available);
    } catch (const std::exception &e) {
        // Bad padding, a corrupt gzip stream: the data cannot be decoded.
        broken_ = true;
        XTLOG(XLOG_ERROR, "Codec stage cannot transform the data: %s", e.what());
        return XTARVO_E_BROKEN_DATA;
    }
    // The counters move only after the transformation succeeded; a refused call leaves consumed_
    // at the old offset.
    consumed_ = offset + length;
    unsigned long at = produced_;
    produced_ += available;
    *out = available;
    if (sink_ == nullptr)
        return 0;
    *sinkWindow = Infinite;
    return sink_->Put(output_.get(), available, at, this, sinkWindow, final);
}

int CryptoPPCodec::Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
                       unsigned long *requested, bool final)
{
    unsigned long window = Infinite, out = 0;
    int rc = feed(data, length, offset, from, &window, final, &out);
    if (requested != nullptr && sink_ != nullptr)
        *requested = window;
    return rc;
}

int CryptoPPCodec::RequestData(unsigned long size, unsigned long, BaseCodec *)
{
    if (source_ == nullptr)
        return 0;
    // The caller's offset is ignored: the source is asked from this stage's consumed_, the next
    // offset feed accepts.
    return source_->RequestData(size, consumed_, this);
}

unsigned long CryptoPPCodec::getProgress(bool upload)
{
    // Upload: input bytes whose output the sink has taken, found by taking the output still behind
    // the sink off consumed_, clamped at 0. Example: consumed 1000, produced 1000, sink at 600
    // gives 600. Download: the source's bytes beyond consumed_ are added to produced_.
    if (upload) {
        unsigned long s = sink_ ? sink_->getProgress(true) : produced_;
        if (produced_ >= s) {
            unsigned long behind = produced_ - s;
            return behind > consumed_ ? consumed_ : consumed_ - behind;
        }
        return consumed_;
    }
    if (source_ == nullptr)
        return 0;
    unsigned long s = source_->getProgress(false);
    return s >= consumed_ ? produced_ + (s - consumed_) : produced_;
}

void CryptoPPCodec::free_codec(bool upload)
{
    // Frees the rest of the chain in the transfer's direction before itself, so calling it on the
    // first stage deletes every stage down to the storage end.
    if (upload) {
        if (sink_ != nullptr)
            sink_->free_codec(true);
    } else if (source_ != nullptr) {
        source_->free_codec(false);
    }
    delete this;
}

// ---------------------------------------------------------------------------
// The chain walk shared by the gzip and AES stages: upload builds what follows
// first and wraps it; download makes the stage over its downstream stage and
// builds what follows with the stage as the new downstream one.

template <class Make>
static BaseCodec *wrapStage(const Codec *next, int index, BaseCodec::codec_params_t *params, Make make)
{
    // Upload: what follows is built first and becomes the new stage's sink; if making the stage
    // raises, that part is freed before the exception moves on.
    if (params->direction) {
        BaseCodec *after = BaseCodec::getSinkOrSource(next, index, params);
        if (after == nullptr)
            return nullptr;
        try {
            return make(after);
        } catch (...) {
            after->free_codec(true);
            throw;
        }
    }
    if (params->downstream == nullptr)
        return nullptr;
    BaseCodec *stage = make(params->downstream);
    BaseCodec *previous = params->downstream;
    // The new stage is the downstream of what is built next and is recorded in made so a later
    // failure can free it.
    params->downstream = stage;
    if (params->made != nullptr)
        params->made->push_back(stage);
    // What follows removes what it made itself when it fails, so this
    // stage is the last entry again then.
    auto forget = [&] {
        // Undoes this level only: restores downstream, drops the stage's own entry from made and
        // deletes it.
        params->downstream = previous;
        if (params->made != nullptr && !params->made->empty() && params->made->back() == stage)
            params->made->pop_back();
        delete stage;
    };
    BaseCodec *built = nullptr;
    try {
        // The result is the far end of the chain (the storage source on download), not this stage.
        built = BaseCodec::getSinkOrSource(next, index, params);
    } catch (...) {
        forget();
        throw;
    }
    if (built == nullptr) {
        forget();
        return nullptr;
    }
    // Restored so the calling level sees its own downstream again.
    params->downstream = previous;
    return built;
}

// ---------------------------------------------------------------------------
// GZipCodecImpl

GZipCodecImpl::GZipCodecImpl(BaseCodec *sink, int index, bool compress) : CryptoPPCodec(sink, index)
{
    // Deflate level 6, log2 window size 15, with detection of uncompressible data; Gunzip is set
    // to read one gzip member.
    if (compress)
        transform_ = new CryptoPP::Gzip(nullptr, 6, 15, true);
    else
        transform_ = new CryptoPP::Gunzip(nullptr, false);
}

BaseCodec *GZipCodecImpl::fromASN(const Codec *description, int index, codec_params_t *params)
{
    if (params == nullptr)
        return nullptr;
    const GZipCodec_t *gzip = description->choice.gzip;
    // Compresses on upload, decompresses on download.
    bool compress = params->direction != 0;
    return wrapStage(gzip->next, index, params,
                     [&](BaseCodec *sink) { return new GZipCodecImpl(sink, index, compress); });
}

int GZipCodecImpl::Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
                       unsigned long *requested, bool final)
{
    unsigned long window = Infinite, out = 0;
    int rc = feed(data, length, offset, from, &window, final, &out);
    // Input bytes per output byte of the last call that gave output; calls with no output keep the
    // old ratio. Example: 4000 bytes in, 1000 out gives 4.
    if (rc == 0 && out > 0)
        ratio_ = double(length) / double(out);
    if (requested != nullptr && sink_ != nullptr) {
        if (window == Infinite) {
            *requested = Infinite;
        } else {
            // The sink's window is in output bytes; scaled by the ratio it becomes input bytes, so
            // with ratio 4 a window of 500 asks for 2000. Values near 2^64 become Infinite rather
            // than overflow the conversion.
            double scaled = double(window) * ratio_;
            *requested = scaled >= 1.8e19 ? Infinite : static_cast<unsigned long>(scaled);
        }
    }
    return rc;
}

int GZipCodecImpl::RequestData(unsigned long size, unsigned long, BaseCodec *)
{
    if (source_ == nullptr)
        return 0;
    double scaled = double(size) * ratio_;
    return source_->RequestData(scaled >= 1.8e19 ? Infinite : static_cast<unsigned long>(scaled), consumed_, this);
}

unsigned long GZipCodecImpl::getProgress(bool upload)
{
    if (upload) {
        unsigned long s = sink_ ? sink_->getProgress(true) : produced_;
        if (produced_ >= s) {
            // The output still behind the sink is scaled back to input bytes before it is taken
            // off consumed_.
            auto behind = static_cast<unsigned long>(double(produced_ - s) * ratio_);
            return behind > consumed_ ? consumed_ : consumed_ - behind;
        }
        return consumed_;
    }
    if (source_ == nullptr)
        return 0;
    unsigned long s = source_->getProgress(false);
    return s >= consumed_ ? produced_ + static_cast<unsigned long>(double(s - consumed_) * ratio_) : produced_;
}

// ---------------------------------------------------------------------------
// AESCodecImpl

AESCodecImpl::AESCodecImpl(BaseCodec *sink, int index, const SecretKey &key, bool encrypt, long scheme, Padding padding)
    : CryptoPPCodec(sink, index), encrypt_(encrypt), padding_(padding)
{
    using namespace CryptoPP;
    // Scheme 0 is CBC with the IV from xtarvo_iv, 1 is ECB; the raise becomes a null stage in
    // BaseCodec::fromASN.
    if (scheme != 0 && scheme != 1)
        throw std::invalid_argument("The required cipher mode is not implemented");
    if (encrypt) {
        // The cipher object handed out by the key is deleted by this stage's destructor.
        enc_ = key.getEnc();
        if (enc_ == nullptr)
            throw std::invalid_argument("The content key cannot be used");
        if (scheme == 0)
            mode_ = new CBC_Mode_ExternalCipher::Encryption(*enc_, xtarvo_iv());
        else
            mode_ = new ECB_Mode_ExternalCipher::Encryption(*enc_);
    } else {
        dec_ = key.getDec();
        if (dec_ == nullptr)
            throw std::invalid_argument("The content key cannot be used");
        if (scheme == 0)
            mode_ = new CBC_Mode_ExternalCipher::Decryption(*dec_, xtarvo_iv());
        else
            mode_ = new ECB_Mode_ExternalCipher::Decryption(*dec_);
    }
}

AESCodecImpl::~AESCodecImpl()
{
    // The mode refers to the ciphers.
    delete mode_;
    delete enc_;
    delete dec_;
    // On encryption tail_ holds plain bytes kept back between calls.
    CryptoPP::SecureWipeBuffer(tail_, sizeof tail_);
}

int AESCodecImpl::Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
                      unsigned long *requested, bool final)
{
    unsigned long window = Infinite;
    int rc = 0;
    // The same checks as feed, in the same order; this stage drives mode_, not transform_.
    if (from != source_) {
        rc = XTARVO_E_PARAMS;
    } else if (offset != consumed_) {
        XTLOG(XLOG_NOTICE, "Non-consecutive input stream in CryptoPPCodec");
        rc = XTARVO_E_PARAMS;
    } else if (broken_) {
        rc = XTARVO_E_BROKEN_DATA;
    } else {
        rc = transform(data, length, offset, final, &window);
    }
    if (requested != nullptr && sink_ != nullptr)
        *requested = window;
    return rc;
}

int AESCodecImpl::refuse(const char *why)
{
    // Bad padding, a cut ciphertext: the data cannot be decoded.
    broken_ = true;
    XTLOG(XLOG_ERROR, "Codec stage cannot transform the data: %s", why);
    return XTARVO_E_BROKEN_DATA;
}

int AESCodecImpl::transform(const unsigned char *data, unsigned long length, unsigned long offset, bool final,
                            unsigned long *window)
{
    constexpr size_t B = kBlock;
    const size_t total = tailLength_ + length;
    // A final decryption must end on a block boundary and, with PKCS, hold at least one block.
    // Example: 20 held plus new bytes at the end are refused.
    if (final && !encrypt_ && (total % B != 0 || (padding_ == Pkcs && total == 0)))
        return refuse("ciphertext length is not a multiple of block size");
    // What stays back for the next call: a part block, and on decryption
    // with padding the last whole block too, whose padding is only checked
    // once the stream ends.
    size_t keep = total % B;
    // Example: PKCS decryption, nothing held, 48 bytes, not final: keep is 16, so 32 bytes are
    // decrypted now and the last block waits in tail_.
    if (!final && !encrypt_ && padding_ == Pkcs && keep == 0 && total > 0)
        keep = B;
    // Always a multiple of 16: the held and new bytes that go through the cipher in this call.
    size_t remaining = total - keep;
    if (!slice_) {
        // Every byte passed on is written by the cipher first: no clearing.
        slice_ = PooledBlock(kOutputSize);
        if (!slice_)
            throw std::bad_alloc();
    }
    // Advanced before the cipher runs, so it already covers bytes that stay in tail_.
    consumed_ = offset + length;
    const unsigned char *in = data;
    size_t left = length;
    // The cipher runs over the caller's buffer in slices of kSlice: one call
    // per slice, and the output stays in the cache for the next stage.
    do {
        unsigned char *to = slice_.get();
        size_t n = 0;
        // Held bytes are completed first. Example: 5 held bytes take 11 new ones and that block is
        // processed ahead of the rest; a whole kept block has fill 0 and goes through as it is.
        if (tailLength_ > 0 && remaining > 0) {
            // The held bytes and the front of the new ones make one block.
            const size_t fill = B - tailLength_;
            if (fill > 0) {
                std::memcpy(tail_ + tailLength_, in, fill);
                in += fill;
                left -= fill;
            }
            tailLength_ = 0;
            mode_->ProcessData(to, tail_, B);
            n = B;
            remaining -= B;
        }
        // The held block counts toward the slice, so an iteration gives at most kSlice bytes
        // before any padding block, for which kOutputSize leaves room.
        const size_t span = std::min(remaining, kSlice - n);
        if (span > 0) {
            mode_->ProcessData(to + n, in, span);
            in += span;
            left -= span;
            n += span;
            remaining -= span;
        }
        if (!encrypt_)
            slice_.clearOnReturn(n);  // what decryption gives out is the caller's plain data
        bool end = false;
        // Only the last iteration stores the leftover and handles padding; earlier slices go out
        // with end false.
        if (remaining == 0) {
            if (left > 0) {
                std::memcpy(tail_ + tailLength_, in, left);
                tailLength_ += left;
                left = 0;
            }
            // Example: with 5 bytes held, PKCS fills 11 bytes of value 11 and encrypts one block;
            // with none held it encrypts a block of sixteen 16s.
            if (final && encrypt_ && (padding_ == Pkcs || tailLength_ > 0)) {
                // PKCS adds 1 to 16 bytes of their count; zeros fill a part block only.
                const size_t pad = B - tailLength_;
                std::memset(tail_ + tailLength_, padding_ == Pkcs ? int(pad) : 0, pad);
                mode_->ProcessData(to + n, tail_, B);
                n += B;
                tailLength_ = 0;
            }
            if (final && !encrypt_ && padding_ == Pkcs) {
                // The padding count must be 1 to 16 with every padding byte equal to it; that many
                // bytes are dropped. Example: a last byte of 4 with three more 4s before it
                // removes 4 bytes.
                const unsigned char *last = to + n - B;
                const unsigned char pad = last[B - 1];
                if (pad < 1 || pad > B ||
                    std::any_of(last + B - pad, last + B, [pad](unsigned char c) { return c != pad; }))
                    return refuse("invalid PKCS #7 block padding found");
                n -= pad;
            }
            end = final;
        }
        // The sink sees output offsets from produced_; the loop runs at least once, so a call that
        // yields nothing still sends an empty Put, carrying end when final.
        const unsigned long at = produced_;
        produced_ += n;
        if (sink_ != nullptr) {
            *window = Infinite;
            // A sink failure stops the loop; slices already sent stay sent and produced_ already
            // counts this one.
            if (int rc = sink_->Put(to, n, at, this, window, end))
                return rc;
        }
    } while (remaining > 0);
    return 0;
}

BaseCodec *AESCodecImpl::fromASN(const Codec *description, int index, codec_params_t *params)
{
    if (params == nullptr)
        return nullptr;
    const AESCodec_t *aes = description->choice.aes;
    // Only 128-bit keys build a stage, and a missing key builds nothing.
    if (params->key == nullptr || aes->keyLenBits != 128)
        return nullptr;
    if (aes->padding != 0 && aes->padding != 1)
        return nullptr;
    const SecretKey &key = *params->key;
    bool encrypt = params->direction != 0;
    long scheme = aes->scheme;
    // Padding 0 selects PKCS, 1 zero padding; other values were refused above.
    Padding padding = aes->padding == 0 ? Pkcs : Zero;
    return wrapStage(aes->next, index, params,
                     [&](BaseCodec *sink) { return new AESCodecImpl(sink, index, key, encrypt, scheme, padding); });
}
