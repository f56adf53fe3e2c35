// A raw client of the simulated storage server for its own tests: a plain
// server started in the test process, a socket client that sends envelopes
// and reads whole ones back, and the requests and replies the tests build.
#pragma once

#include <halvane/temp_dir.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

namespace tarvod::test {

namespace asn1 = halvane::asn1;

// Each rig gets a fresh temporary state directory for the server it starts.
struct StateDir : halvane::test::TempDir {
    StateDir() : halvane::test::TempDir("tarvod-wire") {}
};

// A plain (no TLS) server whose connections start authorised as "default".
class RunningServer {
public:
    // open: connections start authorised; else they present a ticket
    // first (any ticket the server issued is good: there is no registry).
    RunningServer(const std::string &stateDir, std::vector<FaultRule> faults = {}, bool open = true)
    {
        // Plain TCP and quiet output; faults are handed on so tests can inject failures into the
        // server.
        Options o;
        o.stateDir = stateDir;
        o.tls = false;
        o.open = open;
        o.quiet = true;
        o.faults = std::move(faults);
        server_ = std::make_unique<Server>(o);
        std::string error;
        // run is started on its own thread only after start succeeded, so a failed start leaves no
        // thread for the destructor to join.
        started_ = server_->start(&error);
        EXPECT_TRUE(started_) << error;
        if (started_)
            thread_ = std::thread([this] { server_->run(); });
    }
    ~RunningServer()
    {
        // stop comes before join so that run can return and the join does not wait forever; stop
        // is called even when start failed.
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }
    // Tests connect to whatever port the server reports having bound.
    int port() const { return server_->boundPort(); }
    bool started() const { return started_; }
    Server &server() { return *server_; }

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
        // connect's result is kept instead of asserted, so tests decide what a refused connection
        // means.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        // A 10-second receive timeout makes receive return empty rather than hang when the server
        // sends nothing.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    bool send(const Bytes &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // Partial sends are resumed from where they stopped; MSG_NOSIGNAL turns a closed peer
            // into a false return instead of SIGPIPE.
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
            // Bytes are buffered until a whole element with the expected outer tag 0xA5 and its
            // full length have arrived; anything past that one envelope stays in pending_ for the
            // next call.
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

inline Bytes envelopeOf(long sid, std::optional<long> tid, const Bytes &payload)
{
    // A zero-length payload still gets a non-null buffer to point at.
    static std::uint8_t empty[1];
    Message_t m;
    std::memset(&m, 0, sizeof m);
    // transparentID points at the local t, which stays alive until the encoding below is done.
    long t = tid.value_or(0);
    m.sessionID = sid;
    m.transparentID = tid ? &t : nullptr;
    m.messageData.buf = payload.empty() ? empty : const_cast<std::uint8_t *>(payload.data());
    m.messageData.size = static_cast<int>(payload.size());
    Bytes out;
    EXPECT_TRUE(asn1::derEncode(asn_DEF_Message, &m, out));
    return out;
}

// An absent value becomes a null pointer, which leaves the optional field unset; a present one is
// copied into a new calloc allocation.
inline long *number(std::optional<long> v)
{
    if (!v)
        return nullptr;
    long *p = static_cast<long *>(calloc(1, sizeof(long)));
    *p = *v;
    return p;
}

inline void setText(OCTET_STRING_t &s, const std::string &text) { asn1::setOctets(s, text.data(), text.size()); }

inline Bytes encodeRequest(const asn1::Value<Request_t> &r)
{
    Bytes out;
    EXPECT_TRUE(asn1::derEncode(asn_DEF_Request, r.get(), out));
    return out;
}

inline Bytes writeRequest(bool opened, const std::string &path, const Bytes &data, std::optional<long> offset,
                          std::optional<long> realsize)
{
    auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
    r->present = Request_PR_tarvov2;
    // Both request kinds share WriteFileCommandV2_t, so the same fields are filled whichever kind
    // opened selects.
    r->choice.tarvov2.present = opened ? RequestTarvoV2_PR_owrite : RequestTarvoV2_PR_write;
    WriteFileCommandV2_t &c = opened ? r->choice.tarvov2.choice.owrite : r->choice.tarvov2.choice.write;
    setText(c.path, path);
    asn1::setOctets(c.data, data.data(), data.size());
    c.offset = number(offset);
    c.realsize = number(realsize);
    return encodeRequest(r);
}

inline Bytes openRequest(const std::string &path)
{
    auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
    r->present = Request_PR_tarvov1;
    r->choice.tarvov1.present = RequestTarvoV1_PR_open;
    setText(r->choice.tarvov1.choice.open.path, path);
    r->choice.tarvov1.choice.open.mode = OpenFileMode_normal;
    return encodeRequest(r);
}

inline Bytes readRequest(bool opened, const std::string &path, std::optional<long> offset, std::optional<long> size)
{
    auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
    r->present = Request_PR_tarvov1;
    // opened selects oread over read; both use ReadFileCommand_t, and an absent offset or size is
    // left unset.
    r->choice.tarvov1.present = opened ? RequestTarvoV1_PR_oread : RequestTarvoV1_PR_read;
    ReadFileCommand_t &c = opened ? r->choice.tarvov1.choice.oread : r->choice.tarvov1.choice.read;
    setText(c.path, path);
    c.offset = number(offset);
    c.size = number(size);
    return encodeRequest(r);
}

// The same request with an indefinite length on its outermost tag: sound
// BER that only the codec reads.
inline Bytes indefiniteForm(const Bytes &der)
{
    size_t pos = 0;
    size_t length = 0;
    // The header of the outermost element is read using its own first byte as the tag, which
    // assumes a single-byte tag.
    EXPECT_TRUE(tarvo::der::readHeader(der.data(), der.size(), pos, der[0], length));
    // The length is replaced by 0x80 and the content is closed with two zero bytes: a header A5 03
    // followed by three content bytes becomes A5 80, the same three bytes, then 00 00.
    Bytes out = {der[0], 0x80};
    out.insert(out.end(), der.begin() + static_cast<long>(pos), der.end());
    out.insert(out.end(), {0x00, 0x00});
    return out;
}

// The codec's encoding of a file reply carrying data.
inline Bytes fileReplyOf(const Bytes &data)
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
inline std::string outcome(const Bytes &wire)
{
    // The envelope is decoded first, then its payload as a Reply; any choice other than ok or
    // error is reported by its number.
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

inline Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 31 + seed * 17 + i / 251) & 0xff);
    return b;
}

// a is taken by value, so the caller's buffer is left as it was.
inline Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace tarvod::test
