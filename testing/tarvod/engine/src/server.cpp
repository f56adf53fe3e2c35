#include "tarvod/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "asn1_codec.h"
#include "der_frame.h"
#include "tarvod/storage.h"
#include "tarvod/vaults.h"
#include "vadidi/ticket_registry.h"

extern "C" {
#include "DirectoryEntry.h"
#include "DateRange.h"
#include "DirectoryEntryV2.h"
#include "EVaultDescription.h"
#include "EVaultListEntry.h"
#include "HistoryRecord.h"
#include "Message.h"
#include "Option.h"
#include "Reply.h"
#include "Request.h"
#include "asn_SET_OF.h"
}

namespace tarvod {

namespace asn1 = halvane::asn1;

namespace {

// Largest request the server reads (a request carries file data).
constexpr size_t kMaxRequest = 80u * 1024u * 1024u;
// How long a connection may stay silent before the server drops it.
constexpr int kIdleSeconds = 600;

std::string hex8(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

std::uint32_t randomId()
{
    static std::mutex m;
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard<std::mutex> lock(m);
    std::uint32_t v = 0;
    while (v == 0)
        v = static_cast<std::uint32_t>(rng()) & 0x7fffffffu;
    return v;
}

std::string randomHex(size_t bytes)
{
    std::random_device rd;
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        char t[3];
        std::snprintf(t, sizeof t, "%02x", static_cast<unsigned>(rd() & 0xff));
        out += t;
    }
    return out;
}

}  // namespace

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

struct Server::Shared {
    Options options;
    std::mutex mutex;
    std::set<std::string> openFiles;  // "user\0path" of every open file
    std::vector<std::thread> threads;
    std::set<int> sockets;
    gnutls_certificate_credentials_t credentials = nullptr;
    unsigned nextConnection = 1;
    std::unique_ptr<VaultBook> vaults;

    void log(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (options.quiet)
            return;
        char when[16];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(when, sizeof when, "%H:%M:%S", &tm);
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::fprintf(stderr, "%s tarvod %s\n", when, text);
    }
};

namespace {

// --- Transport -------------------------------------------------------------

class Transport {
public:
    Transport(int fd, gnutls_session_t tls) : fd_(fd), tls_(tls) {}
    ~Transport()
    {
        if (tls_) {
            gnutls_bye(tls_, GNUTLS_SHUT_WR);
            gnutls_deinit(tls_);
        }
    }
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    long read(std::uint8_t *buffer, size_t capacity)
    {
        if (tls_) {
            ssize_t n;
            do {
                n = gnutls_record_recv(tls_, buffer, capacity);
            } while (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN);
            return n < 0 ? -1 : static_cast<long>(n);
        }
        ssize_t n;
        do {
            n = ::recv(fd_, buffer, capacity, 0);
        } while (n < 0 && errno == EINTR);
        return static_cast<long>(n);
    }

