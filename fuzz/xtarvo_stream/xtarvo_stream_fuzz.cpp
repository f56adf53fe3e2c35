// Bytes from the Xtarvo server through the shared storage library's frame
// splitter and reply decoder.
//
// The first input byte picks the size of the pieces in which the rest
// arrives. Frames the splitter completes piece by piece must be the same as
// those it finds in the whole input at once; every frame's messageData then
// goes through the reply decoder as the request objects decode it, and a
// reply it accepts must survive a DER round trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "asn1_codec.h"
#include "xtarvo_decode.h"

extern "C" {
#include "Message.h"
#include "Reply.h"
}

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "xtarvo_stream: %s\n", what);
        std::abort();
    }
}

struct Frame {
    long sid;
    std::string data;
    bool operator==(const Frame &o) const { return sid == o.sid && data == o.data; }
};

// Frames until the splitter refuses or needs more than there is.
std::vector<Frame> split(const uint8_t *data, size_t size, size_t piece, bool &refused)
{
    std::vector<Frame> out;
    ByteBuffer buffer;
    size_t at = 0;
    refused = false;
    for (;;) {
        size_t n = std::min(piece, size - at);
        if (n > 0 && !buffer.write(data + at, n)) {
            refused = true;
            return out;
        }
        at += n;
        for (;;) {
            size_t length = 0;
            Message *m = nullptr;
            VexloraFrame status = vexlora_next_frame(buffer.data(), buffer.size(), length, &m);
            if (status == VexloraFrame::Bad) {
                refused = true;
                return out;
            }
            if (status == VexloraFrame::More)
                break;
            check(length > 0 && length <= buffer.size(), "frame length outside the buffer");
            out.push_back(Frame{m->sessionID,
                                std::string(reinterpret_cast<const char *>(m->messageData.buf),
                                            m->messageData.buf ? static_cast<size_t>(m->messageData.size) : 0)});
            ASN_STRUCT_FREE(asn_DEF_Message, m);
            buffer.processed(length);
        }
        if (at == size)
            return out;
    }
}

void decodeReply(const std::string &bytes)
{
    auto decoded = xtarvo::asn1::decodeWhole<Reply_t>(asn_DEF_Reply, bytes.data(), bytes.size());
    if (!decoded.ok())
        return;
    std::vector<uint8_t> der;
    if (!halvane::asn1::derEncode(asn_DEF_Reply, decoded.value.get(), der))
        return;  // a value with nothing chosen cannot be re-encoded
    auto again = xtarvo::asn1::decodeWhole<Reply_t>(asn_DEF_Reply, der.data(), der.size());
    check(again.ok() && again.consumed == der.size(), "re-encoded reply does not decode");
    std::vector<uint8_t> der2;
    check(halvane::asn1::derEncode(asn_DEF_Reply, again.value.get(), der2) && der2 == der,
          "DER round trip changed the reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    bool refusedWhole = false, refusedPieces = false;
    std::vector<Frame> whole = split(data, size, size ? size : 1, refusedWhole);
    std::vector<Frame> pieces = split(data, size, piece, refusedPieces);
    // Pieces may stop earlier only where the whole pass stopped as well.
    check(pieces.size() <= whole.size(), "piecewise split found more frames");
    for (size_t i = 0; i < pieces.size(); ++i)
        check(pieces[i] == whole[i], "piecewise split changed a frame");
    if (!refusedPieces)
        check(pieces.size() == whole.size(), "piecewise split lost a frame");
    for (const Frame &f : whole)
        decodeReply(f.data);
    return 0;
}
