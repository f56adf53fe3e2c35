// Encoding replies: the Reply of each answer, built in the generated
// structures and DER-encoded, and the envelope around it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asn1_codec.h"
#include "tarvod/storage.h"
#include "tarvod/vaults.h"

extern "C" {
#include "Reply.h"
}

namespace tarvod::engine {

namespace asn1 = halvane::asn1;

// A zeroed member of a generated structure, released with it.
template <class T> T *alloc() { return static_cast<T *>(std::calloc(1, sizeof(T))); }

void setOctets(OCTET_STRING_t &s, const std::string &text);
void setOctets(OCTET_STRING_t &s, const Bytes &b);

// The envelope carrying payload under the session and transparent IDs.
Bytes encodeEnvelope(long sid, std::optional<long> tid, const Bytes &payload);

// A Reply built in place; released with its contents.
class ReplyBuilder {
public:
    ReplyBuilder() : reply_(asn1::Value<Reply_t>::make(asn_DEF_Reply)) {}

    ReplyTarvoV1_t &v1(ReplyTarvoV1_PR present)
    {
        reply_->present = Reply_PR_tarvov1;
        reply_->choice.tarvov1.present = present;
        return reply_->choice.tarvov1;
    }
    ReplyTarvoV2_t &v2(ReplyTarvoV2_PR present)
    {
        reply_->present = Reply_PR_tarvov2;
        reply_->choice.tarvov2.present = present;
        return reply_->choice.tarvov2;
    }
    Bytes encode() const
    {
        Bytes out;
        asn1::derEncode(asn_DEF_Reply, reply_.get(), out);
        return out;
    }

private:
    asn1::Value<Reply_t> reply_;
};

Bytes errorReply(const Failure &f);
Bytes okReply();
Bytes directoryReply(const std::vector<Entry> &entries);
Bytes directoryReplyV2(const std::vector<Entry> &entries);
Bytes attributesReply(const Attributes &a);
Bytes attributesReplyV2(const Attributes &a);
Bytes fileReply(const Bytes &data);
Bytes ticketReply(const std::string &ticket);
// The history records in the order given (the order they were kept in).
// The records member is a SET OF, which DER would sort by the records'
// encodings; its elements are written in record order instead, a form any
// BER decoder accepts, because the client takes the order as the order of
// the operations and nothing else in the reply says which of several
// records of one second came first.
Bytes historyReply(const std::vector<HistoryEntry> &records);
Bytes optionsReply(const std::vector<std::pair<std::string, std::string>> &options);

// A read's reply in place: buffer holds the file bytes behind room free
// bytes, and the reply's and the envelope's framing are encoded into that
// room, so the whole goes out from where the data was read. The first byte
// of the envelope, or null when the framing does not fit.
std::uint8_t *encodeFileInPlace(long sid, std::optional<long> tid, Bytes &buffer, size_t room);

}  // namespace tarvod::engine
