/*
 * Keeps one process-wide list of CodecSpec entries, one per distinct byte string, guarded by a
 * single mutex. Live entries are packed at the front of a calloc'd array and end at the first null
 * slot. create looks for equal bytes or appends, the destructor closes the gap its entry leaves,
 * and liveCount counts up to the first null. create returns nullptr until initList has run.
 */
#include "codec/codec_spec.h"

#include <cstdlib>
#include <cstring>

CodecSpec **CodecSpec::codecs = nullptr;
size_t CodecSpec::codecs_allocated = 0;
std::mutex CodecSpec::mutex;

void CodecSpec::initList()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A second call leaves the list as it is.
    if (codecs_allocated != 0)
        return;
    codecs = static_cast<CodecSpec **>(std::calloc(64, sizeof(CodecSpec *)));
    if (codecs != nullptr)
        codecs_allocated = 64;
}

CodecSpec *CodecSpec::create(const unsigned char *bytes, size_t length)
{
    // A null pointer gives the empty key, whatever length says.
    std::string key(reinterpret_cast<const char *>(bytes), bytes ? length : 0);
    std::lock_guard<std::mutex> lock(mutex);
    if (codecs_allocated == 0)
        return nullptr;
    size_t i = 0;
    for (; i < codecs_allocated && codecs[i] != nullptr; ++i) {
        // An equal entry whose AddRef gives nullptr is passed over, and the scan goes on.
        if (codecs[i]->bytes_ == key && codecs[i]->AddRef() != nullptr)
            return codecs[i];
    }
    // One empty slot always ends the list: grow before taking the last one.
    if (i + 1 >= codecs_allocated) {
        // With 64 slots and 63 entries, i is 63, so the list doubles to 128 before slot 63 is
        // taken and slot 64 stays null.
        size_t grown = codecs_allocated * 2;
        auto **bigger = static_cast<CodecSpec **>(std::realloc(codecs, grown * sizeof(CodecSpec *)));
        if (bigger == nullptr)
            return nullptr;
        std::memset(bigger + codecs_allocated, 0, (grown - codecs_allocated) * sizeof(CodecSpec *));
        codecs = bigger;
        codecs_allocated = grown;
    }
    auto *spec = new CodecSpec(std::move(key));
    codecs[i] = spec;
    return spec;
}

size_t CodecSpec::liveCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    while (n < codecs_allocated && codecs[n] != nullptr)
        ++n;
    return n;
}

CodecSpec::~CodecSpec()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < codecs_allocated && codecs[i] != nullptr; ++i) {
        if (codecs[i] != this)
            continue;
        // Later entries move down one slot, so live entries stay packed and every scan that stops
        // at the first null still sees them all.
        for (; i + 1 < codecs_allocated && codecs[i] != nullptr; ++i)
            codecs[i] = codecs[i + 1];
        codecs[i] = nullptr;
        break;
    }
}

std::string CodecSpec::hexCodec() const
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes_.size() * 2);
    for (unsigned char b : bytes_) {
        // Each byte gives two digits, high nibble first: 0x3A becomes "3A".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}
