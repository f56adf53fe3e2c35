// The codec chain: the byte ring, the AES and gzip stages, chains built from
// DER descriptions, and the Reed-Solomon split and recover stages with their
// padding, lost parts and part data arriving out of order.
#include "codec/base_codec.h"
#include "codec_rig.h"
#include "codec/reed_solomon_stages.h"
#include "keys/keys.h"

#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "AESCodec.h"
#include "Codec.h"
#include "GZipCodec.h"
#include "ReedSolomonCodec.h"
#include "asn1_codec.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

using xtarvo_test::Feeder;
using xtarvo_test::kKey;
using xtarvo_test::MemoryEnd;
using Rig = xtarvo_test::CodecRig;

// Pushes bytes into a stage in pieces of the given size.
int feed(BaseCodec *stage, BaseCodec *from, const Bytes &data, size_t piece, unsigned long start = 0)
{
    size_t at = 0;
    do {
        size_t n = std::min(piece, data.size() - at);
        bool last = at + n == data.size();
        int rc = stage->Put(data.data() + at, n, start + at, from, nullptr, last);
        if (rc != 0)
            return rc;
        at += n;
    } while (at < data.size());
    return 0;
}

// Codec descriptions built as values and DER-encoded by the protocol codec.
struct Desc {
    Codec_t *c;
};

Codec_t *aesCodec(long scheme, long padding, long bits, Codec_t *next = nullptr)
{
    auto *c = static_cast<Codec_t *>(calloc(1, sizeof(Codec_t)));
    c->present = Codec_PR_aes;
    c->choice.aes = static_cast<AESCodec_t *>(calloc(1, sizeof(AESCodec_t)));
    c->choice.aes->scheme = scheme;
    c->choice.aes->padding = padding;
    c->choice.aes->keyLenBits = bits;
    c->choice.aes->next = next;
    return c;
}

Codec_t *gzipCodec(Codec_t *next = nullptr)
{
    auto *c = static_cast<Codec_t *>(calloc(1, sizeof(Codec_t)));
    c->present = Codec_PR_gzip;
    c->choice.gzip = static_cast<GZipCodec_t *>(calloc(1, sizeof(GZipCodec_t)));
    c->choice.gzip->next = next;
    return c;
}

Codec_t *rsCodec(long k, long n, long block, std::vector<long> weights)
{
    auto *c = static_cast<Codec_t *>(calloc(1, sizeof(Codec_t)));
    c->present = Codec_PR_rs;
    c->choice.rs = static_cast<ReedSolomonCodec_t *>(calloc(1, sizeof(ReedSolomonCodec_t)));
    c->choice.rs->k = k;
    c->choice.rs->n = n;
    c->choice.rs->blockSize = block;
    for (long w : weights) {
        long *v = static_cast<long *>(calloc(1, sizeof(long)));
        *v = w;
        ASN_SEQUENCE_ADD(&c->choice.rs->partsWeight.list, v);
    }
    return c;
}

Bytes encode(Codec_t *c)
{
    std::vector<std::uint8_t> out;
    bool ok = halvane::asn1::derEncode(asn_DEF_Codec, c, out);
    ASN_STRUCT_FREE(asn_DEF_Codec, c);
    EXPECT_TRUE(ok);
    return Bytes(out.begin(), out.end());
}

Bytes cbcReference(const Bytes &plain)
{
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(kKey, sizeof kKey, xtarvo_iv());
    std::string out;
    CryptoPP::StringSource(plain.data(), plain.size(), true,
                           new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(out)));
    return Bytes(out.begin(), out.end());
}

}  // namespace

