/*
 * Builds each kind of reply by filling a ReplyBuilder's Reply under its version-1 or version-2
 * alternative and DER-encoding it, while encodeEnvelope wraps such bytes in a Message carrying the
 * session ID and, when given, the transparent ID. Members made with alloc and attached to the
 * builder's value are released with the builder. historyReply also encodes each record alone so it
 * can rewrite the end of the DER output into record order. encodeFileInPlace bypasses the builder:
 * it encodes the Reply's and the envelope's framing into free room in front of file bytes already
 * in a buffer, so those bytes are never copied.
 */
#include "reply_encoding.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "der_frame.h"

extern "C" {
#include "DirectoryEntry.h"
#include "DirectoryEntryV2.h"
#include "HistoryRecordItem.h"
#include "Message.h"
#include "Option.h"
#include "asn_SET_OF.h"
}

namespace tarvod::engine {

// Both overloads pass the bytes and their count to asn1::setOctets; they differ only in the
// container the caller holds.
void setOctets(OCTET_STRING_t &s, const std::string &text) { asn1::setOctets(s, text.data(), text.size()); }

void setOctets(OCTET_STRING_t &s, const Bytes &b) { asn1::setOctets(s, b.data(), b.size()); }

Bytes encodeEnvelope(long sid, std::optional<long> tid, const Bytes &payload)
{
    Message_t m;
    // Zeroing leaves every OPTIONAL pointer null, so only the members set below are encoded.
    std::memset(&m, 0, sizeof m);
    long t = tid.value_or(0);
    m.sessionID = sid;
    // m lives on the stack and borrows t and the payload, so it is encoded here and never handed
    // to a routine that frees it.
    m.transparentID = tid ? &t : nullptr;
    static std::uint8_t empty[1];
    // An empty vector may return a null data(), so a one-byte static array stands in and
    // messageData.buf always points at storage, with size 0.
    m.messageData.buf = payload.empty() ? empty : const_cast<std::uint8_t *>(payload.data());
    m.messageData.size = static_cast<int>(payload.size());
    Bytes out;
    asn1::derEncode(asn_DEF_Message, &m, out);
    return out;
}

Bytes errorReply(const Failure &f)
{
    ReplyBuilder b;
    // v1 sets both the outer Reply choice and the version-1 alternative, then returns the
    // alternative whose union member is filled below.
    Error_t &e = b.v1(ReplyTarvoV1_PR_error).choice.error;
    e.code = static_cast<long>(f.code);
    // The message is OPTIONAL: an empty text leaves the pointer null and the member is left out of
    // the encoding.
    if (!f.message.empty()) {
        e.message = alloc<OCTET_STRING_t>();
        setOctets(*e.message, f.message);
    }
    return b.encode();
}

Bytes okReply()
{
    ReplyBuilder b;
    b.v1(ReplyTarvoV1_PR_ok);
    return b.encode();
}

namespace {

// The key is OPTIONAL and is attached only when the source holds one.
void fillAttributes(FileAttributes_t &a, const Attributes &src)
{
    a.created = src.created;
    a.modified = src.modified;
    a.size = src.size;
    if (src.key) {
        a.key = alloc<OCTET_STRING_t>();
        setOctets(*a.key, *src.key);
    }
}

void fillAttributes(FileAttributesV2_t &a, const Attributes &src)
{
    a.created = src.created;
    a.modified = src.modified;
    a.size = src.size;
    if (src.key) {
        a.key = alloc<OCTET_STRING_t>();
        setOctets(*a.key, *src.key);
    }
    // The version-2 attributes add realsize, again only when the source has a value.
    if (src.realsize) {
        a.realsize = alloc<long>();
        *a.realsize = *src.realsize;
    }
}

}  // namespace

Bytes directoryReply(const std::vector<Entry> &entries)
{
    ReplyBuilder b;
    DirectoryResult_t &d = b.v1(ReplyTarvoV1_PR_directory).choice.directory;
    for (const Entry &e : entries) {
        auto *item = alloc<DirectoryEntry_t>();
        item->kind = e.attributes.isDir ? FileKind_dir : FileKind_file;
        setOctets(item->filename, e.name);
        // Directories carry no size, and their OPTIONAL size member stays null.
        if (!e.attributes.isDir) {
            item->size = alloc<long>();
            *item->size = e.attributes.size;
        }
        // The set takes the item, which is then released with the reply.
        ASN_SET_ADD(&d.entries.list, item);
    }
    return b.encode();
}

// Unlike the version-1 listing, each entry here carries the full attributes, directories included.
Bytes directoryReplyV2(const std::vector<Entry> &entries)
{
    ReplyBuilder b;
    DirectoryResultV2_t &d = b.v2(ReplyTarvoV2_PR_directory).choice.directory;
    for (const Entry &e : entries) {
        auto *item = alloc<DirectoryEntryV2_t>();
        item->kind = e.attributes.isDir ? FileKind_dir : FileKind_file;
        setOctets(item->filename, e.name);
        fillAttributes(item->attrib, e.attributes);
        ASN_SET_ADD(&d.entries.list, item);
    }
    return b.encode();
}

Bytes attributesReply(const Attributes &a)
{
    ReplyBuilder b;
    fillAttributes(b.v1(ReplyTarvoV1_PR_attr).choice.attr.attributes, a);
    return b.encode();
}

Bytes attributesReplyV2(const Attributes &a)
{
    ReplyBuilder b;
    fillAttributes(b.v2(ReplyTarvoV2_PR_attr).choice.attr.attributes, a);
    return b.encode();
}

Bytes fileReply(const Bytes &data)
{
    ReplyBuilder b;
    setOctets(b.v1(ReplyTarvoV1_PR_file).choice.file.data, data);
    return b.encode();
}

Bytes ticketReply(const std::string &ticket)
{
    ReplyBuilder b;
    setOctets(b.v1(ReplyTarvoV1_PR_ticket).choice.ticket.ticket, ticket);
    return b.encode();
}

Bytes historyReply(const std::vector<HistoryEntry> &records)
{
    ReplyBuilder b;
    HistoryResult_t &r = b.v1(ReplyTarvoV1_PR_history).choice.history;
    // Each record's own encoding, in record order, is kept to recognise and rewrite the end of the
    // reply below.
    std::vector<Bytes> items;
    items.reserve(records.size());
    for (const HistoryEntry &h : records) {
        auto *item = alloc<HistoryRecord_t>();
        item->time = h.time;
        item->operation = static_cast<long>(h.op);
        if (!h.path.empty()) {
            item->path = alloc<OCTET_STRING_t>();
            setOctets(*item->path, h.path);
        }
        if (h.size) {
            item->size = alloc<long>();
            *item->size = *h.size;
        }
        ASN_SET_ADD(&r.records.list, item);
        items.emplace_back();
        // The item now belongs to the set but is still readable, so encoding it alone gives
        // exactly the bytes of its element inside the set.
        asn1::derEncode(asn_DEF_HistoryRecordItem, item, items.back());
    }
    Bytes out = b.encode();
    // The records are the last member of the reply, so its encoding ends
    // with their elements in DER's order: the same bytes sorted as DER
    // sorts them. Those closing bytes are replaced by the elements in record
    // order; the lengths before them stay right.
    std::vector<const Bytes *> sorted;
    size_t total = 0;
    for (const Bytes &item : items) {
        sorted.push_back(&item);
        total += item.size();
    }
    // Sorting pointers by their bytes predicts the order the elements take at the end of the
    // output. For example, records X then Y whose bytes sort Y first leave the reply ending in Y
    // X, and total is |X| + |Y|.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Bytes *a, const Bytes *b) {
        return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end());
    });
    // If the records together are longer than the whole reply they cannot be its tail, and the
    // reply is returned as encoded.
    if (total > out.size())
        return out;
    const auto tail = out.end() - static_cast<std::ptrdiff_t>(total);
    auto at = tail;
    for (const Bytes *item : sorted) {
        // Each predicted element must be found in turn; any mismatch leaves the DER form
        // untouched.
        if (!std::equal(item->begin(), item->end(), at))
            return out;  // not the layout expected: keep the DER form
        at += static_cast<std::ptrdiff_t>(item->size());
    }
    at = tail;
    // The same bytes are rewritten in record order, giving X Y in the example, so every length
    // written earlier still holds.
    for (const Bytes &item : items)
        at = std::copy(item.begin(), item.end(), at);
    return out;
}

