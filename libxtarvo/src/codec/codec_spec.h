// The process-wide cache of codec descriptions: equal DER descriptions share
// one reference-counted CodecSpec.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "protocol/session.h"

class CodecSpec : public RefCounted {
public:
    // Makes the list once (64 empty slots).
    static void initList();
    // The entry holding these bytes with one more reference, or a new one.
    static CodecSpec *create(const unsigned char *bytes, size_t length);
    // Number of live entries (for tests and diagnostics).
    static size_t liveCount();
    ~CodecSpec() override;

    const std::string &bytes() const { return bytes_; }
    // The bytes as upper-case hexadecimal text without separators.
    std::string hexCodec() const;

    static CodecSpec **codecs;
    static size_t codecs_allocated;
    static std::mutex mutex;

private:
    explicit CodecSpec(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;
};