TEST(XtarvoRingBuffer, GrowsKeepingOrderAcrossTheWrap)
{
    RingBuffer<unsigned char> ring(8);
    Bytes first = {1, 2, 3, 4, 5, 6}, out(16);
    ASSERT_TRUE(ring.write(first.data(), first.size()));
    ASSERT_EQ(ring.read(out.data(), 4), 4u);  // read now at 4, write at 6
    Bytes second = {7, 8, 9, 10, 11, 12};     // wraps: 6,7 then 0..3
    ASSERT_TRUE(ring.write(second.data(), 6));
    EXPECT_TRUE(ring.full);
    Bytes third = {13, 14, 15};
    ASSERT_TRUE(ring.write(third.data(), 3));  // grows while wrapped
    EXPECT_EQ(ring.capacity(), 16u);
    EXPECT_FALSE(ring.full);
    ASSERT_EQ(ring.read(out.data(), 16), 11u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 11), (Bytes{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(ring.used(), 0u);
}

TEST(XtarvoRingBuffer, RefusesGrowthItCannotMake)
{
    unsigned char byte = 7;
    RingBuffer<unsigned char> empty(0);
    EXPECT_TRUE(empty.write(&byte, 0));
    EXPECT_FALSE(empty.write(&byte, 1));

    RingBuffer<unsigned char> limited(4, 8);  // doubles to 8 and 16, no further
    Bytes block(16, 1);
    EXPECT_TRUE(limited.write(block.data(), 16));
    EXPECT_FALSE(limited.write(block.data(), 1));
    EXPECT_EQ(limited.used(), 16u);
}

TEST(XtarvoCodecChain, BuiltInDescriptionEncryptsAsAesCbcAndDecryptsBack)
{
    Bytes plain = randomBytes(100003, 1);
    Rig up(1);
    up.params.direction = 1;
    BaseCodec *chain = BaseCodec::deserialize(nullptr, 0, &up.params);
    ASSERT_NE(chain, nullptr);
    Feeder caller(-1);
    chain->SetSource(&caller, 0);
    EXPECT_EQ(up.sinks[0]->source, chain);
    ASSERT_EQ(feed(chain, &caller, plain, 4099), 0);
    EXPECT_EQ(up.sinks[0]->data(), cbcReference(plain));
    EXPECT_EQ(up.sinks[0]->finals, 1);
    EXPECT_EQ(chain->getProgress(true), plain.size());
    chain->free_codec(true);
    EXPECT_EQ(up.sinks[0]->freed, 1);

    Rig down(1);
    down.params.direction = 0;
    MemoryEnd caller2;
    down.params.downstream = &caller2;
    ASSERT_NE(BaseCodec::deserialize(nullptr, 0, &down.params), nullptr);
    BaseCodec *stage = down.receivers[0];
    stage->SetSource(down.sources[0].get(), 0);
    EXPECT_EQ(caller2.source, stage);
    ASSERT_EQ(feed(stage, down.sources[0].get(), cbcReference(plain), 777), 0);
    EXPECT_EQ(caller2.data(), plain);
    EXPECT_EQ(caller2.finals, 1);
    delete stage;
}

TEST(XtarvoCodecChain, StageRefusesWrongSenderGapsAndUndecodableData)
{
    Rig down(1);
    down.params.direction = 0;
    MemoryEnd out;
    down.params.downstream = &out;
    ASSERT_NE(BaseCodec::deserialize(nullptr, 0, &down.params), nullptr);
    BaseCodec *stage = down.receivers[0];
    Feeder *part = down.sources[0].get();
    stage->SetSource(part, 0);
    Feeder stranger(3);
    Bytes cipher = cbcReference(randomBytes(64, 2));
    EXPECT_EQ(stage->Put(cipher.data(), 16, 0, &stranger, nullptr, false), -4);
    EXPECT_EQ(stage->Put(cipher.data(), 16, 16, part, nullptr, false), -4);  // gap
    // A broken last block fails the padding check: an error, not an exception.
    cipher.back() ^= 0x5A;
    EXPECT_EQ(stage->Put(cipher.data(), cipher.size(), 0, part, nullptr, true), XTARVO_E_BROKEN_DATA);
    EXPECT_EQ(out.finals, 0);
    delete stage;

    // A corrupt gzip stream is refused the same way.
    Rig gz(1);
    gz.params.direction = 0;
    MemoryEnd out2;
    gz.params.downstream = &out2;
    Bytes gzipOnly = encode(gzipCodec());
    ASSERT_NE(BaseCodec::build(gzipOnly.data(), gzipOnly.size(), &gz.params), nullptr);
    BaseCodec *gunzip = gz.receivers[0];
    gunzip->SetSource(gz.sources[0].get(), 0);
    Bytes junk = randomBytes(300, 3);
    junk[0] = 0x1f;
    junk[1] = 0x8b;
    EXPECT_EQ(gunzip->Put(junk.data(), junk.size(), 0, gz.sources[0].get(), nullptr, true), XTARVO_E_BROKEN_DATA);
    delete gunzip;
}

namespace {

// The stage's output for a stream cut into pieces, and its code (the first
// nonzero result, or 0).
struct StageRun {
    Bytes out;
    int rc = 0;
    int finals = 0;
};

StageRun runAesStage(bool encrypt, long scheme, AESCodecImpl::Padding padding, const Bytes &in, size_t piece)
{
    SecretKey key(kKey, sizeof kKey);
    MemoryEnd end;
    Feeder from(0);
    AESCodecImpl stage(&end, 0, key, encrypt, scheme, padding);
    stage.SetSource(&from, 0);
    StageRun run;
    run.rc = feed(&stage, &from, in, piece);
    run.out = end.data();
    run.finals = end.finals;
    return run;
}

// The crypto library's own filter over the whole stream, as the reference:
// its output, or empty with `refused` set when it throws.
Bytes filterReference(bool encrypt, long scheme, AESCodecImpl::Padding padding, const Bytes &in, bool *refused)
{
    using namespace CryptoPP;
    auto pad = padding == AESCodecImpl::Pkcs ? StreamTransformationFilter::PKCS_PADDING
                                             : StreamTransformationFilter::ZEROS_PADDING;
    std::string out;
    *refused = false;
    try {
        if (scheme == 0 && encrypt) {
            CBC_Mode<AES>::Encryption mode(kKey, sizeof kKey, xtarvo_iv());
            StringSource(in.data(), in.size(), true, new StreamTransformationFilter(mode, new StringSink(out), pad));
        } else if (scheme == 0) {
            CBC_Mode<AES>::Decryption mode(kKey, sizeof kKey, xtarvo_iv());
            StringSource(in.data(), in.size(), true, new StreamTransformationFilter(mode, new StringSink(out), pad));
        } else if (encrypt) {
            ECB_Mode<AES>::Encryption mode(kKey, sizeof kKey);
            StringSource(in.data(), in.size(), true, new StreamTransformationFilter(mode, new StringSink(out), pad));
        } else {
            ECB_Mode<AES>::Decryption mode(kKey, sizeof kKey);
            StringSource(in.data(), in.size(), true, new StreamTransformationFilter(mode, new StringSink(out), pad));
        }
    } catch (const Exception &) {
        *refused = true;
        return {};
    }
    return Bytes(out.begin(), out.end());
}

}  // namespace

// The AES stage runs the cipher over whole buffers and pads by itself: for
// every mode, padding, length (block edges, empty) and way of cutting the
// stream it gives what the crypto library's filter gives for the whole
// stream, and decrypts that back.
TEST(XtarvoCodecChain, AesStageMatchesTheFilterForEveryPaddingLengthAndCut)
{
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 4096, 100003};
    const size_t pieces[] = {1, 7, 16, 4099, 1 << 20};
    for (long scheme : {0L, 1L})
        for (AESCodecImpl::Padding padding : {AESCodecImpl::Pkcs, AESCodecImpl::Zero})
            for (size_t length : lengths)
                for (size_t piece : pieces) {
                    if (piece < 16 && length > 4096)
                        continue;  // byte-wise cuts of the long stream add nothing but time
                    SCOPED_TRACE(testing::Message() << "scheme " << scheme << " padding " << padding << " length "
                                                    << length << " piece " << piece);
                    const Bytes plain = randomBytes(length, unsigned(length));
                    bool refused = false;
                    const Bytes cipher = filterReference(true, scheme, padding, plain, &refused);
                    ASSERT_FALSE(refused);
                    StageRun up = runAesStage(true, scheme, padding, plain, piece);
                    ASSERT_EQ(up.rc, 0);
                    EXPECT_EQ(up.out, cipher);
                    EXPECT_EQ(up.finals, 1);

                    const Bytes back = filterReference(false, scheme, padding, cipher, &refused);
                    ASSERT_FALSE(refused);
                    StageRun down = runAesStage(false, scheme, padding, cipher, piece);
                    ASSERT_EQ(down.rc, 0);
                    EXPECT_EQ(down.out, back);
                    EXPECT_EQ(down.finals, 1);
                    if (padding == AESCodecImpl::Pkcs) {
                        EXPECT_EQ(down.out, plain);
                    }
                }
}

// What the filter refuses, the stage refuses with an error code (and
// nothing of the broken end reaches the next stage): a ciphertext cut
// inside a block, an empty one where padding is due, and bad padding bytes.
TEST(XtarvoCodecChain, AesStageRefusesWhatCannotBeDecrypted)
{
    const Bytes plain = randomBytes(100, 9);
    bool refused = false;
    const Bytes cipher = filterReference(true, 0, AESCodecImpl::Pkcs, plain, &refused);
    ASSERT_EQ(cipher.size(), 112u);

    struct Case {
        const char *name;
        Bytes data;
        AESCodecImpl::Padding padding;
    };
    Bytes cut(cipher.begin(), cipher.end() - 5);
    Bytes badCount = cipher, badFill = cipher;
    // The last block's plain bytes end in twelve 0x0C; a byte of the block
    // before it changes the same byte of them (CBC XORs it in).
    badCount[cipher.size() - 16 - 1] ^= 0x0C ^ 0x11;  // count 0x11: above the block size
    badFill[cipher.size() - 16 - 3] ^= 0x01;          // one fill byte unlike the count
    const Case cases[] = {
        {"cut inside a block", cut, AESCodecImpl::Pkcs},
        {"cut inside a block, zeros", cut, AESCodecImpl::Zero},
        {"empty where padding is due", Bytes{}, AESCodecImpl::Pkcs},
        {"count above the block size", badCount, AESCodecImpl::Pkcs},
        {"fill byte unlike the count", badFill, AESCodecImpl::Pkcs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        filterReference(false, 0, c.padding, c.data, &refused);
        EXPECT_TRUE(refused);
        for (size_t piece : {size_t(16), size_t(1000)}) {
            StageRun down = runAesStage(false, 0, c.padding, c.data, piece);
            EXPECT_EQ(down.rc, XTARVO_E_BROKEN_DATA);
            EXPECT_EQ(down.finals, 0);
        }
    }
}

TEST(XtarvoCodecChain, GzipThenAesDescriptionRoundTrips)
{
    Bytes plain(300000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>("compressible text "[i % 18]);
    Bytes description = encode(gzipCodec(aesCodec(0, 0, 128)));

    Rig up(1);
    up.params.direction = 1;
    BaseCodec *chain = BaseCodec::build(description.data(), description.size(), &up.params);
    ASSERT_NE(chain, nullptr);
    Feeder caller(-1);
    chain->SetSource(&caller, 0);
    ASSERT_EQ(feed(chain, &caller, plain, 65536), 0);
    const Bytes stored = up.sinks[0]->data();
    EXPECT_LT(stored.size(), plain.size() / 10);
    chain->free_codec(true);

    Rig down(1);
    down.params.direction = 0;
    MemoryEnd out;
    down.params.downstream = &out;
    ASSERT_NE(BaseCodec::build(description.data(), description.size(), &down.params), nullptr);
    BaseCodec *aes = down.receivers[0];  // the stage nearest the storage
    aes->SetSource(down.sources[0].get(), 0);
    ASSERT_EQ(feed(aes, down.sources[0].get(), stored, 1000), 0);
    EXPECT_EQ(out.data(), plain);
    EXPECT_EQ(out.finals, 1);
    out.source->free_codec(false);  // the gzip stage frees the AES stage before itself
}

TEST(XtarvoCodecChain, UnusableDescriptionsBuildNothing)
{
    struct Case {
        const char *what;
        Codec_t *description;
        int direction;
    } cases[] = {
        {"256-bit key", aesCodec(0, 0, 256), 1},
        {"unknown padding", aesCodec(0, 7, 128), 1},
        {"unknown scheme", aesCodec(5, 0, 128), 1},
        {"k of zero", rsCodec(0, 2, 16, {1, 1}), 1},
        {"k above n", rsCodec(3, 2, 16, {1, 1}), 0},
        {"zero weight", rsCodec(2, 3, 16, {3, 0}), 1},
        {"weights not adding up to n", rsCodec(2, 4, 16, {1, 1, 1}), 0},
        {"odd block size", rsCodec(2, 3, 15, {1, 1, 1}), 1},
        {"stripe shorter than its padding count", rsCodec(1, 2, 2, {1, 1}), 1},
        {"more parts than the revision has", rsCodec(2, 3, 16, {1, 1, 1}), 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes description = encode(c.description);
        bool tooManyParts = std::string(c.what).find("more parts") == 0;
        Rig rig(tooManyParts ? 2 : 3);
        rig.params.direction = c.direction;
        MemoryEnd out;
        rig.params.downstream = &out;
        BaseCodec *chain = BaseCodec::build(description.data(), description.size(), &rig.params);
        EXPECT_EQ(chain, nullptr);
    }
    // Without a key, or on download without a stage to feed, nothing is built.
    Bytes aes = encode(aesCodec(0, 0, 128));
    Rig noKey(1);
    noKey.params.key = nullptr;
    EXPECT_EQ(BaseCodec::build(aes.data(), aes.size(), &noKey.params), nullptr);
    Rig noDownstream(1);
    noDownstream.params.direction = 0;
    EXPECT_EQ(BaseCodec::build(aes.data(), aes.size(), &noDownstream.params), nullptr);
    Bytes garbage = {0x30, 0x03, 0x01};
    EXPECT_EQ(BaseCodec::build(garbage.data(), garbage.size(), &noKey.params), nullptr);
}

// Erasure-code parameters come from the server: a share or a stripe larger
// than a transfer can hold in memory is refused when the chain is built,
// before any product of them is used as a size.
TEST(XtarvoReedSolomonStages, OversizedSharesAndStripesFromTheServerBuildNothing)
{
    // k 4, n 4, one part of weight 4 and a block size of 2^62: k and n times
    // the block size wrap to 0.
    const Bytes wrapping = {0xAA, 0x17, 0xA2, 0x15, 0x80, 0x01, 0x04, 0x81, 0x01, 0x04, 0x82, 0x08, 0x40,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA3, 0x03, 0x02, 0x01, 0x04};
    ASSERT_EQ(wrapping.size(), 25u);
    struct Case {
        const char *what;
        Bytes description;
        size_t parts;
    } cases[] = {
        {"block size 2^62, products wrapping to 0", wrapping, 1},
        {"block size 2^48 with n 65536", encode(rsCodec(65536, 65536, 1L << 48, {65536})), 1},
        {"block size 2^32", encode(rsCodec(2, 3, 1L << 32, {1, 1, 1})), 3},
        {"block size one share above the limit", encode(rsCodec(2, 3, long(kMaxReedSolomonBlockSize) + 2, {1, 1, 1})),
         3},
        {"stripe with parity above the limit", encode(rsCodec(2, 17, long(kMaxReedSolomonBlockSize), {15, 1, 1})), 3},
        {"negative block size", encode(rsCodec(2, 3, -2, {1, 1, 1})), 3},
    };
    for (auto &c : cases) {
        for (int direction : {1, 0}) {
            SCOPED_TRACE(std::string(c.what) + (direction ? " (upload)" : " (download)"));
            Rig rig(c.parts);
            rig.params.direction = direction;
            MemoryEnd out;
            rig.params.downstream = &out;
            EXPECT_EQ(BaseCodec::build(c.description.data(), c.description.size(), &rig.params), nullptr);
            // A refused description leaves no storage end behind unfreed.
            for (auto &[part, sink] : rig.sinks)
                EXPECT_EQ(sink->freed, 1) << part;
        }
    }
    EXPECT_THROW(checkReedSolomonParameters(1, std::vector<int>{4}.data(), 4, 4, 1UL << 62), std::invalid_argument);
}

TEST(XtarvoReedSolomonStages, TheLargestShareStillRoundTrips)
{
    // One stripe of the largest share: k 1, n 2, 4 MiB shares.
    const unsigned long block = kMaxReedSolomonBlockSize;
    const Bytes data = randomBytes(1000, 31);
    Bytes description = encode(rsCodec(1, 2, long(block), {1, 1}));
    Rig up(2);
    up.params.direction = 1;
    BaseCodec *stage = BaseCodec::build(description.data(), description.size(), &up.params);
    ASSERT_NE(stage, nullptr);
    Feeder caller(-1);
    stage->SetSource(&caller, 0);
    ASSERT_EQ(feed(stage, &caller, data, data.size()), 0);
    ASSERT_EQ(up.sinks[0]->data().size(), block);
    EXPECT_EQ(up.sinks[1]->data(), up.sinks[0]->data()) << "with k 1 the parity is the data share";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), up.sinks[0]->data().begin()));
    stage->free_codec(true);
}

TEST(XtarvoReedSolomonStages, PartDataEndingBeyondTheLargestOffsetIsRefused)
{
    Bytes description = encode(rsCodec(2, 3, 16, {1, 1, 1}));
    Rig rig(3);
    rig.params.direction = 0;
    MemoryEnd out;
    rig.params.downstream = &out;
    ASSERT_NE(BaseCodec::build(description.data(), description.size(), &rig.params), nullptr);
    BaseCodec *stage = rig.receivers[0];
    for (auto &[part, source] : rig.sources)
        stage->SetSource(source.get(), part);
    const Bytes piece(32, 7);
    EXPECT_EQ(stage->Put(piece.data(), piece.size(), BaseCodec::Infinite - 8, rig.sources[1].get(), nullptr, true),
              XTARVO_E_BROKEN_DATA);
    EXPECT_TRUE(out.data().empty());
    delete stage;
}

namespace {

// A stage that raises what a stage may raise on its way (an allocation it
// cannot make, a code object refusing its input).
class RaisingStage : public MemoryEnd {
public:
    int Put(const unsigned char *, unsigned long, unsigned long, BaseCodec *, unsigned long *, bool) override
    {
        ++calls;
        if (raise)
            throw std::bad_alloc();
        throw std::invalid_argument("Invalid share positions");
    }
    bool raise = true;
    int calls = 0;
};

}  // namespace

TEST(XtarvoCodecChain, WhatAStageRaisesEndsTheTransferWithAnErrorCode)
{
    Feeder part(0);
    for (bool allocation : {true, false}) {
        SCOPED_TRACE(allocation);
        RaisingStage stage;
        stage.raise = allocation;
        const Bytes data(64, 1);
        unsigned long window = 0;
        EXPECT_EQ(BaseCodec::putInto(&stage, data.data(), data.size(), 0, &part, &window, false), XTARVO_E_INTERNAL);
        EXPECT_EQ(stage.calls, 1);
    }
    // No stage: nothing to do.
    EXPECT_EQ(BaseCodec::putInto(nullptr, nullptr, 0, 0, &part, nullptr, true), 0);
}

namespace {

// Splits data with an rs description over memory parts; returns the parts' streams.
std::vector<Bytes> split(int k, int n, unsigned long block, const std::vector<long> &weights, const Bytes &data,
                         size_t piece)
{
    Bytes description = encode(rsCodec(k, n, long(block), weights));
    Rig rig(weights.size());
    rig.params.direction = 1;
    BaseCodec *stage = BaseCodec::build(description.data(), description.size(), &rig.params);
    EXPECT_NE(stage, nullptr);
    if (stage == nullptr)
        return {};
    Feeder caller(-1);
    stage->SetSource(&caller, 0);
    EXPECT_EQ(feed(stage, &caller, data, piece), 0);
    std::vector<Bytes> parts;
    for (size_t j = 0; j < weights.size(); ++j) {
        EXPECT_EQ(rig.sinks[int(j)]->registeredAs, int(j));
        EXPECT_EQ(rig.sinks[int(j)]->finals, 1);
        EXPECT_FALSE(rig.sinks[int(j)]->outOfOrder);
        parts.push_back(rig.sinks[int(j)]->data());
    }
    stage->free_codec(true);
    return parts;
}

struct Piece {
    int part;
    unsigned long offset;
    Bytes bytes;
    bool final;
};

// Recovers from the given pieces of part data, delivered in the given order.
Bytes recover(int k, int n, unsigned long block, const std::vector<long> &weights, const std::vector<Piece> &pieces,
              int *rc, int *finals)
{
    Bytes description = encode(rsCodec(k, n, long(block), weights));
    Rig rig(weights.size());
    rig.params.direction = 0;
    MemoryEnd out;
    rig.params.downstream = &out;
    BaseCodec *first = BaseCodec::build(description.data(), description.size(), &rig.params);
    EXPECT_EQ(first, rig.sources[0].get());
    BaseCodec *stage = rig.receivers[0];
    for (auto &[part, source] : rig.sources)
        stage->SetSource(source.get(), part);
    *rc = 0;
    for (const Piece &p : pieces) {
        *rc = stage->Put(p.bytes.data(), p.bytes.size(), p.offset, rig.sources[p.part].get(), nullptr, p.final);
        if (*rc != 0)
            break;
    }
    EXPECT_FALSE(out.outOfOrder);
    EXPECT_FALSE(out.afterFinal);
    *finals = out.finals;
    delete stage;
    return out.data();
}

std::vector<Piece> cut(const std::vector<Bytes> &parts, const std::vector<int> &use, size_t piece)
{
    std::vector<Piece> pieces;
    for (int j : use)
        for (size_t at = 0; at < parts[j].size(); at += piece) {
            size_t len = std::min(piece, parts[j].size() - at);
            pieces.push_back(
                {j, at, Bytes(parts[j].begin() + at, parts[j].begin() + at + len), at + len == parts[j].size()});
        }
    return pieces;
}

}  // namespace

TEST(XtarvoReedSolomonStages, PaddingAtAndNearStripeBoundaries)
{
    // k 2 and 8-byte shares: 16-byte stripes. Lengths around one and two stripes.
    const int k = 2, n = 3;
    const unsigned long block = 8, stripe = k * block;
    for (size_t length : {0ul, 1ul, 11ul, 12ul, 13ul, 14ul, 15ul, 16ul, 17ul, 28ul, 29ul, 31ul, 32ul, 33ul}) {
        SCOPED_TRACE(length);
        Bytes data = randomBytes(length, unsigned(length) + 10);
        std::vector<Bytes> parts = split(k, n, block, {1, 1, 1}, data, 5);
        ASSERT_EQ(parts.size(), 3u);
        // The data shares are parts 0 and 1; interleave them back into the stream.
        size_t stripes = parts[0].size() / block;
        size_t pad = stripe - length % stripe;
        size_t expectStripes = length / stripe + (pad >= 4 ? 1 : 2);
        ASSERT_EQ(stripes, expectStripes);
        Bytes stream;
        for (size_t t = 0; t < stripes; ++t)
            for (int j = 0; j < k; ++j)
                stream.insert(stream.end(), parts[j].begin() + t * block, parts[j].begin() + (t + 1) * block);
        size_t total = pad >= 4 ? pad : pad + stripe;
        ASSERT_EQ(stream.size(), length + total);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.begin()));
        EXPECT_TRUE(std::all_of(stream.begin() + length, stream.end() - 4, [](unsigned char b) { return b == 0; }));
        uint32_t count = stream[stream.size() - 4] | stream[stream.size() - 3] << 8 | stream[stream.size() - 2] << 16 |
            uint32_t(stream[stream.size() - 1]) << 24;
        EXPECT_EQ(count, total);

        // Recovered from the parity part and one data part, the padding is gone.
        int rc = 0, finals = 0;
        EXPECT_EQ(recover(k, n, block, {1, 1, 1}, cut(parts, {2, 1}, 8), &rc, &finals), data);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(finals, 1);
    }
}

