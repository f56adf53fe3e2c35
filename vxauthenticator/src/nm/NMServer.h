// The native-messaging end of the host: frames of a 4-byte length in the
// host's byte order followed by that many bytes of UTF-8 JSON, read from an
// input stream and written to an output stream.
#pragma once

#include <cstdint>
#include <iosfwd>

class JSONValue;

class NMServer {
public:
    // A request longer than this is refused unread.
    static constexpr std::uint32_t kMaxMessage = 0xA00000;

    NMServer(std::istream *in, std::ostream *out) : in_(in), out_(out) {}

    // Nothing in the host handles messages this way; returns 0.
    virtual int processMessage(JSONValue *message);
    virtual ~NMServer() = default;
    // Hands messages to processMessage until a read fails, no message comes
    // or processMessage returns nonzero; -1 or that value.
    virtual int run();
    // 0 with *out the decoded value (owned by the caller), 0 with *out null
    // for a frame of length 0, -1 when the frame cannot be read or decoded.
    virtual int getNextMessage(JSONValue **out);
    // Encodes and writes one frame; 0 (a failed write is not detected).
    virtual int sendMessage(const JSONValue *message);

    void *getParentHWND() const { return nullptr; }

private:
    std::istream *in_;
    std::ostream *out_;
};
