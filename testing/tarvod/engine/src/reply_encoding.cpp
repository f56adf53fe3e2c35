#include "reply_encoding.h"

#include <climits>
#include <cstring>

#include "der_frame.h"

extern "C" {
#include "DirectoryEntry.h"
#include "DirectoryEntryV2.h"
#include "Message.h"
#include "Option.h"
#include "asn_SET_OF.h"
}

namespace tarvod::engine {

void setOctets(OCTET_STRING_t &s, const std::string &text)
{
    asn1::setOctets(s, text.data(), text.size());
}

void setOctets(OCTET_STRING_t &s, const Bytes &b)
{
    asn1::setOctets(s, b.data(), b.size());
}

Bytes encodeEnvelope(long sid, std::optional<long> tid, const Bytes &payload)
{
    Message_t m;
    std::memset(&m, 0, sizeof m);
    long t = tid.value_or(0);
    m.sessionID = sid;
    m.transparentID = tid ? &t : nullptr;
    static std::uint8_t empty[1];
    m.messageData.buf = payload.empty() ? empty : const_cast<std::uint8_t *>(payload.data());
    m.messageData.size = static_cast<int>(payload.size());
    Bytes out;
    asn1::derEncode(asn_DEF_Message, &m, out);
    return out;
}

Bytes errorReply(const Failure &f)
{
    ReplyBuilder b;
    Error_t &e = b.v1(ReplyTarvoV1_PR_error).choice.error;
    e.code = static_cast<long>(f.code);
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
        if (!e.attributes.isDir) {
            item->size = alloc<long>();
            *item->size = e.attributes.size;
        }
        ASN_SET_ADD(&d.entries.list, item);
    }
    return b.encode();
}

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

Bytes optionsReply(const std::vector<std::pair<std::string, std::string>> &options)
{
    ReplyBuilder b;
    OptionsResult_t &r = b.v1(ReplyTarvoV1_PR_options).choice.options;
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
    std::uint8_t *data = buffer.data() + room;
    const size_t size = buffer.size() - room;
    if (size > static_cast<size_t>(INT_MAX))
        return nullptr;
    Reply_t file;
    std::memset(&file, 0, sizeof file);
    file.present = Reply_PR_tarvov1;
    file.choice.tarvov1.present = ReplyTarvoV1_PR_file;
    file.choice.tarvov1.choice.file.data.buf = data;
    file.choice.tarvov1.choice.file.data.size = static_cast<int>(size);
    std::uint8_t *payload = tarvo::der::encodeBefore(asn_DEF_Reply, &file, data, size, room);
    if (!payload)
        return nullptr;
    Message_t envelope;
    std::memset(&envelope, 0, sizeof envelope);
    long transparent = tid.value_or(0);
    envelope.sessionID = sid;
    envelope.transparentID = tid ? &transparent : nullptr;
    envelope.messageData.buf = payload;
    envelope.messageData.size = static_cast<int>(data + size - payload);
    return tarvo::der::encodeBefore(asn_DEF_Message, &envelope, payload, static_cast<size_t>(envelope.messageData.size),
                                    static_cast<size_t>(payload - buffer.data()));
}

}  // namespace tarvod::engine
