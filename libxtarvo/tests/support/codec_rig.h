// Memory ends for a revision's codec chain: the upload chain ends in one
// memory end per part and the download chain starts at one feeder per part,
// so a test or a fuzz target runs a chain built from a codec description
// without the agent or a storage.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "codec/base_codec.h"
#include "keys/keys.h"

namespace xtarvo_test {

// The receiving end of a chain: keeps what arrives, checks that it arrives in
// order, and answers with a configurable window.
class MemoryEnd : public BaseCodec {
public:
    explicit MemoryEnd(int index = 0) : BaseCodec(index) {}
    int Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *from,
            unsigned long *requested, bool final) override
    {
        if (from != source || offset != data_.size()) {
            outOfOrder = true;
            return -22;
        }
        if (finals > 0 && length > 0)
            afterFinal = true;
        data_.insert(data_.end(), data, data + length);
        if (final)
            ++finals;
        if (requested != nullptr)
            *requested = window;
        return result;
    }
    void SetSource(BaseCodec *s, int idx) override
    {
        source = s;
        registeredAs = idx;
    }
    int RequestData(unsigned long, unsigned long, BaseCodec *) override { return 0; }
    unsigned long getProgress(bool) override { return data_.size(); }
    void free_codec(bool) override { ++freed; }

    const std::vector<unsigned char> &data() const { return data_; }
    BaseCodec *source = nullptr;
    int registeredAs = -1;
    int finals = 0;
    int freed = 0;
    int result = 0;
    bool outOfOrder = false;
    bool afterFinal = false;
    unsigned long window = Infinite;

private:
    std::vector<unsigned char> data_;
};

// The feeding end: the caller's stream on upload, one stored part on download.
class Feeder : public BaseCodec {
public:
    explicit Feeder(int index) : BaseCodec(index) {}
    int Put(const unsigned char *, unsigned long, unsigned long, BaseCodec *, unsigned long *, bool) override
    {
        return -254;
    }
    void SetSource(BaseCodec *, int) override {}
    int RequestData(unsigned long size, unsigned long offset, BaseCodec *) override
    {
        asked = size;
        askedAt = offset;
        return 0;
    }
    unsigned long getProgress(bool) override { return 0; }
    void free_codec(bool) override {}
    unsigned long asked = 0, askedAt = 0;
};

inline constexpr unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A revision of parts whose storage ends are memory ends.
struct CodecRig {
    explicit CodecRig(size_t parts) : infos(parts), key(kKey, sizeof kKey)
    {
        revision.parts = infos.data();
        revision.part_count = parts;
        params.key = &key;
        params.revision = &revision;
        params.makeStorageEnd = [this](BaseCodec::codec_params_t &p, int part) -> BaseCodec * {
            if (p.direction) {
                sinks[part] = std::make_unique<MemoryEnd>(part);
                return sinks[part].get();
            }
            sources[part] = std::make_unique<Feeder>(part);
            receivers[part] = p.downstream;
            return sources[part].get();
        };
    }
    std::vector<xtarvo_part_info_t> infos;
    xtarvo_revision_info_t revision{};
    SecretKey key;
    BaseCodec::codec_params_t params;
    std::map<int, std::unique_ptr<MemoryEnd>> sinks;
    std::map<int, std::unique_ptr<Feeder>> sources;
    std::map<int, BaseCodec *> receivers;
};

}  // namespace xtarvo_test