    bool write(const std::uint8_t *data, size_t length)
    {
        while (length > 0) {
            ssize_t n;
            if (tls_) {
                do {
                    n = gnutls_record_send(tls_, data, length);
                } while (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN);
            } else {
                do {
                    n = ::send(fd_, data, length, MSG_NOSIGNAL);
                } while (n < 0 && errno == EINTR);
            }
            if (n <= 0)
                return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    gnutls_session_t tls_;
};

// --- Encoding helpers ------------------------------------------------------

template <class T>
T *alloc()
{
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

void setOctets(OCTET_STRING_t &s, const std::string &text)
{
    asn1::setOctets(s, text.data(), text.size());
}

void setOctets(OCTET_STRING_t &s, const Bytes &b)
{
    asn1::setOctets(s, b.data(), b.size());
}

std::string text(const OCTET_STRING_t &s)
{
    return s.buf ? std::string(reinterpret_cast<const char *>(s.buf), static_cast<size_t>(s.size)) : std::string();
}

// The decoded string's bytes where they lie.
ByteView view(const OCTET_STRING_t &s)
{
    return s.buf && s.size > 0 ? ByteView(s.buf, static_cast<size_t>(s.size)) : ByteView();
}

std::optional<std::int64_t> opt(const long *p)
{
    return p ? std::optional<std::int64_t>(*p) : std::nullopt;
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

// --- One connection --------------------------------------------------------

// Bytes asked of the transport per read at least.
constexpr size_t kReadChunk = 65536;
// A connection's read buffer beyond this is given back once it is empty.
constexpr size_t kKeptBuffer = 8u << 20;
// Room in front of a read's file bytes for the reply and envelope framing.
constexpr size_t kReplyRoom = 2 * tarvo::der::kMaxFront;

// A tag octet equal to tag with a definite length at data[pos] whose
// contents lie within size; pos moves past the length octets.
bool readDefinite(const std::uint8_t *data, size_t size, size_t &pos, std::uint8_t tag, size_t &length)
{
    size_t at = pos;
    if (!tarvo::der::readHeader(data, size, at, tag, length) || length > size - at)
        return false;
    pos = at;
    return true;
}

// The whole size of the envelope starting the data when its header gives
// it, else 0.
size_t declaredEnvelopeSize(const std::uint8_t *data, size_t size)
{
    size_t pos = 0;
    size_t length = 0;
    if (!tarvo::der::readHeader(data, size, pos, 0xA5, length))
        return 0;
    return length > SIZE_MAX - pos ? 0 : pos + length;
}

// An envelope in its usual form, located in the bytes it came in.
struct PlainEnvelope {
    long sid = 0;
    long tid = 0;
    bool hasTid = false;
    size_t dataAt = 0;
    size_t dataSize = 0;
    size_t total = 0;
};

bool readPlainId(const std::uint8_t *data, size_t end, size_t &pos, std::uint8_t tag, long &value)
{
    size_t length = 0;
    if (!readDefinite(data, end, pos, tag, length) || length == 0 || length > sizeof(long))
        return false;
    INTEGER_t number;
    std::memset(&number, 0, sizeof number);
    number.buf = const_cast<std::uint8_t *>(data + pos);
    number.size = static_cast<int>(length);
    if (asn_INTEGER2long(&number, &value) != 0)
        return false;
    pos += length;
    return true;
}

// A whole envelope with definite lengths whose message data is one
// primitive string closing it; false for any other form, which the codec
// then decodes.
bool readPlainEnvelope(const std::uint8_t *data, size_t size, PlainEnvelope &out)
{
    size_t pos = 0;
    size_t length = 0;
    if (!readDefinite(data, size, pos, 0xA5, length))
        return false;
    const size_t end = pos + length;
    if (!readDefinite(data, end, pos, 0x30, length) || pos + length != end)
        return false;
    if (!readPlainId(data, end, pos, 0x80, out.sid))
        return false;
    out.hasTid = pos < end && data[pos] == 0x81;
    if (out.hasTid && !readPlainId(data, end, pos, 0x81, out.tid))
        return false;
    if (!readDefinite(data, end, pos, 0x82, length) || pos + length != end ||
        length > static_cast<size_t>(INT_MAX))
        return false;
    out.dataAt = pos;
    out.dataSize = length;
    out.total = end;
    return true;
}

// A version-2 write or open-file write in its usual DER form, read where it
// lies: the command borrows the request's bytes (path and data point into
// them, offset and realsize into out), so the bulk of an upload is stored
// from the bytes it arrived in. False for any other request or form, which
// the codec then decodes.
struct PlainWrite {
    RequestTarvoV2_t command;
    long offset = 0;
    long realsize = 0;

    PlainWrite() = default;
    // The command points at the members: the value stays where it is.
    PlainWrite(const PlainWrite &) = delete;
    PlainWrite &operator=(const PlainWrite &) = delete;
};

bool readPlainWrite(const std::uint8_t *data, size_t size, PlainWrite &out)
{
    size_t pos = 0;
    size_t length = 0;
    // Request [20] { tarvov2 [1] { write [3] or owrite [5] { SEQUENCE {
    // path [0], data [1], offset [2] OPTIONAL, realsize [3] OPTIONAL } } } }
    if (!readDefinite(data, size, pos, 0xB4, length) || pos + length != size ||
        !readDefinite(data, size, pos, 0xA1, length) || pos + length != size || pos >= size)
        return false;
    const std::uint8_t alternative = data[pos];
    if ((alternative != 0xA3 && alternative != 0xA5) || !readDefinite(data, size, pos, alternative, length) ||
        pos + length != size || !readDefinite(data, size, pos, 0x30, length) || pos + length != size)
        return false;
    std::memset(&out.command, 0, sizeof out.command);
    const bool opened = alternative == 0xA5;
    out.command.present = opened ? RequestTarvoV2_PR_owrite : RequestTarvoV2_PR_write;
    WriteFileCommandV2_t &c = opened ? out.command.choice.owrite : out.command.choice.write;
    for (const auto &[tag, member] : {std::pair{std::uint8_t{0x80}, &c.path}, std::pair{std::uint8_t{0x81}, &c.data}}) {
        if (!readDefinite(data, size, pos, tag, length) || length > static_cast<size_t>(INT_MAX))
            return false;
        member->buf = const_cast<std::uint8_t *>(data + pos);
        member->size = static_cast<int>(length);
        pos += length;
    }
    if (pos < size && data[pos] == 0x82) {
        if (!readPlainId(data, size, pos, 0x82, out.offset))
            return false;
        c.offset = &out.offset;
    }
    if (pos < size && data[pos] == 0x83) {
        if (!readPlainId(data, size, pos, 0x83, out.realsize))
            return false;
        c.realsize = &out.realsize;
    }
    return pos == size;
}

class Connection {
public:
    Connection(Server::Shared &shared, Transport &transport, unsigned id)
        : shared_(shared), transport_(transport), id_(id)
    {
        if (shared_.options.open)
            authorise("default");
    }

    ~Connection()
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        for (const std::string &key : myOpenFiles_)
            shared_.openFiles.erase(key);
    }

    void serve()
    {
        // Bytes [start, fill) of buffer are read but not yet answered. The
        // buffer stays with the connection, so a run of large requests
        // reuses its pages.
        std::vector<std::uint8_t> buffer;
        size_t start = 0;
        size_t fill = 0;
        for (;;) {
            // Every whole envelope buffered is answered before reading on.
            while (start < fill) {
                const std::uint8_t *data = buffer.data() + start;
                const size_t have = fill - start;
                const asn1::BerShape shape = asn1::berShape(data, have);
                if (shape == asn1::BerShape::Incomplete)
                    break;
                if (shape == asn1::BerShape::Malformed) {
                    shared_.log("[conn %u] malformed envelope; closing", id_);
                    return;
                }
                PlainEnvelope plain;
                if (readPlainEnvelope(data, have, plain)) {
                    // The usual form: the request is decoded where it lies.
                    Message_t envelope;
                    std::memset(&envelope, 0, sizeof envelope);
                    long transparent = plain.tid;
                    envelope.sessionID = plain.sid;
                    envelope.transparentID = plain.hasTid ? &transparent : nullptr;
                    envelope.messageData.buf = const_cast<std::uint8_t *>(data + plain.dataAt);
                    envelope.messageData.size = static_cast<int>(plain.dataSize);
                    start += plain.total;
                    if (!handle(envelope))
                        return;
                    continue;
                }
                auto envelope = asn1::berDecode<Message_t>(asn_DEF_Message, data, have);
                if (!envelope.ok()) {
                    shared_.log("[conn %u] undecodable envelope; closing", id_);
                    return;
                }
                start += envelope.consumed;
                if (!handle(*envelope.value))
                    return;
            }
            if (start > 0) {
                std::memmove(buffer.data(), buffer.data() + start, fill - start);
                fill -= start;
                start = 0;
            }
            if (fill > kMaxRequest) {
                shared_.log("[conn %u] request too large; closing", id_);
                return;
            }
            if (fill == 0 && buffer.size() > kKeptBuffer)
                std::vector<std::uint8_t>().swap(buffer);
            // Room for the rest of an envelope whose header tells its size,
            // so a large one is read in place without regrowing the buffer.
            size_t room = kReadChunk;
            const size_t declared = declaredEnvelopeSize(buffer.data(), fill);
            if (declared > fill && declared <= kMaxRequest + 1)
                room = std::max(room, declared - fill);
            if (buffer.size() < fill + room)
                buffer.resize(fill + room);
            const long n = transport_.read(buffer.data() + fill, buffer.size() - fill);
            if (n <= 0) {
                shared_.log("[conn %u] closed", id_);
                return;
            }
            fill += static_cast<size_t>(n);
        }
    }

private:
    bool active(Fault f) const
    {
        for (const FaultRule &r : shared_.options.faults) {
            if (r.fault == f && (r.onlyReply == 0 || r.onlyReply == replies_))
                return true;
        }
        return false;
    }

    // Whether a switched-on deviation applies to the reply numbered n.
    bool deviates(unsigned n) const
    {
        for (const FaultRule &r : shared_.options.faults) {
            if (r.onlyReply == 0 || r.onlyReply == n)
                return true;
        }
        return false;
    }

    bool writeBytes(const Bytes &wire)
    {
        if (active(Fault::Split)) {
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

    // Sends a reply under sid/tid, with the deviations switched on.
    bool reply(long sid, std::optional<long> tid, Bytes payload, bool versionOne)
    {
        ++replies_;
        if (active(Fault::Late)) {
            shared_.log("[conn %u] holding the reply back %d ms", id_, shared_.options.lateMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(shared_.options.lateMs));
        }
        if (active(Fault::Oversize)) {
            // A header announcing 64 MiB + 16 bytes, then some of them.
            Bytes wire = {0xA5, 0x84, 0x04, 0x00, 0x00, 0x10};
            wire.resize(wire.size() + 4096, 0);
            shared_.log("[conn %u] sending an oversized envelope", id_);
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
        if (active(Fault::Stray)) {
            if (!writeBytes(encodeEnvelope(sid + 1, tid, payload)))
                return false;
        }
        return writeBytes(encodeEnvelope(sid, tid, payload));
    }

    // Answers a read with the file bytes in buffer behind `room` free bytes:
    // the reply's and the envelope's framing are encoded into that room and
    // the whole is sent from where the data was read. With a deviation
    // switched on for this reply, the data takes the usual way instead.
    bool sendFile(long sid, std::optional<long> tid, Bytes &buffer, size_t room)
    {
        std::uint8_t *data = buffer.data() + room;
        const size_t size = buffer.size() - room;
        if (!deviates(replies_ + 1) && size <= static_cast<size_t>(INT_MAX)) {
            Reply_t file;
            std::memset(&file, 0, sizeof file);
            file.present = Reply_PR_tarvov1;
            file.choice.tarvov1.present = ReplyTarvoV1_PR_file;
            file.choice.tarvov1.choice.file.data.buf = data;
            file.choice.tarvov1.choice.file.data.size = static_cast<int>(size);
            std::uint8_t *payload = tarvo::der::encodeBefore(asn_DEF_Reply, &file, data, size, room);
            if (payload) {
                Message_t envelope;
                std::memset(&envelope, 0, sizeof envelope);
                long transparent = tid.value_or(0);
                envelope.sessionID = sid;
                envelope.transparentID = tid ? &transparent : nullptr;
                envelope.messageData.buf = payload;
                envelope.messageData.size = static_cast<int>(data + size - payload);
                std::uint8_t *wire =
                    tarvo::der::encodeBefore(asn_DEF_Message, &envelope, payload,
                                             static_cast<size_t>(envelope.messageData.size),
                                             static_cast<size_t>(payload - buffer.data()));
                if (wire) {
                    ++replies_;
                    return transport_.write(wire, static_cast<size_t>(data + size - wire));
                }
            }
        }
        return reply(sid, tid, fileReply(Bytes(data, data + size)), true);
    }

    void authorise(const std::string &user)
    {
        authorised_ = true;
        user_ = user;
        storage_ = std::make_unique<Storage>(shared_.options.stateDir + "/users/" + user + "/files");
    }

    std::string lockKey(const std::string &path) const
    {
        // The same file whatever way its path is written.
        std::string norm;
        for (size_t pos = 0; pos <= path.size();) {
            size_t end = path.find('/', pos);
            if (end == std::string::npos)
                end = path.size();
            if (end > pos)
                norm += "/" + path.substr(pos, end - pos);
            pos = end + 1;
        }
        return user_ + std::string(1, '\0') + norm;
    }

    bool handle(const Message_t &envelope)
    {
        const long sid = envelope.sessionID;
        const std::optional<long> tid = opt(envelope.transparentID);
        PlainWrite write;
        if (readPlainWrite(envelope.messageData.buf, static_cast<size_t>(envelope.messageData.size), write))
            return handleV2(sid, tid, write.command);
        auto request = asn1::berDecode<Request_t>(asn_DEF_Request, envelope.messageData.buf,
                                                  static_cast<size_t>(envelope.messageData.size));
        if (!request.ok()) {
            shared_.log("[conn %u] sid %08lx: undecodable request", id_, sid);
            return reply(sid, tid, errorReply({Code::badParameters, "Request decoding failed"}), true);
        }
        const Request_t &r = *request.value;
        if (r.present == Request_PR_tarvov1)
            return handleV1(sid, tid, r.choice.tarvov1);
        if (r.present == Request_PR_tarvov2)
            return handleV2(sid, tid, r.choice.tarvov2);
        shared_.log("[conn %u] sid %08lx: unknown protocol version", id_, sid);
        return reply(sid, tid, errorReply({Code::wrongVersion, "Unknown protocol version"}), true);
    }

    bool handleV1(long sid, std::optional<long> tid, const RequestTarvoV1_t &c)
    {
        shared_.log("[conn %u] sid %08lx v1 command %d", id_, sid, static_cast<int>(c.present));
        switch (c.present) {
        case RequestTarvoV1_PR_ticket:
            return issueTicket(sid);
        case RequestTarvoV1_PR_auth:
            return authenticate(sid, tid);
        case RequestTarvoV1_PR_options:
            return reply(sid, tid, optionsReply({{"protocol", "2"}, {"blocksize", "16"}}), true);
        // The vendor's commands: a vendor need not be a storage user.
        case RequestTarvoV1_PR_admin:
            return enterAdmin(sid, tid);
        case RequestTarvoV1_PR_vendor:
            return vendorCommand(sid, tid, c.choice.vendor);
        case RequestTarvoV1_PR_createevault:
            return createVault(sid, tid, c.choice.createevault);
        case RequestTarvoV1_PR_getevaults:
            return listVaults(sid, tid, c.choice.getevaults.param);
        case RequestTarvoV1_PR_setevault:
            return finish(sid, tid, setVault(c.choice.setevault), true);
        default:
            break;
        }
        if (!authorised_)
            return reply(sid, tid, errorReply({Code::unauthorizedCommand, "Not authorized"}), true);
        switch (c.present) {
        case RequestTarvoV1_PR_getdir:
            return getDir(sid, tid, text(c.choice.getdir.path), false);
        case RequestTarvoV1_PR_getattr:
            return getAttributes(sid, tid, text(c.choice.getattr.path), false);
        case RequestTarvoV1_PR_ogetattr:
            return getAttributes(sid, tid, text(c.choice.ogetattr.path), false);
        case RequestTarvoV1_PR_read:
            return readFile(sid, tid, c.choice.read, false);
        case RequestTarvoV1_PR_oread:
            return readFile(sid, tid, c.choice.oread, true);
        case RequestTarvoV1_PR_create: {
            const CreateFileCommand_t &cr = c.choice.create;
            return finish(sid, tid,
                          createFile(text(cr.path), view(cr.data), view(cr.key), cr.overwrite != nullptr,
                                     std::nullopt),
                          true);
        }
        case RequestTarvoV1_PR_write:
            return finish(sid, tid,
                          writeFile(text(c.choice.write.path), view(c.choice.write.data),
                                    opt(c.choice.write.offset), std::nullopt, false),
                          true);
        case RequestTarvoV1_PR_owrite:
            return finish(sid, tid,
                          writeFile(text(c.choice.owrite.path), view(c.choice.owrite.data),
                                    opt(c.choice.owrite.offset), std::nullopt, true),
                          true);
        case RequestTarvoV1_PR_append:
            return finish(sid, tid,
                          appendFile(text(c.choice.append.path), view(c.choice.append.data), std::nullopt),
                          true);
        case RequestTarvoV1_PR_mkdir:
            return finish(sid, tid, makeDir(text(c.choice.mkdir.path)), true);
        case RequestTarvoV1_PR_rm:
            return finish(sid, tid, removePath(text(c.choice.rm.path), c.choice.rm.recursive != nullptr), true);
        case RequestTarvoV1_PR_rename:
            return finish(sid, tid, renamePath(text(c.choice.rename.oldpath), text(c.choice.rename.newpath)), true);
        case RequestTarvoV1_PR_open:
            return finish(sid, tid, openAndRecord(c.choice.open), true);
        case RequestTarvoV1_PR_close:
            return finish(sid, tid, closeFile(text(c.choice.close.path)), true);
        case RequestTarvoV1_PR_evault:
            return vaultInfo(sid, tid, text(c.choice.evault.name));
        case RequestTarvoV1_PR_stat:
            return vaultStatistics(sid, tid, text(c.choice.stat.evault), c.choice.stat.range);
        case RequestTarvoV1_PR_history:
            return vaultHistory(sid, tid, text(c.choice.history.evault), c.choice.history.range);
        case RequestTarvoV1_PR_cleanup:
            return finish(sid, tid, cleanupVault(text(c.choice.cleanup.evault)), true);
        case RequestTarvoV1_PR_newevault:
            return finish(sid, tid, registerVault(text(c.choice.newevault.name), text(c.choice.newevault.ticket)),
                          true);
        default:
            return reply(sid, tid, errorReply({Code::unknownError, "Command not supported"}), true);
        }
    }

    bool handleV2(long sid, std::optional<long> tid, const RequestTarvoV2_t &c)
    {
        shared_.log("[conn %u] sid %08lx v2 command %d", id_, sid, static_cast<int>(c.present));
        if (!authorised_)
            return reply(sid, tid, errorReply({Code::unauthorizedCommand, "Not authorized"}), false);
        switch (c.present) {
        case RequestTarvoV2_PR_getdir:
            return getDir(sid, tid, text(c.choice.getdir.path), true);
        case RequestTarvoV2_PR_getattr:
            return getAttributes(sid, tid, text(c.choice.getattr.path), true);
        case RequestTarvoV2_PR_ogetattr:
            return getAttributes(sid, tid, text(c.choice.ogetattr.path), true);
        case RequestTarvoV2_PR_create: {
            const CreateFileCommandV2_t &cr = c.choice.create;
            return finish(sid, tid,
                          createFile(text(cr.path), view(cr.data), view(cr.key), cr.overwrite != nullptr,
                                     opt(cr.realsize)),
                          false);
        }
        case RequestTarvoV2_PR_write:
            return finish(sid, tid,
                          writeFile(text(c.choice.write.path), view(c.choice.write.data),
                                    opt(c.choice.write.offset), opt(c.choice.write.realsize), false),
                          false);
        case RequestTarvoV2_PR_owrite:
            return finish(sid, tid,
                          writeFile(text(c.choice.owrite.path), view(c.choice.owrite.data),
                                    opt(c.choice.owrite.offset), opt(c.choice.owrite.realsize), true),
                          false);
        case RequestTarvoV2_PR_append:
            return finish(sid, tid,
                          appendFile(text(c.choice.append.path), view(c.choice.append.data),
                                     opt(c.choice.append.realsize)),
                          false);
        default:
            return reply(sid, tid, errorReply({Code::unknownError, "Command not supported"}), false);
        }
    }

    // Failures and plain success are version-1 answers in every version.
    bool finish(long sid, std::optional<long> tid, const std::optional<Failure> &failure, bool versionOne)
    {
        return reply(sid, tid, failure ? errorReply(*failure) : okReply(), versionOne);
    }

    static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }
    VaultBook &vaults() { return *shared_.vaults; }

    // --- One handler per storage command, whatever the version ------------

    bool getDir(long sid, std::optional<long> tid, const std::string &path, bool v2)
    {
        std::vector<Entry> entries;
        if (auto failure = storage_->list(path, entries))
            return reply(sid, tid, errorReply(*failure), !v2);
        return reply(sid, tid, v2 ? directoryReplyV2(entries) : directoryReply(entries), !v2);
    }

    bool getAttributes(long sid, std::optional<long> tid, const std::string &path, bool v2)
    {
        Attributes a;
        if (auto failure = storage_->attributes(path, a))
            return reply(sid, tid, errorReply(*failure), !v2);
        return reply(sid, tid, v2 ? attributesReplyV2(a) : attributesReply(a), !v2);
    }

    bool readFile(long sid, std::optional<long> tid, const ReadFileCommand_t &rd, bool opened)
    {
        const std::string path = text(rd.path);
        if (opened && !isOpen(path))
            return reply(sid, tid, errorReply({Code::badParameters, "File is not open"}), true);
        // The connection keeps its read buffer, so a run of reads reuses
        // the same pages; one grown by a large read is given back after it.
        struct Trim {
            Bytes &b;
            ~Trim()
            {
                if (b.capacity() > kKeptBuffer)
                    Bytes().swap(b);
            }
        } trim{readBuffer_};
        if (auto failure = storage_->read(path, opt(rd.offset), opt(rd.size), readBuffer_, kReplyRoom))
            return reply(sid, tid, errorReply(*failure), true);
        vaults().record(user_, path, Op::read, static_cast<std::int64_t>(readBuffer_.size() - kReplyRoom), now());
        return sendFile(sid, tid, readBuffer_, kReplyRoom);
    }

    // Objects a new file at path adds: none when it replaces one.
    std::int64_t newObjects(const std::string &path) const
    {
        Attributes a;
        return storage_->attributes(path, a) ? 1 : 0;
    }

    std::optional<Failure> createFile(const std::string &path, ByteView data, ByteView key, bool overwrite,
                                      std::optional<std::int64_t> realsize)
    {
        if (auto failure = vaults().mayChange(user_, path, newObjects(path), static_cast<std::int64_t>(data.size())))
            return failure;
        if (auto failure = storage_->create(path, data, key, overwrite, realsize))
            return failure;
        vaults().record(user_, path, Op::create, static_cast<std::int64_t>(data.size()), now());
        return std::nullopt;
    }

    std::optional<Failure> writeFile(const std::string &path, ByteView data, std::optional<std::int64_t> offset,
                                     std::optional<std::int64_t> realsize, bool opened)
    {
        if (opened && !isOpen(path))
            return Failure{Code::badParameters, "File is not open"};
        if (auto failure = vaults().mayChange(user_, path, 0, static_cast<std::int64_t>(data.size())))
            return failure;
        if (auto failure = storage_->write(path, data, offset, realsize))
            return failure;
        vaults().record(user_, path, Op::write, static_cast<std::int64_t>(data.size()), now());
        return std::nullopt;
    }

    std::optional<Failure> appendFile(const std::string &path, ByteView data, std::optional<std::int64_t> realsize)
    {
        if (auto failure = vaults().mayChange(user_, path, 0, static_cast<std::int64_t>(data.size())))
            return failure;
        if (auto failure = storage_->append(path, data, realsize))
            return failure;
        vaults().record(user_, path, Op::append, static_cast<std::int64_t>(data.size()), now());
        return std::nullopt;
    }

    std::optional<Failure> makeDir(const std::string &path)
    {
        bool top = false;
        const std::string vault = vaultOf(path, &top);
        if (!top) {
            if (auto failure = vaults().mayChange(user_, path, 1, 0))
                return failure;
        }
        if (auto failure = storage_->makeDir(path))
            return failure;
        if (top)
            vaults().folderMade(user_, vault);
        vaults().record(user_, path, Op::mkdir, std::nullopt, now());
        return std::nullopt;
    }

    std::optional<Failure> removePath(const std::string &path, bool recursive)
    {
        bool top = false;
        const std::string vault = vaultOf(path, &top);
        if (auto failure = top ? vaults().mayRemoveVault(user_, vault) : vaults().mayChange(user_, path, 0, 0))
            return failure;
        if (auto failure = storage_->remove(path, recursive))
            return failure;
        if (top)
            vaults().folderRemoved(user_, vault);
        else
            vaults().record(user_, path, Op::rm, std::nullopt, now());
        return std::nullopt;
    }

    std::optional<Failure> renamePath(const std::string &from, const std::string &to)
    {
        bool fromTop = false, toTop = false;
        const std::string fromVault = vaultOf(from, &fromTop);
        const std::string toVault = vaultOf(to, &toTop);
        if (fromTop != toTop)
            return Failure{Code::permissionDenied, "A vault cannot be moved into another, nor a file made a vault"};
        if (fromTop) {
            if (auto failure = vaults().mayRemoveVault(user_, fromVault))
                return failure;
        } else {
            if (auto failure = vaults().mayChange(user_, from, 0, 0))
                return failure;
            if (fromVault != toVault) {
                if (auto failure = vaults().mayChange(user_, to, 1, 0))
                    return failure;
            }
        }
        if (auto failure = storage_->rename(from, to))
            return failure;
        if (fromTop)
            vaults().folderRenamed(user_, fromVault, toVault);
        // A renamed vault keeps its history under its new name.
        vaults().record(user_, fromTop ? to : from, Op::move, std::nullopt, now());
        if (!fromTop && fromVault != toVault)
            vaults().record(user_, to, Op::move, std::nullopt, now());
        return std::nullopt;
    }

    std::optional<Failure> openAndRecord(const OpenFileCommand_t &o)
    {
        const std::string path = text(o.path);
        const bool creates = o.mode == OpenFileMode_create || o.mode == OpenFileMode_overwrite;
        if (creates) {
            if (auto failure = vaults().mayChange(user_, path, newObjects(path), 0))
                return failure;
        }
        if (auto failure = openFile(o))
            return failure;
        if (creates)
            vaults().record(user_, path, Op::create, 0, now());
        return std::nullopt;
    }

    // --- Vaults ----------------------------------------------------------

    static Range rangeOf(const DateRange_t *r)
    {
        Range range;
        if (r) {
            range.from = r->fromdate;
            range.to = opt(r->todate);
        }
        return range;
    }

    bool vaultInfo(long sid, std::optional<long> tid, const std::string &name)
    {
        VaultInfo info;
        if (auto failure = vaults().info(user_, name, info))
            return reply(sid, tid, errorReply(*failure), true);
        ReplyBuilder b;
        EVaultResult_t &r = b.v1(ReplyTarvoV1_PR_evault).choice.evault;
        setOctets(r.vendor, info.vendor);
        r.limits.count = info.limits.count;
        r.limits.size = info.limits.size;
        r.values.count = info.used.count;
        r.values.size = info.used.size;
        if (info.frozen)
            r.frozen = alloc<NULL_t>();
        setOctets(r.id, info.id);
        return reply(sid, tid, b.encode(), true);
    }

    bool vaultStatistics(long sid, std::optional<long> tid, const std::string &name, const DateRange_t *range)
    {
        Statistics s;
        if (auto failure = vaults().statistics(user_, name, rangeOf(range), s))
            return reply(sid, tid, errorReply(*failure), true);
        ReplyBuilder b;
        StatisticsResult_t &r = b.v1(ReplyTarvoV1_PR_stat).choice.stat;
        r.logins = s.logins;
        r.readops = s.readops;
        r.readbytes = s.readbytes;
        r.writeops = s.writeops;
        r.writebytes = s.writebytes;
        return reply(sid, tid, b.encode(), true);
    }

    bool vaultHistory(long sid, std::optional<long> tid, const std::string &name, const DateRange_t *range)
    {
        std::vector<HistoryEntry> records;
        if (auto failure = vaults().history(user_, name, rangeOf(range), records))
            return reply(sid, tid, errorReply(*failure), true);
        ReplyBuilder b;
        HistoryResult_t &r = b.v1(ReplyTarvoV1_PR_history).choice.history;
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
        }
        return reply(sid, tid, b.encode(), true);
    }

    // The key behind the ticket issued last on this connection, once the
    // front end has seen it through (the calls that change vaults and
    // vendors confirm with the key first). The ticket is used up.
    std::optional<Failure> confirm(std::string &serial)
    {
        if (ticket_.empty())
            return Failure{Code::badTarvoTicket, "No ticket was issued for this request"};
        const std::string ticket = ticket_;
        ticket_.clear();
        serial = "default";
        if (shared_.options.registryDir.empty())
            return std::nullopt;
        vadidi::TicketRegistry registry(shared_.options.registryDir);
        std::string error;
        const auto entry = registry.find(ticket, &error);
        if (!entry || !entry->codeProven)
            return Failure{Code::badTicket, "The ticket was not authenticated"};
        registry.remove(ticket, &error);
        serial = entry->serial;
        return std::nullopt;
    }

    // confirm(), for the storage user of this connection only.
    std::optional<Failure> confirmUser()
    {
        std::string serial;
        if (auto failure = confirm(serial))
            return failure;
        if (serial != user_)
            return Failure{Code::permissionDenied, "The key is not this user's"};
        return std::nullopt;
    }

    std::optional<Failure> cleanupVault(const std::string &name)
    {
        if (auto failure = confirmUser())
            return failure;
        return vaults().cleanup(user_, name, now());
    }

    std::optional<Failure> registerVault(const std::string &name, const std::string &ticket)
    {
        if (auto failure = confirmUser())
            return failure;
        if (auto failure = vaults().registerVault(user_, name, ticket, now()))
            return failure;
        vaults().record(user_, "/" + name, Op::mkdir, std::nullopt, now());
        return std::nullopt;
    }

    // --- Vendors -----------------------------------------------------------

    bool enterAdmin(long sid, std::optional<long> tid)
    {
        std::string serial;
        if (auto failure = confirm(serial))
            return reply(sid, tid, errorReply(*failure), true);
        const auto vendor = vaults().vendorName(serial);
        if (!vendor)
            return reply(sid, tid, errorReply({Code::adminAuthorizationReqired, "Not a vendor"}), true);
        adminKey_ = serial;
        shared_.log("[conn %u] sid %08lx vendor administration", id_, sid);
        ReplyBuilder b;
        AdminResult_t &r = b.v1(ReplyTarvoV1_PR_admin).choice.admin;
        setOctets(r.vendor, *vendor);
        for (const VaultListEntry &e : vaults().vendorVaults(serial)) {
            auto *item = alloc<EVaultListEntry_t>();
            setOctets(item->id, e.id);
            setOctets(item->user, e.user);
            if (e.ticket) {
                item->ticket = alloc<OCTET_STRING_t>();
                setOctets(*item->ticket, *e.ticket);
            }
            ASN_SET_ADD(&r.evaults.list, item);
        }
        return reply(sid, tid, b.encode(), true);
    }

    bool vendorCommand(long sid, std::optional<long> tid, const VendorCommand_t &v)
    {
        std::string serial;
        if (auto failure = confirm(serial))
            return reply(sid, tid, errorReply(*failure), true);
        if (v.present == VendorCommand_PR_create) {
            std::string ticket;
            if (auto failure = vaults().createVendor(serial, text(v.choice.create), ticket))
                return reply(sid, tid, errorReply(*failure), true);
            return reply(sid, tid, ticketReply(ticket), true);
        }
        if (v.present == VendorCommand_PR_rename)
            return finish(sid, tid, vaults().renameVendor(serial, text(v.choice.rename)), true);
        return reply(sid, tid, errorReply({Code::badParameters, "Unknown vendor command"}), true);
    }

    // The vendor administration of this connection, confirmed with the
    // vendor's own key when confirmed is set.
    std::optional<Failure> requireAdmin(bool confirmed)
    {
        if (adminKey_.empty())
            return Failure{Code::adminAuthorizationReqired, "Vendor administration required"};
        if (!confirmed)
            return std::nullopt;
        std::string serial;
        if (auto failure = confirm(serial))
            return failure;
        if (serial != adminKey_)
            return Failure{Code::permissionDenied, "The key is not the vendor's"};
        return std::nullopt;
    }

    static VaultDescription descriptionOf(const EVaultDescription_t &d)
    {
        VaultDescription out;
        out.id = text(d.id);
        out.user = text(d.user);
        out.limits = {d.limits.count, d.limits.size};
        out.frozen = d.frozen != nullptr;
        // Values in use and the "used" flag are the server's own to know.
        return out;
    }

    bool createVault(long sid, std::optional<long> tid, const CreateEvaultCommand_t &c)
    {
        if (auto failure = requireAdmin(true))
            return reply(sid, tid, errorReply(*failure), true);
        std::string ticket;
        if (auto failure = vaults().createVault(adminKey_, descriptionOf(c.evault), c.ttl, now(), ticket))
            return reply(sid, tid, errorReply(*failure), true);
        return reply(sid, tid, ticketReply(ticket), true);
    }

    bool listVaults(long sid, std::optional<long> tid, const ListEvaultsParameter_t &p)
    {
        if (auto failure = requireAdmin(false))
            return reply(sid, tid, errorReply(*failure), true);
        const std::optional<std::string> id = p.id ? std::optional<std::string>(text(*p.id)) : std::nullopt;
        const std::optional<std::string> user = p.user ? std::optional<std::string>(text(*p.user)) : std::nullopt;
        ReplyBuilder b;
        EVaultsResult_t &r = b.v1(ReplyTarvoV1_PR_evaults).choice.evaults;
        for (const VaultDescription &d : vaults().describe(adminKey_, id, user)) {
            auto *item = alloc<EVaultDescription_t>();
            setOctets(item->id, d.id);
            setOctets(item->user, d.user);
            item->limits.count = d.limits.count;
            item->limits.size = d.limits.size;
            if (d.used) {
                item->values = alloc<EVaultLimits_t>();
                item->values->count = d.used->count;
                item->values->size = d.used->size;
            }
            if (d.frozen)
                item->frozen = alloc<NULL_t>();
            if (d.isused)
                item->isused = alloc<NULL_t>();
            ASN_SET_ADD(&r.evaults.list, item);
        }
        return reply(sid, tid, b.encode(), true);
    }

    std::optional<Failure> setVault(const SetEvaultCommand_t &c)
    {
        if (auto failure = requireAdmin(true))
            return failure;
        return vaults().setVault(adminKey_, text(c.id), descriptionOf(c.evault));
    }

    // The error a test told the server to answer the request with, if any.
    const Refusal *refusal(const char *request) const
    {
        for (const Refusal &r : shared_.options.refusals)
            if (r.request == request)
                return &r;
        return nullptr;
    }

    bool issueTicket(long sid)
    {
        if (const Refusal *r = refusal("ticket"))
            return reply(sid, std::nullopt, errorReply({static_cast<Code>(r->code), r->message}), true);
        // A ticket is also issued after the login: the calls that change
        // vaults and vendors confirm with the key on a fresh one.
        // The ticket names the service, asks for the access code and carries
        // the transparent ID under which it is answered and later presented.
        const std::uint32_t ticketTid = randomId();
        ticket_ = "Tarvo%20Storage:p:" + hex8(ticketTid) + ":" + randomHex(16);
        ticketTid_ = ticketTid;
        shared_.log("[conn %u] sid %08lx ticket issued (%s...)", id_, sid,
                    vadidi::TicketRegistry::digest(ticket_).substr(0, 12).c_str());
        return reply(sid, static_cast<long>(ticketTid), ticketReply(ticket_), true);
    }

    bool authenticate(long sid, std::optional<long> tid)
    {
        if (const Refusal *r = refusal("auth"))
            return reply(sid, tid, errorReply({static_cast<Code>(r->code), r->message}), true);
        if (authorised_ && !shared_.options.open)
            return reply(sid, tid, errorReply({Code::alreadyAuthorized, "Already authorized"}), true);
        if (ticket_.empty() || !tid || *tid != static_cast<long>(ticketTid_)) {
            shared_.log("[conn %u] sid %08lx auth without the ticket's transparent id", id_, sid);
            return reply(sid, tid, errorReply({Code::badTarvoTicket, "No ticket was issued for this request"}), true);
        }
        std::string user = "default";
        if (!shared_.options.registryDir.empty()) {
            vadidi::TicketRegistry registry(shared_.options.registryDir);
            std::string error;
            const auto entry = registry.find(ticket_, &error);
            if (!entry || !entry->codeProven) {
                shared_.log("[conn %u] sid %08lx ticket not authenticated%s%s", id_, sid, error.empty() ? "" : ": ",
                            error.c_str());
                return reply(sid, tid, errorReply({Code::badTicket, "The ticket was not authenticated"}), true);
            }
            // One use per ticket.
            registry.remove(ticket_, &error);
            user = entry->serial;
        }
        ticket_.clear();
        authorise(user);
        vaults().login(user, now());
        shared_.log("[conn %u] sid %08lx authorised user %s", id_, sid, user.c_str());
        std::vector<Entry> roots;
        if (auto failure = storage_->list("/", roots))
            return reply(sid, tid, errorReply(*failure), true);
        return reply(sid, tid, directoryReply(roots), true);
    }

    bool isOpen(const std::string &path) const { return myOpenFiles_.count(lockKey(path)) > 0; }

    std::optional<Failure> openFile(const OpenFileCommand_t &o)
    {
        const std::string path = text(o.path);
        const std::string key = lockKey(path);
        {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            if (shared_.openFiles.count(key))
                return Failure{Code::objectLocked, "The file is open"};
        }
        Attributes a;
        const bool exists = !storage_->attributes(path, a);
        if (exists && a.isDir)
            return Failure{Code::wrongFileType, "Is a directory"};
        switch (o.mode) {
        case OpenFileMode_normal:
            if (!exists)
                return Failure{Code::fileNotFound, "No such file"};
            break;
        case OpenFileMode_create:
        case OpenFileMode_overwrite:
            if (exists && o.mode == OpenFileMode_create)
                return Failure{Code::fileExists, "File exists"};
            if (exists) {
                // Written again from its start under the key it has.
                if (auto failure = storage_->clear(path))
                    return failure;
                break;
            }
            if (!o.key)
                return o.mode == OpenFileMode_overwrite ? Failure{Code::fileNotFound, "No such file"}
                                                        : Failure{Code::badParameters, "A new file needs a key"};
            if (auto failure = storage_->create(path, {}, view(*o.key), true, 0))
                return failure;
            break;
        default:
            return Failure{Code::badParameters, "Unknown open mode"};
        }
        std::lock_guard<std::mutex> lock(shared_.mutex);
        if (!shared_.openFiles.insert(key).second)
            return Failure{Code::objectLocked, "The file is open"};
        myOpenFiles_.insert(key);
        return std::nullopt;
    }

    std::optional<Failure> closeFile(const std::string &path)
    {
        const std::string key = lockKey(path);
        if (!myOpenFiles_.erase(key))
            return Failure{Code::badParameters, "File is not open"};
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.openFiles.erase(key);
        return std::nullopt;
    }

    Server::Shared &shared_;
    Transport &transport_;
    unsigned id_;
    unsigned replies_ = 0;
    bool authorised_ = false;
    std::string user_;
    std::unique_ptr<Storage> storage_;
    std::string ticket_;
    std::uint32_t ticketTid_ = 0;
    std::set<std::string> myOpenFiles_;
    std::string adminKey_;  // the vendor's key serial once in vendor administration
    Bytes readBuffer_;      // file bytes of a read behind room for the reply's framing
};

void serveSocket(std::shared_ptr<Server::Shared> shared, int fd, unsigned id)
{
    timeval tv{};
    tv.tv_sec = kIdleSeconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_session_t tls = nullptr;
    if (shared->credentials) {
        if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) < 0) {
            tls = nullptr;
        } else {
            gnutls_priority_set_direct(tls, "NORMAL", nullptr);
            gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, shared->credentials);
            gnutls_transport_set_int(tls, fd);
            int rc;
            do {
                rc = gnutls_handshake(tls);
            } while (rc < 0 && !gnutls_error_is_fatal(rc) && rc != GNUTLS_E_AGAIN);
            if (rc < 0) {
                shared->log("[conn %u] TLS handshake failed: %s", id, gnutls_strerror(rc));
                gnutls_deinit(tls);
                tls = nullptr;
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->sockets.erase(fd);
                ::close(fd);
                return;
            }
        }
    }
    {
        Transport transport(fd, tls);
        Connection connection(*shared, transport, id);
        connection.serve();
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->sockets.erase(fd);
    ::close(fd);
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)), shared_(std::make_shared<Shared>())
{
    shared_->options = options_;
    shared_->vaults = std::make_unique<VaultBook>(options_.stateDir);
}

Server::~Server()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (int fd : shared_->sockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : shared_->threads) {
        if (t.joinable())
            t.join();
    }
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (wakeRead_ >= 0)
        ::close(wakeRead_);
    if (wakeWrite_ >= 0)
        ::close(wakeWrite_);
    if (shared_->credentials)
        gnutls_certificate_free_credentials(shared_->credentials);
}

bool Server::start(std::string *error)
{
    if (options_.tls) {
        if (gnutls_certificate_allocate_credentials(&shared_->credentials) < 0 ||
            gnutls_certificate_set_x509_key_file(shared_->credentials, options_.certFile.c_str(),
                                                 options_.keyFile.c_str(), GNUTLS_X509_FMT_PEM) < 0) {
            *error = "cannot load the certificate " + options_.certFile + " and key " + options_.keyFile;
            return false;
        }
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "pipe failed";
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    if (::inet_pton(AF_INET, options_.listen.c_str(), &addr.sin_addr) != 1) {
        *error = "bad listen address " + options_.listen;
        return false;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
        *error = std::string("bind/listen: ") + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

void Server::run()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(shared_->mutex);
        const unsigned id = shared_->nextConnection++;
        shared_->sockets.insert(fd);
        shared_->log("[conn %u] accepted", id);
        shared_->threads.emplace_back(serveSocket, shared_, fd, id);
    }
}

void Server::stop()
{
    if (wakeWrite_ >= 0) {
        const char c = 'x';
        (void)!::write(wakeWrite_, &c, 1);
    }
}

}  // namespace tarvod