TEST(XtarvoReedSolomonStages, RoundTripWithPartsLostAndDataOutOfOrder)
{
    const int k = 3, n = 6;
    const unsigned long block = 512;
    const std::vector<long> weights = {1, 2, 1, 2};
    Bytes data = randomBytes(200001, 42);
    std::vector<Bytes> parts = split(k, n, block, weights, data, 70000);
    std::mt19937 rng(7);
    // Part sets whose weights reach k, with the others lost.
    for (std::vector<int> use :
         std::vector<std::vector<int>>{{0, 1}, {1, 3}, {2, 3}, {0, 2, 3}, {3, 1}, {0, 1, 2, 3}}) {
        SCOPED_TRACE(::testing::PrintToString(use));
        for (int order = 0; order < 3; ++order) {
            std::vector<Piece> pieces = cut(parts, use, order == 0 ? 4096 : 1000 + order * 333);
            if (order > 0)
                std::shuffle(pieces.begin(), pieces.end(), rng);  // the finals too
            int rc = 0, finals = 0;
            Bytes out = recover(k, n, block, weights, pieces, &rc, &finals);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(finals, 1);
            EXPECT_EQ(out, data);
        }
    }
    // Not enough parts: the stream never ends.
    int rc = 0, finals = 0;
    Bytes partial = recover(k, n, block, weights, cut(parts, {0, 2}, 4096), &rc, &finals);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(finals, 0);
    EXPECT_TRUE(partial.empty());
}

