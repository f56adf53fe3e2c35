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
#include "tarvod/storage.h"
#include "vadidi/ticket_registry.h"

extern "C" {
#include "DirectoryEntry.h"
#include "DirectoryEntryV2.h"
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
        std::vector<std::uint8_t> buffer;
        std::uint8_t chunk[65536];
        for (;;) {
            // Every whole envelope buffered is answered before reading on.
            for (;;) {
                if (buffer.empty())
                    break;
                const asn1::BerShape shape = asn1::berShape(buffer.data(), buffer.size());
                if (shape == asn1::BerShape::Incomplete)
                    break;
                if (shape == asn1::BerShape::Malformed) {
                    shared_.log("[conn %u] malformed envelope; closing", id_);
                    return;
                }
                auto envelope = asn1::berDecode<Message_t>(asn_DEF_Message, buffer.data(), buffer.size());
                if (!envelope.ok()) {
                    shared_.log("[conn %u] undecodable envelope; closing", id_);
                    return;
                }
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(envelope.consumed));
                if (!handle(*envelope.value))
                    return;
            }
            if (buffer.size() > kMaxRequest) {
                shared_.log("[conn %u] request too large; closing", id_);
                return;
            }
            const long n = transport_.read(chunk, sizeof chunk);
            if (n <= 0) {
                shared_.log("[conn %u] closed", id_);
                return;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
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
        default:
            break;
        }
        if (!authorised_)
            return reply(sid, tid, errorReply({Code::unauthorizedCommand, "Not authorized"}), true);
        std::optional<Failure> failure;
        switch (c.present) {
        case RequestTarvoV1_PR_getdir: {
            std::vector<Entry> entries;
            failure = storage_->list(text(c.choice.getdir.path), entries);
            if (!failure)
                return reply(sid, tid, directoryReply(entries), true);
            break;
        }
        case RequestTarvoV1_PR_getattr:
        case RequestTarvoV1_PR_ogetattr: {
            const GetAttributesCommand_t &g =
                c.present == RequestTarvoV1_PR_getattr ? c.choice.getattr : c.choice.ogetattr;
            Attributes a;
            failure = storage_->attributes(text(g.path), a);
            if (!failure)
                return reply(sid, tid, attributesReply(a), true);
            break;
        }
        case RequestTarvoV1_PR_read:
        case RequestTarvoV1_PR_oread: {
            const ReadFileCommand_t &rd = c.present == RequestTarvoV1_PR_read ? c.choice.read : c.choice.oread;
            if (c.present == RequestTarvoV1_PR_oread && !isOpen(text(rd.path)))
                return reply(sid, tid, errorReply({Code::badParameters, "File is not open"}), true);
            Bytes data;
            failure = storage_->read(text(rd.path), opt(rd.offset), opt(rd.size), data);
            if (!failure)
                return reply(sid, tid, fileReply(data), true);
            break;
        }
        case RequestTarvoV1_PR_create: {
            const CreateFileCommand_t &cr = c.choice.create;
            failure = storage_->create(text(cr.path), asn1::octets(cr.data), asn1::octets(cr.key),
                                       cr.overwrite != nullptr, std::nullopt);
            break;
        }
        case RequestTarvoV1_PR_write:
        case RequestTarvoV1_PR_owrite: {
            const WriteFileCommand_t &w = c.present == RequestTarvoV1_PR_write ? c.choice.write : c.choice.owrite;
            if (c.present == RequestTarvoV1_PR_owrite && !isOpen(text(w.path)))
                return reply(sid, tid, errorReply({Code::badParameters, "File is not open"}), true);
            failure = storage_->write(text(w.path), asn1::octets(w.data), opt(w.offset), std::nullopt);
            break;
        }
        case RequestTarvoV1_PR_append:
            failure = storage_->append(text(c.choice.append.path), asn1::octets(c.choice.append.data), std::nullopt);
            break;
        case RequestTarvoV1_PR_mkdir:
            failure = storage_->makeDir(text(c.choice.mkdir.path));
            break;
        case RequestTarvoV1_PR_rm:
            failure = storage_->remove(text(c.choice.rm.path), c.choice.rm.recursive != nullptr);
            break;
        case RequestTarvoV1_PR_rename:
            failure = storage_->rename(text(c.choice.rename.oldpath), text(c.choice.rename.newpath));
            break;
        case RequestTarvoV1_PR_open:
            failure = openFile(c.choice.open);
            break;
        case RequestTarvoV1_PR_close:
            failure = closeFile(text(c.choice.close.path));
            break;
        default:
            failure = Failure{Code::unknownError, "Command not supported"};
            break;
        }
        if (failure)
            return reply(sid, tid, errorReply(*failure), true);
        return reply(sid, tid, okReply(), true);
    }

    bool handleV2(long sid, std::optional<long> tid, const RequestTarvoV2_t &c)
    {
        shared_.log("[conn %u] sid %08lx v2 command %d", id_, sid, static_cast<int>(c.present));
        if (!authorised_)
            return reply(sid, tid, errorReply({Code::unauthorizedCommand, "Not authorized"}), false);
        std::optional<Failure> failure;
        switch (c.present) {
        case RequestTarvoV2_PR_getdir: {
            std::vector<Entry> entries;
            failure = storage_->list(text(c.choice.getdir.path), entries);
            if (!failure)
                return reply(sid, tid, directoryReplyV2(entries), false);
            break;
        }
        case RequestTarvoV2_PR_getattr:
        case RequestTarvoV2_PR_ogetattr: {
            const GetAttributesCommand_t &g =
                c.present == RequestTarvoV2_PR_getattr ? c.choice.getattr : c.choice.ogetattr;
            Attributes a;
            failure = storage_->attributes(text(g.path), a);
            if (!failure)
                return reply(sid, tid, attributesReplyV2(a), false);
            break;
        }
        case RequestTarvoV2_PR_create: {
            const CreateFileCommandV2_t &cr = c.choice.create;
            failure = storage_->create(text(cr.path), asn1::octets(cr.data), asn1::octets(cr.key),
                                       cr.overwrite != nullptr, opt(cr.realsize));
            break;
        }
        case RequestTarvoV2_PR_write:
        case RequestTarvoV2_PR_owrite: {
            const WriteFileCommandV2_t &w = c.present == RequestTarvoV2_PR_write ? c.choice.write : c.choice.owrite;
            if (c.present == RequestTarvoV2_PR_owrite && !isOpen(text(w.path)))
                return reply(sid, tid, errorReply({Code::badParameters, "File is not open"}), false);
            failure = storage_->write(text(w.path), asn1::octets(w.data), opt(w.offset), opt(w.realsize));
            break;
        }
        case RequestTarvoV2_PR_append:
            failure = storage_->append(text(c.choice.append.path), asn1::octets(c.choice.append.data),
                                       opt(c.choice.append.realsize));
            break;
        default:
            failure = Failure{Code::unknownError, "Command not supported"};
            break;
        }
        // Failures and plain success are version-1 answers in every version.
        if (failure)
            return reply(sid, tid, errorReply(*failure), false);
        return reply(sid, tid, okReply(), false);
    }

    bool issueTicket(long sid)
    {
        if (authorised_ && !shared_.options.open)
            return reply(sid, std::nullopt, errorReply({Code::alreadyAuthorized, "Already authorized"}), true);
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
            if (!o.key)
                return Failure{Code::badParameters, "A new file needs a key"};
            if (auto failure = storage_->create(path, {}, asn1::octets(*o.key), true, std::nullopt))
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
