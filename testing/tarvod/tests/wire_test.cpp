// The server on the wire, through a raw socket: writes take the same effect
// whatever form their encoding has (the usual DER form is stored from where
// it arrived, any other goes through the codec), read replies are byte for
// byte the codec's encoding however the connection's buffers were used
// before, and the switched-on deviations still count every reply. Also the
// storage's ranged read behind room for a reply's framing.
#include <halvane/temp_dir.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "asn1_codec.h"
#include "der_frame.h"
#include "tarvod/server.h"
#include "tarvod/storage.h"

extern "C" {
#include "Message.h"
#include "Reply.h"
#include "Request.h"
}

using namespace tarvod;
namespace asn1 = halvane::asn1;

namespace {

struct StateDir : halvane::test::TempDir {
    StateDir() : halvane::test::TempDir("tarvod-wire") {}
};

// A plain (no TLS) server whose connections start authorised as "default".
class RunningServer {
public:
    RunningServer(const std::string &stateDir, std::vector<FaultRule> faults = {})
    {
        Options o;
        o.stateDir = stateDir;
        o.tls = false;
        o.open = true;
        o.quiet = true;
        o.faults = std::move(faults);
        server_ = std::make_unique<Server>(o);
        std::string error;
        started_ = server_->start(&error);
        EXPECT_TRUE(started_) << error;
        if (started_)
            thread_ = std::thread([this] { server_->run(); });
    }
    ~RunningServer()
    {
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }
    int port() const { return server_->boundPort(); }
    bool started() const { return started_; }

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
    bool started_ = false;
};

class Client {
public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    bool send(const Bytes &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // One whole envelope as it came; empty when none came.
    Bytes receive()
    {
        for (;;) {
            size_t pos = 0;
            size_t length = 0;
            if (tarvo::der::readHeader(pending_.data(), pending_.size(), pos, 0xA5, length) &&
                pending_.size() - pos >= length) {
                Bytes one(pending_.begin(), pending_.begin() + static_cast<long>(pos + length));
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pos + length));
                return one;
            }
            std::uint8_t chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            pending_.insert(pending_.end(), chunk, chunk + n);
        }
    }

private:
    int fd_;
    bool connected_ = false;
    Bytes pending_;
};

Bytes envelopeOf(long sid, std::optional<long> tid, const Bytes &payload)
{
    static std::uint8_t empty[1];
    Message_t m;
    std::memset(&m, 0, sizeof m);
    long t = tid.value_or(0);
    m.sessionID = sid;
    m.transparentID = tid ? &t : nullptr;
    m.messageData.buf = payload.empty() ? empty : const_cast<std::uint8_t *>(payload.data());
    m.messageData.size = static_cast<int>(payload.size());
    Bytes out;
    EXPECT_TRUE(asn1::derEncode(asn_DEF_Message, &m, out));
    return out;
}

long *number(std::optional<long> v)
{
    if (!v)
        return nullptr;
    long *p = static_cast<long *>(calloc(1, sizeof(long)));
    *p = *v;
    return p;
}

void setText(OCTET_STRING_t &s, const std::string &text)
{
    asn1::setOctets(s, text.data(), text.size());
}

Bytes encodeRequest(const asn1::Value<Request_t> &r)
{
    Bytes out;
    EXPECT_TRUE(asn1::derEncode(asn_DEF_Request, r.get(), out));
    return out;
}

Bytes writeRequest(bool opened, const std::string &path, const Bytes &data, std::optional<long> offset,
                   std::optional<long> realsize)
{
    auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
    r->present = Request_PR_tarvov2;
    r->choice.tarvov2.present = opened ? RequestTarvoV2_PR_owrite : RequestTarvoV2_PR_write;
    WriteFileCommandV2_t &c = opened ? r->choice.tarvov2.choice.owrite : r->choice.tarvov2.choice.write;
    setText(c.path, path);
    asn1::setOctets(c.data, data.data(), data.size());
    c.offset = number(offset);
    c.realsize = number(realsize);
    return encodeRequest(r);
}

