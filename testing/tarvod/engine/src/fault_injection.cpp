/*
 * Parses the fault names a test switches on and sends each reply through the faults that are
 * active. Each ReplySender counts its connection's replies, and reply() raises that count before
 * it tests any rule, so the first reply is number 1. A rule with a nonzero onlyReply fires on that
 * numbered reply only. sendFile takes the in-place path only when no rule touches the coming
 * reply.
 */
#include "fault_injection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "reply_encoding.h"

namespace tarvod {

// "split@3" yields Split for reply 3 only, and "late" yields Late for every reply. An unknown
// name, or a count that is 0, above 1000000 or followed by other characters, gives false.
bool parseFault(const std::string &text, FaultRule &out)
{
    static const std::pair<const char *, Fault> names[] = {
        {"stray", Fault::Stray},
        {"split", Fault::Split},
        {"late", Fault::Late},
        {"wrong-version", Fault::WrongVersion},
        {"unknown-alternative", Fault::UnknownAlternative},
        {"oversize", Fault::Oversize},
        {"garbage", Fault::Garbage},
    };
    std::string name = text;
    unsigned only = 0;
    if (const size_t at = text.find('@'); at != std::string::npos) {
        name = text.substr(0, at);
        try {
            size_t used = 0;
            const unsigned long n = std::stoul(text.substr(at + 1), &used);
            if (used != text.size() - at - 1 || n == 0 || n > 1000000)
                return false;
            only = static_cast<unsigned>(n);
        } catch (...) {
            return false;
        }
    }
    for (const auto &[n, f] : names) {
        if (name == n) {
            out = FaultRule{f, only};
            return true;
        }
    }
    return false;
}

namespace engine {

bool ReplySender::active(Fault f) const
{
    for (const FaultRule &r : shared_.options.faults) {
        if (r.fault == f && (r.onlyReply == 0 || r.onlyReply == replies_))
            return true;
    }
    return false;
}

// Any rule counts here, whatever its fault, so that every fault sends the reply through reply().
bool ReplySender::deviates(unsigned n) const
{
    for (const FaultRule &r : shared_.options.faults) {
        if (r.onlyReply == 0 || r.onlyReply == n)
            return true;
    }
    return false;
}

bool ReplySender::writeBytes(const Bytes &wire)
{
    if (active(Fault::Split)) {
        // Split writes four bytes at a time with a 300 µs pause between writes, so a 10-byte
        // envelope goes out as 4, 4 and 2 bytes.
        for (size_t at = 0; at < wire.size(); at += 4) {
            const size_t n = std::min<size_t>(4, wire.size() - at);
            if (!transport_.write(wire.data() + at, n))
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return true;
    }
    return transport_.write(wire.data(), wire.size());
}

bool ReplySender::reply(long sid, std::optional<long> tid, Bytes payload, bool versionOne)
{
    ++replies_;
    if (active(Fault::Late)) {
        shared_.log("[conn %u] holding the reply back %d ms", connection_, shared_.options.lateMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(shared_.options.lateMs));
    }
    // Oversize and garbage replace the whole reply and return at once, so the later faults never
    // apply to it.
    if (active(Fault::Oversize)) {
        // A header announcing 64 MiB + 16 bytes, then some of them.
        Bytes wire = {0xA5, 0x84, 0x04, 0x00, 0x00, 0x10};
        wire.resize(wire.size() + 4096, 0);
        shared_.log("[conn %u] sending an oversized envelope", connection_);
        return transport_.write(wire.data(), wire.size());
    }
    if (active(Fault::Garbage)) {
        const Bytes wire = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01};
        return transport_.write(wire.data(), wire.size());
    }
    if (active(Fault::WrongVersion) && versionOne)
        payload = directoryReplyV2({});
    if (active(Fault::UnknownAlternative))
        payload = {0xB6, 0x02, 0xA2, 0x00};  // Reply alternative [2]
    // Stray first sends a copy under the next sid, then the real reply.
    if (active(Fault::Stray)) {
        if (!writeBytes(encodeEnvelope(sid + 1, tid, payload)))
            return false;
    }
    return writeBytes(encodeEnvelope(sid, tid, payload));
}

bool ReplySender::sendFile(long sid, std::optional<long> tid, Bytes &buffer, size_t room)
{
    // The reply about to go out is number replies_ + 1, the number reply() would give it.
    if (!deviates(replies_ + 1)) {
        if (std::uint8_t *wire = encodeFileInPlace(sid, tid, buffer, room)) {
            ++replies_;
            // wire points inside buffer at the start of the framing, and the bytes from there to
            // the end form the whole envelope.
            return transport_.write(wire, static_cast<size_t>(buffer.data() + buffer.size() - wire));
        }
    }
    // Reached when a rule touches this reply or the in-place encoding fails. The file bytes after
    // room are copied, and reply() does the counting.
    return reply(sid, tid, fileReply(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(room), buffer.end())), true);
}

}  // namespace engine
}  // namespace tarvod