Bytes optionsReply(const std::vector<std::pair<std::string, std::string>> &options)
{
    ReplyBuilder b;
    OptionsResult_t &r = b.v1(ReplyTarvoV1_PR_options).choice.options;
    // Each name and value pair becomes one Option added to the set in the order given.
    for (const auto &[name, value] : options) {
        auto *o = alloc<Option_t>();
        setOctets(o->name, name);
        setOctets(o->value, value);
        ASN_SET_ADD(&r.options.list, o);
    }
    return b.encode();
}

std::uint8_t *encodeFileInPlace(long sid, std::optional<long> tid, Bytes &buffer, size_t room)
{
    // The first room bytes are free for the framing, and the file bytes run from there to the end
    // of the buffer.
    std::uint8_t *data = buffer.data() + room;
    const size_t size = buffer.size() - room;
    // An OCTET_STRING's size is an int, so a larger file cannot be described and null is returned.
    if (size > static_cast<size_t>(INT_MAX))
        return nullptr;
    Reply_t file;
    std::memset(&file, 0, sizeof file);
    file.present = Reply_PR_tarvov1;
    file.choice.tarvov1.present = ReplyTarvoV1_PR_file;
    // The Reply lives on the stack and borrows the file bytes in place.
    file.choice.tarvov1.choice.file.data.buf = data;
    file.choice.tarvov1.choice.file.data.size = static_cast<int>(size);
    // As used here, the framing is encoded into the room just before data, and the result is where
    // the Reply's encoding begins, or null when it does not fit.
    std::uint8_t *payload = tarvo::der::encodeBefore(asn_DEF_Reply, &file, data, size, room);
    if (!payload)
        return nullptr;
    Message_t envelope;
    std::memset(&envelope, 0, sizeof envelope);
    long transparent = tid.value_or(0);
    envelope.sessionID = sid;
    envelope.transparentID = tid ? &transparent : nullptr;
    envelope.messageData.buf = payload;
    // The envelope's message data is the Reply header plus the file bytes. With room 64, a
    // 1000-byte file and a 6-byte header, payload is data - 6 and the size is 1006.
    envelope.messageData.size = static_cast<int>(data + size - payload);
    // The envelope gets whatever room remains before payload, 58 bytes in that example, and the
    // result is the envelope's first byte.
    return tarvo::der::encodeBefore(asn_DEF_Message, &envelope, payload, static_cast<size_t>(envelope.messageData.size),
                                    static_cast<size_t>(payload - buffer.data()));
}

}  // namespace tarvod::engine