Bytes openRequest(const std::string &path)
{
    auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
    r->present = Request_PR_tarvov1;
    r->choice.tarvov1.present = RequestTarvoV1_PR_open;
    setText(r->choice.tarvov1.choice.open.path, path);
    r->choice.tarvov1.choice.open.mode = OpenFileMode_normal;
    return encodeRequest(r);
}

Bytes readRequest(bool opened, const std::string &path, std::optional<long> offset, std::optional<long> size)
{
    auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
    r->present = Request_PR_tarvov1;
    r->choice.tarvov1.present = opened ? RequestTarvoV1_PR_oread : RequestTarvoV1_PR_read;
    ReadFileCommand_t &c = opened ? r->choice.tarvov1.choice.oread : r->choice.tarvov1.choice.read;
    setText(c.path, path);
    c.offset = number(offset);
    c.size = number(size);
    return encodeRequest(r);
}

// The same request with an indefinite length on its outermost tag: sound
// BER that only the codec reads.
Bytes indefiniteForm(const Bytes &der)
{
    size_t pos = 0;
    size_t length = 0;
    EXPECT_TRUE(tarvo::der::readHeader(der.data(), der.size(), pos, der[0], length));
    Bytes out = {der[0], 0x80};
    out.insert(out.end(), der.begin() + static_cast<long>(pos), der.end());
    out.insert(out.end(), {0x00, 0x00});
    return out;
}

// The codec's encoding of a file reply carrying data.
Bytes fileReplyOf(const Bytes &data)
{
    auto r = asn1::Value<Reply_t>::make(asn_DEF_Reply);
    r->present = Reply_PR_tarvov1;
    r->choice.tarvov1.present = ReplyTarvoV1_PR_file;
    asn1::setOctets(r->choice.tarvov1.choice.file.data, data.data(), data.size());
    Bytes out;
    EXPECT_TRUE(asn1::derEncode(asn_DEF_Reply, r.get(), out));
    return out;
}

// "ok", "error <code>", or what else the envelope held.
std::string outcome(const Bytes &wire)
{
    auto envelope = asn1::berDecode<Message_t>(asn_DEF_Message, wire.data(), wire.size());
    if (!envelope.ok())
        return "no envelope";
    auto reply = asn1::berDecode<Reply_t>(asn_DEF_Reply, envelope.value->messageData.buf,
                                          static_cast<size_t>(envelope.value->messageData.size));
    if (!reply.ok() || reply.value->present != Reply_PR_tarvov1)
        return "no reply";
    const ReplyTarvoV1_t &v1 = reply.value->choice.tarvov1;
    if (v1.present == ReplyTarvoV1_PR_ok)
        return "ok";
    if (v1.present == ReplyTarvoV1_PR_error)
        return "error " + std::to_string(v1.choice.error.code);
    return "other " + std::to_string(static_cast<int>(v1.present));
}

Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 31 + seed * 17 + i / 251) & 0xff);
    return b;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct WriteCase {
    const char *name;
    bool openFirst;
    bool opened;
    size_t dataSize;
    std::optional<long> offset;
    std::optional<long> realsize;
    std::optional<long> tid;
    std::string expected;  // outcome
};

