/*
 * Implements the two erasure-code stages of a codec chain and the parameter checks they share. The
 * split stage buffers the stream in a ring and cuts it into stripes of k × blockSize bytes. It
 * encodes each stripe to n shares and hands every part sink its weight of consecutive shares at
 * part offset stripe × span. The stream's end is marked by zero padding whose last four bytes give
 * the padding's length. The recover stage files part data by offset, decodes a stripe once parts
 * whose weights reach k cover it, and holds back the tail that could be padding until enough parts
 * have ended. Windows, requests and progress are scaled between stream bytes and part bytes by k
 * over the part's weight.
 */
#include "codec/reed_solomon_stages.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "frame/log.h"

#include "Codec.h"
#include "ReedSolomonCodec.h"

using xtarvo::ReedSolomon16;

namespace {

// Computes value × mul / div in 128 bits so the product cannot wrap, and saturates at Infinite;
// e.g. value 1000, mul 4, div 2 gives 2000.
unsigned long scaleDown(unsigned long value, unsigned long mul, unsigned long div)
{
    unsigned __int128 v = (unsigned __int128)value * mul / div;
    return v > BaseCodec::Infinite ? BaseCodec::Infinite : (unsigned long)v;
}

// A window reported in one stream's bytes, counted in another's (scaled by
// mul / div), and never below the least amount that lets a stripe move.
unsigned long windowIn(unsigned long window, unsigned long mul, unsigned long div, unsigned long least)
{
    // E.g. a window of 100 from a part of weight 2 with k 4 becomes 200, then is raised to least
    // if smaller.
    return std::max(scaleDown(window, mul, div), least);
}

// Stores v least significant byte first, the order getLe32 reads back.
void putLe32(unsigned char *at, uint32_t v)
{
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
}

uint32_t getLe32(const unsigned char *at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Gives each part the index of its first share within a stripe: weights {2, 1, 3} give offsets {0,
// 2, 3}.
std::vector<int> shareOffsetsOf(const std::vector<int> &weights)
{
    std::vector<int> offsets(weights.size());
    int sum = 0;
    for (size_t j = 0; j < weights.size(); ++j) {
        offsets[j] = sum;
        sum += weights[j];
    }
    return offsets;
}

// The part weights of a description, checked.
bool readWeights(const ReedSolomonCodec_t *rs, std::vector<int> &weights)
{
    // Refuses an empty list and any weight outside 1..65536; weights are appended, so the caller
    // passes an empty vector.
    int count = rs->partsWeight.list.count;
    if (count < 1)
        return false;
    for (int j = 0; j < count; ++j) {
        long w = *rs->partsWeight.list.array[j];
        if (w < 1 || w > 65536)
            return false;
        weights.push_back(int(w));
    }
    return true;
}

bool readShape(const ReedSolomonCodec_t *rs, int &k, int &n, unsigned long &blockSize)
{
    // Needs 1 ≤ k ≤ n ≤ 65536 and a block size from 1 to kMaxReedSolomonBlockSize; the outputs are
    // written only when all of these hold.
    if (rs->k < 1 || rs->n < rs->k || rs->n > 65536 || rs->blockSize < 1 ||
        (unsigned long)rs->blockSize > kMaxReedSolomonBlockSize)
        return false;
    k = int(rs->k);
    n = int(rs->n);
    blockSize = (unsigned long)rs->blockSize;
    return true;
}

}  // namespace

void checkReedSolomonParameters(int partCount, const int *weights, int k, int n, unsigned long blockSize)
{
    if (k < 1 || n < k)
        throw std::invalid_argument("Invalid field parameters");
    if (partCount < 1 || weights == nullptr)
        throw std::invalid_argument("ReedSolomonRecoverCodec part weights do not add up to N");
    long sum = 0;
    for (int j = 0; j < partCount; ++j) {
        // A part without shares would divide the windows by zero.
        if (weights[j] < 1)
            throw std::invalid_argument("Reed-Solomon part weight must be positive");
        sum += weights[j];
    }
    if (sum != n)
        throw std::invalid_argument("ReedSolomonRecoverCodec part weights do not add up to N");
    // Every size below is a product of these: bounded here, none of them
    // can wrap, and no stripe asks for more memory than a transfer needs.
    if (blockSize > kMaxReedSolomonBlockSize)
        throw std::invalid_argument("Reed-Solomon block size is too large");
    // Multiplied in 128 bits so the test itself cannot wrap; n 16 with a 4 MiB block gives exactly
    // 64 MiB, which is still accepted.
    if ((unsigned __int128)n * blockSize > kMaxReedSolomonStripe)
        throw std::invalid_argument("Reed-Solomon stripe is too large");
    // The padding count takes the last four bytes of a stripe.
    if ((unsigned __int128)k * blockSize < 4)
        throw std::invalid_argument("Reed-Solomon stripe is shorter than its padding count");
}

// ---------------------------------------------------------------------------
// ReedSolomonSplitCodec

ReedSolomonSplitCodec::ReedSolomonSplitCodec(BaseCodec **partSinks, int index, int partCount, const int *weights, int k,
                                             int n, unsigned long blockSize)
    : BaseCodec(index), partCount_(partCount), k_(k), n_(n), blockSize_(blockSize)
{
    // Checked before the code or the ring is made, so a throw here leaves nothing to free.
    checkReedSolomonParameters(partCount, weights, k, n, blockSize);
    code_ = std::make_unique<ReedSolomon16>(k, n, blockSize);
    // Called once here, before Put encodes any stripe.
    code_->encode_init();
    weights_.assign(weights, weights + partCount);
    shareOffsets_ = shareOffsetsOf(weights_);
    sinks_.assign(partSinks, partSinks + partCount);
    // The ring is sized for two stripes of data; e.g. k 4 with 1 MiB blocks asks for 8 MiB, and
    // then 4 MiB, 2 MiB and so on while allocation yields no capacity.
    size_t size = 2 * size_t(k) * blockSize;
    for (;;) {
        ring_ = std::make_unique<RingBuffer<unsigned char>>(size);
        if (ring_->capacity() != 0)
            break;
        size /= 2;
        // Below four bytes a ring could not hold even the padding count, so a zero-capacity ring
        // is left in place and the error is logged.
        if (size < 4) {
            XTLOG(XLOG_ERROR, "Ring buffer inititalization failed. Cannot allocate memory.");
            ring_ = std::make_unique<RingBuffer<unsigned char>>(0);
            break;
        }
    }
}

ReedSolomonSplitCodec::~ReedSolomonSplitCodec() = default;

void ReedSolomonSplitCodec::replaceRing(size_t capacity, size_t limit)
{
    // The old ring and any bytes it still held are destroyed.
    ring_ = std::make_unique<RingBuffer<unsigned char>>(capacity, limit);
}

BaseCodec *ReedSolomonSplitCodec::fromASN(const Codec *description, int index, codec_params_t *params)
{
    // Built only when direction is set; the other direction is handled by
    // ReedSolomonRecoverCodec::fromASN.
    if (params == nullptr || !params->direction)
        return nullptr;
    const ReedSolomonCodec_t *rs = description->choice.rs;
    std::vector<int> weights;
    int k = 0, n = 0;
    unsigned long blockSize = 0;
    if (!readWeights(rs, weights) || !readShape(rs, k, n, blockSize)) {
        XTLOG(XLOG_ERROR, "Invalid Reed-Solomon codec description");
        return nullptr;
    }
    int parts = int(weights.size());
    // When a list of next descriptions is present, it needs one entry per part; without it each
    // part's sink is built from a null description.
    if (rs->next != nullptr && rs->next->list.count != parts)
        return nullptr;
    // Refuse a bad shape before any storage end is made.
    checkReedSolomonParameters(parts, weights.data(), k, n, blockSize);
    std::vector<BaseCodec *> sinks;
    // Frees every sink built so far; this runs on each failure path below.
    auto release = [&] {
        for (BaseCodec *s : sinks)
            s->free_codec(true);
    };
    for (int j = 0; j < parts; ++j) {
        BaseCodec *sink = nullptr;
        try {
            sink = getSinkOrSource(rs->next ? rs->next->list.array[j] : nullptr, int(params->nextPart), params);
        } catch (...) {
            release();
            throw;
        }
        // The part number advances once per part, so the parts of the whole description get
        // consecutive numbers.
        params->nextPart += 1;
        if (sink == nullptr) {
            release();
            return nullptr;
        }
        sinks.push_back(sink);
    }
    try {
        // If the constructor throws, the sinks are still owned here and are freed; on success the
        // new stage holds them.
        return new ReedSolomonSplitCodec(sinks.data(), index, parts, weights.data(), k, n, blockSize);
    } catch (...) {
        release();
        throw;
    }
}

void ReedSolomonSplitCodec::SetSource(BaseCodec *source, int)
{
    // Also registers this stage as the source of every part sink, each numbered by its part index.
    source_ = source;
    for (int j = 0; j < partCount_; ++j)
        sinks_[j]->SetSource(this, j);
}

int ReedSolomonSplitCodec::Put(const unsigned char *data, unsigned long length, unsigned long, BaseCodec *from,
                               unsigned long *requested, bool final)
{
    // Only the stage linked by SetSource may feed this one.
    if (from != source_)
        return XTARVO_E_PARAMS;
    // After the last stripe, only empty calls are accepted, and they are answered with the last
    // window.
    if (ended_) {
        if (length > 0) {
            XTLOG(XLOG_ERROR, "Data after the end of the stream in the Reed-Solomon split stage");
            return XTARVO_E_PARAMS;
        }
        if (requested != nullptr)
            *requested = window_;
        return 0;
    }
    // Input always goes to the ring first; stripes are taken from it below only in whole runs of k
    // × blockSize bytes.
    if (!ring_->write(data, length))
        return XTARVO_E_INTERNAL;
    // The end is only noted here; the loop below pads and flushes it even when less than a stripe
    // is buffered.
    if (final)
        endPending_ = true;
    const unsigned long stripeBytes = (unsigned long)k_ * blockSize_;
    std::vector<unsigned char> buffer;
    while (ring_->used() >= stripeBytes || endPending_) {
        // Holds n shares: the first k are read from the ring, and the space after them is passed
        // to fast_encode.
        buffer.resize((size_t)n_ * blockSize_);
        size_t r = ring_->used();
        if (endPending_ && r < stripeBytes) {
            unsigned long pad = stripeBytes - r;
            // With room for the count the padding closes this stripe; with
            // less, this stripe ends in zeros and one more stripe of zeros
            // carries the whole padding's length.
            std::vector<unsigned char> zeros(pad >= 4 ? pad : pad + stripeBytes, 0);
            // The count covers the whole zero run, itself included: with a 4096-byte stripe and
            // 4094 bytes left, pad is 2, so 4098 zeros are written, the last four hold 4098, and
            // the ring then holds exactly two stripes.
            putLe32(zeros.data() + zeros.size() - 4, uint32_t(zeros.size()));
            if (!ring_->write(zeros.data(), zeros.size()))
                return XTARVO_E_INTERNAL;
            // Padding is added once; after it the ring holds whole stripes only, so the loop
            // drains it.
            endPending_ = false;
            tailQueued_ = true;
        }
        if (ring_->read(buffer.data(), stripeBytes) != stripeBytes) {
            XTLOG(XLOG_ERROR, "stringbuf misbehavior in %s", "Put");
            return XTARVO_E_INTERNAL;
        }
        // The stripe that empties the ring after the padding is the last one, and its shares go
        // out with final set.
        bool last = tailQueued_ && ring_->used() == 0;
        code_->fast_encode(buffer.data(), buffer.data() + stripeBytes);
        unsigned long stripeWindow = Infinite;
        for (int j = 0; j < partCount_; ++j) {
            // Part j gets weight_j shares starting at its offset, at part offset stripe_ × span,
            // so each part's stream is contiguous.
            size_t from = size_t(shareOffsets_[j]) * blockSize_;
            size_t span = size_t(weights_[j]) * blockSize_;
            if (from + span > buffer.size()) {
                XTLOG(XLOG_ERROR, "RS codec parts do not add up to N");
                return XTARVO_E_PARAMS;
            }
            unsigned long window = 0;
            int rc = sinks_[j]->Put(buffer.data() + from, span, stripe_ * span, this, &window, last);
            if (rc != 0)
                return rc;
            // The stream's window is the smallest part window, each scaled to stream bytes by k
            // over the part's weight and never below one stripe.
            if (window != Infinite) {
                stripeWindow = std::min(stripeWindow, windowIn(window, k_, weights_[j], stripeBytes));
            }
        }
        ++stripe_;
        window_ = stripeWindow;
        if (last) {
            ended_ = true;
            break;
        }
    }
    if (requested != nullptr)
        *requested = window_;
    return 0;
}

int ReedSolomonSplitCodec::RequestData(unsigned long size, unsigned long offset, BaseCodec *from)
{
    // With no source linked yet, a request is dropped.
    if (source_ == nullptr)
        return 0;
    // A request from a part sink is in that part's bytes: with weight 2 and k 4, size 100 becomes
    // 200 stream bytes. A caller that is no part sink has its request scaled by k.
    for (int j = 0; j < partCount_; ++j)
        if (sinks_[j] == from)
            return source_->RequestData(scaleDown(size, k_, weights_[j]), scaleDown(offset, k_, weights_[j]), this);
    return source_->RequestData(scaleDown(size, k_, 1), scaleDown(offset, k_, 1), this);
}

unsigned long ReedSolomonSplitCodec::getProgress(bool upload)
{
    // Upload progress is the fewest shares any part has sent (its bytes divided by its weight),
    // times k to give stream bytes; download reports zero.
    if (!upload)
        return 0;
    unsigned long least = 0;
    for (int j = 0; j < partCount_; ++j) {
        unsigned long v = sinks_[j]->getProgress(true) / (unsigned long)weights_[j];
        if (least == 0 || v < least)
            least = v;
    }
    return scaleDown(least, k_, 1);
}

void ReedSolomonSplitCodec::free_codec(bool upload)
{
    // With upload set, the part sinks are freed first; the stage then deletes itself, so nothing
    // may touch it afterwards.
    if (upload)
        for (BaseCodec *s : sinks_)
            s->free_codec(true);
    delete this;
}

// ---------------------------------------------------------------------------
// ReedSolomonRecoverCodec

ReedSolomonRecoverCodec::ReedSolomonRecoverCodec(BaseCodec *sink, int index, int partCount, const int *weights, int k,
                                                 int n, unsigned long blockSize)
    : BaseCodec(index), sink_(sink), partCount_(partCount), k_(k), blockSize_(blockSize)
{
    // Checked before anything is allocated, as in the split stage.
    checkReedSolomonParameters(partCount, weights, k, n, blockSize);
    code_ = std::make_unique<ReedSolomon16>(k, n, blockSize);
    code_->encode_init();
    weights_.assign(weights, weights + partCount);
    shareOffsets_ = shareOffsetsOf(weights_);
    // Each slot stays null until that part's chain calls SetSource.
    sources_.assign(partCount, nullptr);
    chunks_.resize(partCount);
    // Per part: whether the final byte has arrived, and the offset just past it.
    finalSeen_.assign(partCount, false);
    partEnd_.assign(partCount, 0);
}

ReedSolomonRecoverCodec::~ReedSolomonRecoverCodec() = default;

BaseCodec *ReedSolomonRecoverCodec::fromASN(const Codec *description, int index, codec_params_t *params)
{
    // Built only when direction is clear, and needs the stage that takes the decoded stream in
    // params->downstream.
    if (params == nullptr || params->direction || params->downstream == nullptr)
        return nullptr;
    const ReedSolomonCodec_t *rs = description->choice.rs;
    std::vector<int> weights;
    int k = 0, n = 0;
    unsigned long blockSize = 0;
    if (!readWeights(rs, weights) || !readShape(rs, k, n, blockSize)) {
        XTLOG(XLOG_ERROR, "Invalid Reed-Solomon codec description");
        return nullptr;
    }
    int parts = int(weights.size());
    if (rs->next != nullptr && rs->next->list.count != parts)
        return nullptr;
    // The new stage is set as params->downstream while the parts' chains are built, and the
    // caller's value is restored afterwards.
    auto *stage = new ReedSolomonRecoverCodec(params->downstream, index, parts, weights.data(), k, n, blockSize);
    BaseCodec *previous = params->downstream;
    params->downstream = stage;
    // Everything the parts' chains make is listed here, so a part that
    // cannot be built frees the whole chains of the parts before it (their
    // inner stages included). Nothing is linked to a source yet: freeing
    // each entry frees that entry alone.
    std::vector<BaseCodec *> made;
    // The caller's made list is swapped for a local one, so this description's stages can be freed
    // alone on failure and appended to the caller's list on success.
    std::vector<BaseCodec *> *outer = params->made;
    params->made = &made;
    std::vector<BaseCodec *> built;
    auto release = [&] {
        params->downstream = previous;
        params->made = outer;
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            (*it)->free_codec(false);
        delete stage;
    };
    for (int j = 0; j < parts; ++j) {
        BaseCodec *chain = nullptr;
        try {
            chain = getSinkOrSource(rs->next ? rs->next->list.array[j] : nullptr, int(params->nextPart), params);
        } catch (...) {
            release();
            throw;
        }
        // Consecutive part numbers, as in the split stage.
        params->nextPart += 1;
        if (chain == nullptr) {
            release();
            return nullptr;
        }
        built.push_back(chain);
    }
    // On success the caller's settings come back, and the stage is listed ahead of the stages its
    // parts made.
    params->downstream = previous;
    params->made = outer;
    if (outer != nullptr) {
        outer->push_back(stage);
        outer->insert(outer->end(), made.begin(), made.end());
    }
    return built.front();
}

void ReedSolomonRecoverCodec::SetSource(BaseCodec *source, int index)
{
    // Out-of-range indexes are ignored; the downstream sink is told of this stage with the same
    // index.
    if (index < 0 || index >= partCount_)
        return;
    sources_[index] = source;
    if (sink_ != nullptr)
        sink_->SetSource(this, index);
}

bool ReedSolomonRecoverCodec::ended() const
{
    // Ended once the parts that have sent their final byte, and whose data decoding has fully
    // used, reach weight k; e.g. with k 4 and weights {2, 2, 2}, two such parts are needed.
    int weight = 0;
    for (int j = 0; j < partCount_; ++j) {
        unsigned long used = (unsigned long)weights_[j] * blockSize_ * stripe_;
        if (finalSeen_[j] && used >= partEnd_[j])
            weight += weights_[j];
    }
    return weight >= k_;
}

int ReedSolomonRecoverCodec::deliver(const unsigned char *data, unsigned long length, bool final, unsigned long *window)
{
    // With no sink, nothing is sent and emitted_ does not advance.
    if (sink_ == nullptr)
        return 0;
    // Decoded bytes go out at the running stream offset emitted_, which then moves past them.
    int rc = sink_->Put(data, length, emitted_, this, window, final);
    emitted_ += length;
    return rc;
}

int ReedSolomonRecoverCodec::decodeStripes()
{
    const unsigned long stripeBytes = (unsigned long)k_ * blockSize_;
    // The split stage pads by at most one stripe plus three bytes, so that many decoded bytes are
    // kept until the end is known.
    const unsigned long holdBack = stripeBytes + 3;
    std::vector<unsigned char> input(stripeBytes), output(stripeBytes);
    std::vector<int> positions(k_);
    for (;;) {
        // Parts in order whose data covers this stripe, until their weights reach k.
        int taken = 0;
        size_t at = 0;
        // Parts are tried in order; a part counts only if one stored piece covers its whole span
        // for this stripe, and it gives at most the shares still needed. With k 4 and weights {3,
        // 3}, part 0 gives 3 shares and part 1 gives 1.
        for (int j = 0; j < partCount_ && taken < k_; ++j) {
            unsigned long span = (unsigned long)weights_[j] * blockSize_;
            unsigned long start = span * stripe_;
            auto &pieces = chunks_[j];
            // upper_bound followed by one step back finds the piece that starts at or before the
            // stripe's start.
            auto it = pieces.upper_bound(start);
            if (it == pieces.begin())
                continue;
            --it;
            if (it->first + it->second.size() < start + span)
                continue;
            int m = std::min(weights_[j], k_ - taken);
            std::memcpy(input.data() + at, it->second.data() + (start - it->first), size_t(m) * blockSize_);
            for (int s = 0; s < m; ++s)
                positions[taken + s] = shareOffsets_[j] + s;
            taken += m;
            at += size_t(m) * blockSize_;
        }
        // No stripe can be decoded yet; a later Put resumes at stripe_.
        if (taken < k_)
            return 0;
        code_->fast_decode(positions.data(), input.data(), output.data());
        ++stripe_;
        for (int j = 0; j < partCount_; ++j) {
            unsigned long used = (unsigned long)weights_[j] * blockSize_ * stripe_;
            auto &pieces = chunks_[j];
            // Drops each part's bytes below the next stripe's start. A piece that straddles it is
            // extracted, trimmed and reinserted under its new key.
            while (!pieces.empty() && pieces.begin()->first < used) {
                auto node = pieces.extract(pieces.begin());
                unsigned long end = node.key() + node.mapped().size();
                if (end > used) {
                    node.mapped().erase(node.mapped().begin(), node.mapped().begin() + (used - node.key()));
                    node.key() = used;
                    pieces.insert(std::move(node));
                    break;
                }
            }
        }
        // The last stripe's padding may reach three bytes into the one
        // before it: hold that much back until the end is known.
        held_.insert(held_.end(), output.begin(), output.end());
        // E.g. with 4096-byte stripes, after two stripes 8192 bytes are held, 4093 are delivered
        // and 4099 kept.
        if (held_.size() > holdBack) {
            size_t out = held_.size() - holdBack;
            int rc = deliver(held_.data(), out, false, nullptr);
            held_.erase(held_.begin(), held_.begin() + out);
            if (rc != 0)
                return rc;
        }
    }
}

int ReedSolomonRecoverCodec::Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
                                 unsigned long *requested, bool final)
{
    // from must be one of the parts' registered sources; if it is listed twice, the last slot
    // wins.
    if (from == nullptr)
        return XTARVO_E_PARAMS;
    int j = -1;
    for (int p = 0; p < partCount_; ++p)
        if (sources_[p] == from)
            j = p;
    if (j < 0)
        return XTARVO_E_PARAMS;
    // Offsets come from the part's chunk sizes as the server lists them: a
    // piece that would end beyond the largest offset is no part data.
    if (length > Infinite - offset) {
        XTLOG(XLOG_ERROR, "Reed-Solomon part data beyond the largest offset");
        return XTARVO_E_BROKEN_DATA;
    }
    // After the end, calls are answered with the last window and their data is ignored.
    if (done_) {
        if (requested != nullptr)
            *requested = window_;
        return 0;
    }
    // Only the first final call of a part fixes where that part ends.
    if (final && !finalSeen_[j]) {
        finalSeen_[j] = true;
        partEnd_[j] = offset + length;
    }
    // Bytes below used belong to stripes already decoded: a piece reaching past used is trimmed to
    // start there, and one wholly below is not stored.
    unsigned long used = (unsigned long)weights_[j] * blockSize_ * stripe_;
    if (offset + length > used && length > 0) {
        if (offset < used) {
            data += used - offset;
            length -= used - offset;
            offset = used;
        }
        auto &pieces = chunks_[j];
        std::vector<unsigned char> bytes(data, data + length);
        unsigned long start = offset;
        // Join with a piece that reaches into or up to this one.
        auto it = pieces.upper_bound(start);
        if (it != pieces.begin()) {
            auto before = std::prev(it);
            unsigned long end = before->first + before->second.size();
            // end >= start also joins pieces that only touch, so the map keeps one piece per
            // contiguous run.
            if (end >= start) {
                if (end < start + bytes.size())
                    before->second.insert(before->second.end(), bytes.begin() + (end - start), bytes.end());
                start = before->first;
                bytes = std::move(before->second);
                pieces.erase(before);
            }
        }
        // Swallow the pieces this one now reaches.
        for (it = pieces.lower_bound(start); it != pieces.end() && it->first <= start + bytes.size();) {
            unsigned long end = it->first + it->second.size();
            if (end > start + bytes.size())
                bytes.insert(bytes.end(), it->second.begin() + (start + bytes.size() - it->first), it->second.end());
            it = pieces.erase(it);
        }
        pieces.emplace(start, std::move(bytes));
    } else if (!ended()) {
        if (requested != nullptr)
            *requested = window_;
        return 0;
    }
    int rc = decodeStripes();
    if (rc != 0)
        return rc;
    if (ended()) {
        done_ = true;
        // The last four bytes count the padding, 4 to one stripe plus three.
        const unsigned long stripeBytes = (unsigned long)k_ * blockSize_;
        if (held_.size() < 4) {
            XTLOG(XLOG_ERROR, "Reed-Solomon stream ends without its padding");
            return XTARVO_E_BROKEN_DATA;
        }
        uint32_t pad = getLe32(held_.data() + held_.size() - 4);
        // The count must cover itself, fit the split stage's largest padding and lie within the
        // held bytes. With 4096-byte stripes and 4094 data bytes, 4099 bytes are held ending in
        // 4098, which leaves one data byte.
        if (pad < 4 || pad > stripeBytes + 3 || pad > held_.size()) {
            XTLOG(XLOG_ERROR, "Reed-Solomon stream has an invalid padding count %u", unsigned(pad));
            return XTARVO_E_BROKEN_DATA;
        }
        rc = deliver(held_.data(), held_.size() - pad, true, &window_);
        held_.clear();
    } else {
        unsigned long answer = Infinite;
        // An empty delivery asks the sink for its window. That window is scaled from stream bytes
        // to this part's bytes by weight over k, e.g. 400 becomes 100 with weight 1 and k 4, and
        // is never below one part span.
        rc = deliver(nullptr, 0, false, &answer);
        if (answer != Infinite)
            window_ = windowIn(answer, weights_[j], k_, (unsigned long)weights_[j] * blockSize_);
    }
    if (requested != nullptr)
        *requested = window_;
    return rc;
}

int ReedSolomonRecoverCodec::RequestData(unsigned long size, unsigned long offset, BaseCodec *)
{
    // A stream request goes to every linked part, scaled into its bytes by weight over k; the
    // first error stops the loop.
    for (int j = 0; j < partCount_; ++j) {
        if (sources_[j] == nullptr)
            continue;
        int rc = sources_[j]->RequestData(scaleDown(size, weights_[j], k_), scaleDown(offset, weights_[j], k_), this);
        if (rc != 0)
            return rc;
    }
    return 0;
}

unsigned long ReedSolomonRecoverCodec::getProgress(bool upload)
{
    // Download progress is zero until every part is linked, then the fewest shares received by any
    // part, times k.
    if (upload)
        return 0;
    unsigned long least = 0;
    for (int j = 0; j < partCount_; ++j) {
        if (sources_[j] == nullptr)
            return 0;
        unsigned long v = sources_[j]->getProgress(false) / (unsigned long)weights_[j];
        if (least == 0 || v < least)
            least = v;
    }
    return scaleDown(least, k_, 1);
}

void ReedSolomonRecoverCodec::free_codec(bool upload)
{
    // On download, each linked part chain is freed before the stage deletes itself.
    if (!upload)
        for (BaseCodec *s : sources_)
            if (s != nullptr)
                s->free_codec(false);
    delete this;
}
