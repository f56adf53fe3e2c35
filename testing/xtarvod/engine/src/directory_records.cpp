// Filling and reading the protocol records the directory handlers answer
// with.
#include "directory_records.h"

#include <ctime>
#include <type_traits>

namespace xtarvod::records {

using halvane::asn1::setOctets;

namespace {

// The rights of an AccessList in bit order.
NULL_t *AccessList_t::*const kRights[] = {
    &AccessList_t::readacl,     &AccessList_t::writeacl,   &AccessList_t::readdata,  &AccessList_t::writedata,
    &AccessList_t::readprevrev, &AccessList_t::readaudit,  &AccessList_t::readnames, &AccessList_t::writenames,
    &AccessList_t::addentries,  &AccessList_t::delentries,
};

}  // namespace

// Bit n is set when the n-th right in kRights is present. Example: readacl and readdata present
// give bits 0 and 2, so 5.
long flagsOf(const AccessList_t &list)
{
    long flags = 0;
    for (size_t bit = 0; bit < sizeof kRights / sizeof kRights[0]; ++bit)
        if (list.*kRights[bit] != nullptr)
            flags |= 1L << bit;
    return flags;
}

// Only sets rights whose bit is on and never clears others; bits from 10 up are ignored. Each
// right is allocated with calloc so the record's release frees it.
void putFlags(AccessList_t &list, long flags)
{
    for (size_t bit = 0; bit < sizeof kRights / sizeof kRights[0]; ++bit)
        if (flags & (1L << bit))
            list.*kRights[bit] = static_cast<NULL_t *>(calloc(1, sizeof(NULL_t)));
}

void put(OCTET_STRING_t &out, const Octets &bytes) { setOctets(out, bytes.data(), bytes.size()); }

void put(OCTET_STRING_t &out, const std::string &text) { setOctets(out, text.data(), text.size()); }

// A null buffer reads as empty, as in text below.
Octets octets(const OCTET_STRING_t &in) { return in.buf ? Octets(in.buf, in.buf + in.size) : Octets(); }

std::string text(const OCTET_STRING_t &in)
{
    return in.buf ? std::string(reinterpret_cast<const char *>(in.buf), static_cast<size_t>(in.size)) : std::string();
}

// Keeps the request's order; the first id is the vault, as resolve expects.
std::vector<long> idsOf(const TarvoPath_t &path)
{
    std::vector<long> ids;
    for (int i = 0; i < path.list.count; ++i)
        ids.push_back(*path.list.array[i]);
    return ids;
}

// A missing range matches every time, and a missing end leaves that side open. Both ends count as
// inside: from 10 to 20 takes 10 and 20 but not 21.
bool inRange(const DateRange_t *range, long time)
{
    return range == nullptr ||
        ((range->fromdate == nullptr || time >= *range->fromdate) &&
         (range->todate == nullptr || time <= *range->todate));
}

// The period of an offer's access, when both its ends are given.
DateTimeAccess_t *accessTimes(const Notification &n)
{
    if (!n.from || !n.to)
        return nullptr;
    auto *times = make<DateTimeAccess_t>();
    times->frm = n.from;
    times->to = n.to;
    return times;
}

void takeAccessTimes(Notification &n, const DateTimeAccess_t *times)
{
    if (times) {
        n.from = times->frm;
        n.to = times->to;
    }
}

// Returning true means the reply is still sent, so handlers can write return error(...).
bool error(ReplyTarvoV3_t &reply, long code)
{
    reply.present = ReplyTarvoV3_PR_error;
    reply.choice.error.code = code;
    return true;
}

bool ok(ReplyTarvoV3_t &reply)
{
    reply.present = ReplyTarvoV3_PR_ok;
    return true;
}

long now() { return static_cast<long>(std::time(nullptr)); }

// Keeps the chain's order: the key the user holds comes first, then the parent keys down to the
// target.
void putChain(KeyChain_t &out, const std::vector<Octets> &chain)
{
    for (const Octets &k : chain) {
        auto *element = make<OCTET_STRING_t>();
        put(*element, k);
        ASN_SEQUENCE_ADD(&out.parentkeys.list, element);
    }
}

// Personal entries go to entries. Group grants go to groups, where puid holds the group's gid.
void putAcl(ACList_t &out, const Node &node)
{
    put(out.ownerpuid, node.owner);
    put(out.ownerkey, node.ownerKey);
    for (const AclEntry &e : node.acl) {
        auto *entry = make<ACLEntry_t>();
        put(entry->puid, e.puid);
        put(entry->key, e.key);
        putFlags(entry->access, e.access);
        ASN_SEQUENCE_ADD(&out.entries.list, entry);
    }
    for (const AclEntry &e : node.groupAcl) {
        auto *entry = make<ACLEntry_t>();
        put(entry->puid, e.puid);
        put(entry->key, e.key);
        putFlags(entry->access, e.access);
        ASN_SEQUENCE_ADD(&out.groups.list, entry);
    }
}

// The chunks written so far, all of them approved.
void putChunks(FilePart_t &part, const std::vector<StoredChunk> &chunks)
{
    // With no chunks, both chunks and approvedchunk stay absent. Otherwise approvedchunk is the
    // last index: 3 chunks give 2.
    if (chunks.empty())
        return;
    part.chunks = make<std::remove_pointer_t<decltype(part.chunks)>>();
    for (const StoredChunk &c : chunks) {
        auto *info = make<ChunkInfo_t>();
        info->size = c.size;
        if (!c.md5.empty()) {
            info->md5 = make<OCTET_STRING_t>();
            put(*info->md5, c.md5);
        }
        ASN_SEQUENCE_ADD(&part.chunks->list, info);
    }
    part.approvedchunk = make<long>();
    *part.approvedchunk = long(chunks.size()) - 1;
}

// modified equals created, and a revision with no codec reports 0x01. encsize is present only once
// a revision is finished. Parts and chunk lists are paired by index, and a part with no list gets
// no chunks.
void putFile(FileInfo_t &out, const Node &node, const Octets &encname)
{
    out.entry.id = node.id;
    put(out.entry.encname, encname);
    out.attributes.created = node.created;
    out.attributes.modified = node.created;
    put(out.codec, Octets());
    for (const Revision &r : node.revisions) {
        auto *rev = make<FileRevision_t>();
        rev->revision = r.number;
        put(rev->key, r.key);
        put(rev->author, r.author);
        put(rev->codec, r.codec.empty() ? Octets{0x01} : r.codec);
        if (r.finished) {
            rev->encsize = make<OCTET_STRING_t>();
            put(*rev->encsize, r.encsize);
        }
        for (size_t p = 0; p < r.parts.size(); ++p) {
            auto *part = make<FilePart_t>();
            put(part->id.storage, r.parts[p].first);
            put(part->id.location, r.parts[p].second);
            put(part->codec, Octets());
            putChunks(*part, p < r.chunks.size() ? r.chunks[p] : std::vector<StoredChunk>());
            ASN_SEQUENCE_ADD(&rev->parts.list, part);
        }
        ASN_SEQUENCE_ADD(&out.revisions.list, rev);
    }
}

void putExtcred(ExtCredential_t &out, const std::string &name)
{
    // Always the ldap alternative, holding the given name.
    out.present = ExtCredential_PR_ldap;
    put(out.choice.ldap.user, name);
}

}  // namespace xtarvod::records