TEST(ServerWire, WritesTakeTheSameEffectInEitherEncoding)
{
    StateDir dir;
    Storage storage(dir.path() + "/users/default/files");
    RunningServer server(dir.path());
    ASSERT_TRUE(server.started());
    Client client(server.port());
    ASSERT_TRUE(client.connected());

    const Bytes initial = pattern(48, 1);
    const Bytes key = {1, 2, 3, 4};
    const std::string dataSizeError = "error " + std::to_string(static_cast<long>(Code::dataSizeError));
    const std::string rangeError = "error " + std::to_string(static_cast<long>(Code::fileRangeError));
    const std::string badParameters = "error " + std::to_string(static_cast<long>(Code::badParameters));
    const WriteCase cases[] = {
        {"at an offset with a size", false, false, 32, 16, 60, 77, "ok"},
        {"no offset, no size", false, false, 16, std::nullopt, std::nullopt, 78, "ok"},
        {"long-form lengths at the end", false, false, 70016, 48, 70050, std::nullopt, "ok"},
        {"empty data", false, false, 0, 48, 48, 79, "ok"},
        {"open file", true, true, 32, 32, 64, 80, "ok"},
        {"open-file write to a file not open", false, true, 16, 0, 16, 81, badParameters},
        {"not whole blocks", false, false, 10, 0, 10, 82, dataSizeError},
        {"past the end", false, false, 16, 64, 80, 83, rangeError},
        {"negative offset", false, false, 16, -16, 16, 84, rangeError},
    };
    long sid = 1000;
    int index = 0;
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = "/a" + std::to_string(index), b = "/b" + std::to_string(index);
        ++index;
        ASSERT_FALSE(storage.create(a, initial, key, false, 40));
        ASSERT_FALSE(storage.create(b, initial, key, false, 40));
        if (c.openFirst) {
            for (const std::string &path : {a, b}) {
                ASSERT_TRUE(client.send(envelopeOf(++sid, 5, openRequest(path))));
                ASSERT_EQ(outcome(client.receive()), "ok");
            }
        }
        const Bytes data = pattern(c.dataSize, static_cast<unsigned>(index));
        const Bytes der = writeRequest(c.opened, a, data, c.offset, c.realsize);
        const Bytes ber = indefiniteForm(writeRequest(c.opened, b, data, c.offset, c.realsize));
        ++sid;
        ASSERT_TRUE(client.send(envelopeOf(sid, c.tid, der)));
        const Bytes derReply = client.receive();
        ASSERT_TRUE(client.send(envelopeOf(sid, c.tid, ber)));
        const Bytes berReply = client.receive();
        EXPECT_EQ(outcome(derReply), c.expected);
        EXPECT_EQ(derReply, berReply);
        // The reply answers under the request's IDs.
        auto envelope = asn1::berDecode<Message_t>(asn_DEF_Message, derReply.data(), derReply.size());
        ASSERT_TRUE(envelope.ok());
        EXPECT_EQ(envelope.value->sessionID, sid);
        EXPECT_EQ(envelope.value->transparentID != nullptr, c.tid.has_value());

        Bytes storedA, storedB;
        ASSERT_FALSE(storage.read(a, std::nullopt, std::nullopt, storedA));
        ASSERT_FALSE(storage.read(b, std::nullopt, std::nullopt, storedB));
        EXPECT_EQ(storedA, storedB);
        Attributes attrA, attrB;
        ASSERT_FALSE(storage.attributes(a, attrA));
        ASSERT_FALSE(storage.attributes(b, attrB));
        EXPECT_EQ(attrA.realsize, attrB.realsize);
        EXPECT_EQ(attrA.key, std::optional<Bytes>(key));
        if (c.expected == "ok") {
            const size_t at = static_cast<size_t>(c.offset.value_or(0));
            Bytes expected(initial.begin(), initial.begin() + static_cast<long>(at));
            expected = concat(expected, data);
            if (expected.size() < initial.size())
                expected.insert(expected.end(), initial.begin() + static_cast<long>(expected.size()), initial.end());
            EXPECT_EQ(storedA, expected);
            EXPECT_EQ(attrA.realsize, c.realsize ? c.realsize : std::optional<std::int64_t>(40));
        } else {
            EXPECT_EQ(storedA, initial);
            EXPECT_EQ(attrA.realsize, std::optional<std::int64_t>(40));
        }
    }
}

struct ReadCase {
    const char *name;
    bool opened;
    std::string path;
    std::optional<long> offset;
    std::optional<long> size;
};