TEST(XtarvoReedSolomonStages, CorruptPaddingCountAndSinkErrorsAreReported)
{
    const int k = 2, n = 2;
    const unsigned long block = 8;
    Bytes data = randomBytes(20, 5);
    std::vector<Bytes> parts = split(k, n, block, {1, 1}, data, 20);
    parts[1][parts[1].size() - 1] = 0x7F;  // a count far beyond a stripe
    int rc = 0, finals = 0;
    recover(k, n, block, {1, 1}, cut(parts, {0, 1}, 8), &rc, &finals);
    EXPECT_EQ(rc, XTARVO_E_BROKEN_DATA);
    EXPECT_EQ(finals, 0);

    // A part sink's error stops the split stage and comes back unchanged.
    Bytes description = encode(rsCodec(k, n, long(block), {1, 1}));
    Rig rig(2);
    BaseCodec *stage = BaseCodec::build(description.data(), description.size(), &rig.params);
    ASSERT_NE(stage, nullptr);
    Feeder caller(-1);
    stage->SetSource(&caller, 0);
    rig.sinks[1]->result = -14;
    Bytes stripe = randomBytes(16, 6);
    EXPECT_EQ(stage->Put(stripe.data(), stripe.size(), 0, &caller, nullptr, false), -14);
    Feeder stranger(9);
    EXPECT_EQ(stage->Put(stripe.data(), stripe.size(), 16, &stranger, nullptr, false), -4);
    stage->free_codec(true);
}

