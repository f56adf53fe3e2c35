// Codec descriptions from the server, and the data path the chain built from
// one runs.
//
// Input: two bytes (little-endian) give the length of the description that
// follows; the next byte picks the piece size and what is run; the rest is
// the data. A description is built in both directions over memory ends for
// up to 16 parts. When both chains exist and its stripes are small, the data
// goes up through the upload chain, the parts it stored come back through
// the download chain in an order the input picks, and what arrives must be
// the data (followed only by zeros with zero padding). Otherwise the data is
// fed to the download chain as part pieces the input describes, where only
// a clean failure or a clean result is allowed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "codec/base_codec.h"
#include "codec_rig.h"
#include "codec/reed_solomon_stages.h"
#include "asn1_codec.h"
#include "keys/keys.h"

extern "C" {
#include "AESCodec.h"
#include "Codec.h"
#include "GZipCodec.h"
#include "ReedSolomonCodec.h"
}

namespace {

using Bytes = std::vector<unsigned char>;

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "xtarvo_codec: %s\n", what);
        std::abort();
    }
}

using xtarvo_test::Feeder;
using xtarvo_test::MemoryEnd;

constexpr size_t kParts = 16;

// Up (direction 1) the chain ends in one memory end per part; down it ends
// in `out`.
struct Rig : xtarvo_test::CodecRig {
    explicit Rig(int direction) : CodecRig(kParts)
    {
        params.direction = direction;
        params.downstream = direction ? nullptr : &out;
    }
    MemoryEnd out;
};

// What the description asks of the data path: the largest stripe with its
// parity, and whether a stage pads with zeros.
struct Shape {
    unsigned long largestStripe = 0;
    bool zeroPadding = false;
};

void walk(const Codec_t *c, Shape &shape, int depth)
{
    if (c == nullptr || depth > 64)
        return;
    switch (c->present) {
    case Codec_PR_gzip:
        walk(c->choice.gzip->next, shape, depth + 1);
        break;
    case Codec_PR_aes:
        if (c->choice.aes->padding == 1)
            shape.zeroPadding = true;
        walk(c->choice.aes->next, shape, depth + 1);
        break;
    case Codec_PR_rs: {
        const ReedSolomonCodec_t *rs = c->choice.rs;
        unsigned __int128 stripe = (unsigned __int128)(unsigned long)rs->n * (unsigned long)rs->blockSize;
        if (rs->n < 0 || rs->blockSize < 0 || stripe > ~0UL)
            shape.largestStripe = ~0UL;
        else
            shape.largestStripe = std::max(shape.largestStripe, (unsigned long)stripe);
        if (rs->n > 64)
            shape.largestStripe = ~0UL;  // many shares: building is checked, running is slow
        if (rs->next != nullptr)
            for (int i = 0; i < rs->next->list.count; ++i)
                walk(rs->next->list.array[i], shape, depth + 1);
        break;
    }
    default:
        break;
    }
}

// Every part's receiver knows its source before anything flows, so that
// freeing from the caller's end reaches every stage.
void link(Rig &rig)
{
    for (auto &[part, source] : rig.sources)
        if (rig.receivers[part] != nullptr)
            rig.receivers[part]->SetSource(source.get(), part);
}

void release(Rig &rig)
{
    if (rig.out.source != nullptr)
        rig.out.source->free_codec(false);
}

int feedUp(BaseCodec *head, Feeder &caller, const Bytes &data, size_t piece)
{
    size_t at = 0;
    do {
        const size_t n = std::min(piece, data.size() - at);
        unsigned long window = 0;
        int rc = BaseCodec::putInto(head, data.data() + at, n, at, &caller, &window, at + n == data.size());
        if (rc != 0)
            return rc;
        at += n;
    } while (at < data.size());
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t length = std::min<size_t>(size_t(data[0]) | size_t(data[1]) << 8, size - 3);
    const uint8_t *description = data + 2;
    const uint8_t mode = data[2 + length];
    const Bytes payload(data + 3 + length, data + size);
    const size_t piece = 1 + (mode & 0x3f) * 97;

    Shape shape;
    {
        auto decoded = halvane::asn1::berDecode<Codec_t>(asn_DEF_Codec, description, length);
        if (!decoded.ok())
            return 0;
        walk(decoded.value.get(), shape, 0);
    }
    const bool run = shape.largestStripe <= 0x10000;

    Rig up(1);
    BaseCodec *head = BaseCodec::build(description, length, &up.params);
    Rig down(0);
    BaseCodec *tail = BaseCodec::build(description, length, &down.params);
    if (tail != nullptr)
        link(down);

    if (head != nullptr && tail != nullptr && run && !(mode & 0x40)) {
        Feeder caller(-1);
        head->SetSource(&caller, 0);
        int rc = feedUp(head, caller, payload, piece);
        head->free_codec(true);
        if (rc == 0) {
            // Every part's stream back in pieces, one piece of each part
            // in turn (the last part first when the input says so); an
            // empty part is one empty piece that ends it.
            struct Piece {
                int part;
                size_t at, n;
                bool final;
            };
            std::vector<std::vector<Piece>> lists;
            for (auto &[part, sink] : up.sinks) {
                if (down.receivers.count(part) == 0)
                    continue;
                std::vector<Piece> list;
                const size_t total = sink->data().size();
                size_t p = 0;
                do {
                    const size_t n = std::min(piece, total - p);
                    list.push_back({part, p, n, p + n == total});
                    p += n;
                } while (p < total);
                lists.push_back(std::move(list));
            }
            if (mode & 0x80)
                std::reverse(lists.begin(), lists.end());
            for (size_t round = 0; rc == 0; ++round) {
                bool any = false;
                for (const auto &list : lists) {
                    if (round >= list.size())
                        continue;
                    any = true;
                    const Piece &pc = list[round];
                    const Bytes &stored = up.sinks[pc.part]->data();
                    rc = BaseCodec::putInto(down.receivers[pc.part], stored.data() + pc.at, pc.n, pc.at,
                                            down.sources[pc.part].get(), nullptr, pc.final);
                    if (rc != 0)
                        break;
                }
                if (!any)
                    break;
            }
            if (rc == 0 && down.out.finals > 0) {
                const Bytes &got = down.out.data();
                check(got.size() >= payload.size(), "download shorter than the upload");
                check(std::equal(payload.begin(), payload.end(), got.begin()), "download differs from the upload");
                if (shape.zeroPadding)
                    check(std::all_of(got.begin() + long(payload.size()), got.end(),
                                      [](unsigned char b) { return b == 0; }),
                          "more than zeros after the data");
                else
                    check(got.size() == payload.size(), "download longer than the upload");
            }
        }
    } else if (head != nullptr) {
        head->free_codec(true);
    }

    if (tail != nullptr && (!run || (mode & 0x40))) {
        // Part pieces as the input describes them: part, offset, length, end.
        size_t at = 0;
        while (at + 4 <= payload.size()) {
            const int part = payload[at] % int(kParts);
            const unsigned long offset = (unsigned long)payload[at + 1] << (payload[at + 3] & 0x3f);
            const size_t n = std::min<size_t>(payload[at + 2], payload.size() - at - 4);
            const bool final = payload[at + 3] & 0x80;
            if (down.receivers.count(part) != 0 && run) {
                int rc = BaseCodec::putInto(down.receivers[part], payload.data() + at + 4, n, offset,
                                            down.sources[part].get(), nullptr, final);
                if (rc != 0)
                    break;
            }
            at += 4 + n;
        }
    }
    if (tail != nullptr)
        release(down);
    return 0;
}