// One connection reads large, small, empty and large again, so a buffer it
// keeps between reads must never leak old bytes or sizes into a reply.
TEST(ServerWire, ReadRepliesAreTheCodecsEncoding)
{
    StateDir dir;
    Storage storage(dir.path() + "/users/default/files");
    const Bytes big = pattern(70016, 2), small = pattern(96, 3);
    ASSERT_FALSE(storage.create("/big", big, Bytes{9}, false, 70000));
    ASSERT_FALSE(storage.create("/small", small, Bytes{9}, false, 90));
    RunningServer server(dir.path());
    ASSERT_TRUE(server.started());
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(envelopeOf(1, 2, openRequest("/big"))));
    ASSERT_EQ(outcome(client.receive()), "ok");

    const ReadCase cases[] = {
        {"whole large file", false, "/big", std::nullopt, std::nullopt},
        {"whole small file", false, "/small", std::nullopt, std::nullopt},
        {"range inside", true, "/big", 16, 4096},
        {"empty range at the end", false, "/small", 96, 16},
        {"range running past the end", false, "/small", 80, 64},
        {"large again", true, "/big", 0, 70016},
    };
    long sid = 500;
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes &file = c.path == "/big" ? big : small;
        const size_t from = static_cast<size_t>(c.offset.value_or(0));
        const size_t count = std::min(file.size() - from, c.size ? static_cast<size_t>(*c.size) : file.size());
        ++sid;
        const Bytes expected = envelopeOf(
            sid, sid * 3,
            fileReplyOf(Bytes(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(from + count))));
        ASSERT_TRUE(client.send(envelopeOf(sid, sid * 3, readRequest(c.opened, c.path, c.offset, c.size))));
        EXPECT_EQ(client.receive(), expected);
    }
    // A failed read answers with the error, and the next one is whole again.
    ASSERT_TRUE(client.send(envelopeOf(++sid, std::nullopt, readRequest(false, "/missing", 0, 16))));
    EXPECT_EQ(outcome(client.receive()), "error " + std::to_string(static_cast<long>(Code::fileNotFound)));
    ASSERT_TRUE(client.send(envelopeOf(++sid, std::nullopt, readRequest(false, "/small", 16, 32))));
    EXPECT_EQ(client.receive(), envelopeOf(sid, std::nullopt, fileReplyOf(Bytes(small.begin() + 16, small.begin() + 48))));
}

// A deviation switched on for the second reply only: the first and third
// read replies go out as they are, the second after a stray envelope.
TEST(ServerWire, DeviationsCountEveryReadReply)
{
    StateDir dir;
    Storage storage(dir.path() + "/users/default/files");
    const Bytes small = pattern(96, 4);
    ASSERT_FALSE(storage.create("/f", small, Bytes{9}, false, 96));
    RunningServer server(dir.path(), {FaultRule{Fault::Stray, 2}});
    ASSERT_TRUE(server.started());
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    const Bytes expectedReply = fileReplyOf(small);
    for (long sid = 10; sid < 13; ++sid) {
        SCOPED_TRACE(sid);
        ASSERT_TRUE(client.send(envelopeOf(sid, 7, readRequest(false, "/f", std::nullopt, std::nullopt))));
        if (sid == 11) {
            EXPECT_EQ(client.receive(), envelopeOf(sid + 1, 7, expectedReply));
        }
        EXPECT_EQ(client.receive(), envelopeOf(sid, 7, expectedReply));
    }
}

TEST(StorageRead, PlacesTheRangeBehindTheRoomAskedFor)
{
    StateDir dir;
    Storage storage(dir.path() + "/files");
    const Bytes data = pattern(4096, 5);
    ASSERT_FALSE(storage.create("/f", data, Bytes{1}, false, 4096));
    // A buffer kept from earlier use: longer, then shorter than the result.
    Bytes out(10000, 0xEE);
    for (const auto &[front, offset, size] : {std::tuple{size_t{40}, 16L, 100L}, std::tuple{size_t{0}, 0L, 4096L},
                                             std::tuple{size_t{8}, 4000L, 500L}, std::tuple{size_t{128}, 4096L, 16L}}) {
        SCOPED_TRACE(std::to_string(front) + " " + std::to_string(offset));
        ASSERT_FALSE(storage.read("/f", offset, size, out, front));
        const size_t count = std::min(static_cast<size_t>(size), data.size() - static_cast<size_t>(offset));
        ASSERT_EQ(out.size(), front + count);
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(front), out.end()),
                  Bytes(data.begin() + offset, data.begin() + offset + static_cast<long>(count)));
    }
    EXPECT_TRUE(storage.read("/f", 5000, 16, out, 8));
}

}  // namespace
