// The `Message` envelope at the front of a stream of bytes.
#include "agent/agent.h"

#include "asn1_codec.h"

extern "C" {
#include "Message.h"
}

VexloraFrame vexlora_next_frame(const unsigned char *p, size_t n, size_t &frameLength, Message_t **message)
{
    *message = nullptr;
    frameLength = 0;
    if (n < 2)
        return VexloraFrame::More;
    if (p[0] != 0xA5)
        return VexloraFrame::Bad;
    size_t total = 0;
    bool indefinite = false;
    const unsigned char first = p[1];
    if (first < 0x80) {
        total = 2 + static_cast<size_t>(first);
    } else if (first == 0x80) {
        indefinite = true;
    } else {
        size_t count = first & 0x7F;
        if (count > 8)
            return VexloraFrame::Bad;
        if (n < 2 + count)
            return VexloraFrame::More;
        size_t length = 0;
        for (size_t i = 0; i < count; ++i) {
            if (length > (kVexloraMaxBuffer >> 8))
                return VexloraFrame::Bad;
            length = length << 8 | p[2 + i];
        }
        // A frame that could never fit is refused from its header alone.
        if (length > kVexloraMaxBuffer - 2 - count)
            return VexloraFrame::Bad;
        total = 2 + count + length;
    }
    if (!indefinite && total > n)
        return VexloraFrame::More;
    size_t span = indefinite ? n : total;
    // An indefinite frame that has not ended yet waits for more data before
    // any decoder runs over it.
    if (indefinite && halvane::asn1::berShape(p, n) == halvane::asn1::BerShape::Incomplete) {
        if (n >= kVexloraMaxBuffer)
            return VexloraFrame::Bad;
        return VexloraFrame::More;
    }
    auto decoded = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, p, span);
    if (decoded.code == RC_WMORE && indefinite) {
        if (n >= kVexloraMaxBuffer)
            return VexloraFrame::Bad;
        return VexloraFrame::More;
    }
    if (!decoded.ok() || (!indefinite && decoded.consumed != total))
        return VexloraFrame::Bad;
    frameLength = decoded.consumed;
    *message = decoded.value.release();
    return VexloraFrame::Frame;
}