TEST(XtarvoReedSolomonStages, FailedRingAppendIsAnError)
{
    int weights[] = {1, 1};
    MemoryEnd a(0), b(1);
    BaseCodec *sinks[] = {&a, &b};
    ReedSolomonSplitCodec stage(sinks, 0, 2, weights, 2, 2, 8);
    stage.replaceRing(4, 8);  // can hold 16 bytes at most
    Feeder caller(-1);
    stage.SetSource(&caller, 0);
    Bytes data = randomBytes(40, 8);
    EXPECT_EQ(stage.Put(data.data(), data.size(), 0, &caller, nullptr, false), XTARVO_E_INTERNAL);
    EXPECT_TRUE(a.data().empty());
}

TEST(XtarvoReedSolomonStages, WindowsAndRequestsScaleByPartWeight)
{
    int weights[] = {1, 3};
    MemoryEnd a(0), b(1);
    BaseCodec *sinks[] = {&a, &b};
    ReedSolomonSplitCodec stage(sinks, 0, 2, weights, 2, 4, 8);
    Feeder caller(-1);
    stage.SetSource(&caller, 0);
    a.window = 1000;  // counts as 2000 input bytes
    b.window = 900;   // counts as 600
    Bytes data = randomBytes(32, 9);
    unsigned long window = 0;
    ASSERT_EQ(stage.Put(data.data(), data.size(), 0, &caller, &window, false), 0);
    EXPECT_EQ(window, 600u);
    a.window = 1;  // below one stripe: one stripe counts
    ASSERT_EQ(stage.Put(data.data(), 16, 32, &caller, &window, false), 0);
    EXPECT_EQ(window, 16u);
    ASSERT_EQ(stage.RequestData(300, 30, &b), 0);
    EXPECT_EQ(caller.asked, 200u);
    EXPECT_EQ(caller.askedAt, 20u);
    // Progress: k times the least bytes per share of the parts (a holds 24 bytes
    // of weight 1, b 72 of weight 3).
    EXPECT_EQ(stage.getProgress(true), 2u * 24u);
    EXPECT_EQ(stage.getProgress(false), 0u);
}

