// Bytes from the storage server through the storage library's reply stream.
//
// Two passes over each input (after its first byte):
//  1. The envelope reader alone, fed through a window the size of the
//     library's receive buffer, the peer's bytes arriving in pieces whose
//     size the first input byte picks. Envelopes completed this way must
//     not depend on the split: they are compared with a pass that offers
//     everything the window holds.
//  2. The library's own receive loop over a socket pair: every reply it
//     accepts goes through a DER round trip.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1_roundtrip.h"
#include "envelope_reader.h"
#include "protocol.h"
#include "state.h"
#include "vxlogger.h"

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "tarvo_reply: %s\n", what);
        std::abort();
    }
}

struct Delivered {
    long sid;
    std::vector<std::uint8_t> data;
    bool operator==(const Delivered &o) const { return sid == o.sid && data == o.data; }
};

// Envelopes the reader completes, until it stops or the input ends.
std::vector<Delivered> readAll(const std::uint8_t *data, size_t size, size_t piece)
{
    std::vector<Delivered> out;
    tarvo::EnvelopeReader reader(1 << 20);
    std::uint8_t window[tarvo::kReceiveBufferSize];
    size_t fill = 0, at = 0;
    for (;;) {
        // The peer's next piece, as far as the window has room.
        const size_t room = sizeof window - fill;
        const size_t n = std::min<size_t>({piece, room, size - at});
        std::memcpy(window + fill, data + at, n);
        fill += n;
        at += n;
        bool progress = n > 0;
        for (;;) {
            size_t consumed = 0;
            const auto status = reader.feed(window, fill, consumed);
            check(consumed <= fill, "reader took more than it was given");
            std::memmove(window, window + consumed, fill - consumed);
            fill -= consumed;
            progress = progress || consumed > 0;
            if (status == tarvo::EnvelopeReader::Status::Complete) {
                auto m = reader.take();
                check(static_cast<bool>(m), "complete envelope without a value");
                out.push_back({m->sessionID, halvane::asn1::octets(m->messageData)});
                halvane::fuzz::asn1RoundTrip(asn_DEF_Reply, m->messageData.buf,
                                             static_cast<size_t>(m->messageData.size));
                continue;
            }
            if (status != tarvo::EnvelopeReader::Status::More)
                return out;
            break;
        }
        if (!progress || (at == size && fill == 0))
            return out;
        if (at == size && fill == sizeof window)
            return out;
    }
}

void throughTheLibrary(const std::uint8_t *data, size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    if (::send(fds[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    ::shutdown(fds[1], SHUT_WR);
    tarvo_init(0);
    tarvo::state().sockfd = fds[0];
    tarvo::state().last_sent_sid = 1;  // the seeds answer session 1
    for (int replies = 0; replies < 1000; ++replies) {
        Reply_t reply;
        const int rc = tarvo_receiveReply(&reply, nullptr, nullptr);
        if (rc != 0)
            break;
        std::vector<std::uint8_t> der;
        if (halvane::asn1::derEncode(asn_DEF_Reply, &reply, der)) {
            auto again = halvane::asn1::berDecode<Reply_t>(asn_DEF_Reply, der.data(), der.size());
            check(again.ok() && again.consumed == der.size(), "accepted reply does not survive DER");
        }
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_Reply, &reply);
    }
    tarvo_pcleanup();
    ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Only critical lines: the receive loop logs every read.
    int threshold = VXLOGGER_CRITICAL;
    vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &threshold);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const size_t piece = (data[0] & 0x3F) + 1;
    ++data;
    --size;
    const auto split = readAll(data, size, piece);
    const auto whole = readAll(data, size, tarvo::kReceiveBufferSize);
    // What both passes delivered must agree, envelope by envelope.
    for (size_t i = 0; i < std::min(split.size(), whole.size()); ++i)
        check(split[i] == whole[i], "the split changed a delivered envelope");
    throughTheLibrary(data, size);
    return 0;
}