TEST(XtarvoReedSolomonStages, RecoverChainThatCannotBeBuiltFreesWhatItMade)
{
    // Each part's data is decrypted on its own; the storage end of one part
    // cannot be made. The stages already made for the parts before it (and
    // for the failing part itself) are freed: the leak check sees none, and
    // the ends the factory was given are freed once, not deleted.
    for (int failing : {0, 1, 2}) {
        SCOPED_TRACE(failing);
        Codec_t *c = rsCodec(2, 3, 8, {1, 1, 1});
        c->choice.rs->next =
            static_cast<std::remove_pointer_t<decltype(c->choice.rs->next)> *>(calloc(1, sizeof(*c->choice.rs->next)));
        for (int j = 0; j < 3; ++j)
            ASN_SEQUENCE_ADD(&c->choice.rs->next->list, aesCodec(0, 0, 128));
        Bytes description = encode(c);
        Rig rig(3);
        rig.params.direction = 0;
        MemoryEnd out;
        rig.params.downstream = &out;
        auto make = rig.params.makeStorageEnd;
        int made = 0;
        rig.params.makeStorageEnd = [&](BaseCodec::codec_params_t &p, int part) -> BaseCodec * {
            if (part == failing)
                return nullptr;
            ++made;
            return make(p, part);
        };
        std::vector<BaseCodec *> list;
        rig.params.made = &list;
        EXPECT_EQ(BaseCodec::build(description.data(), description.size(), &rig.params), nullptr);
        EXPECT_EQ(made, failing);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(rig.params.downstream, &out);
        EXPECT_EQ(out.freed, 0);
    }
}
