// A front end scripted message by message, for the library's reactions to
// messages the simulated front end never sends. It serves the HTTP framing on
// 127.0.0.1:80 of the current network namespace (the library uses it when the
// setting turns TLS off): one POST body per library message, one response
// body per front-end message, each a DER Message envelope around a DER
// SessionMessage.
#ifndef VXTOKEN_TESTS_SCRIPTED_FRONTEND_H
#define VXTOKEN_TESTS_SCRIPTED_FRONTEND_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asn1_codec.h"

extern "C" {
#include "JavaCardMessage.h"
#include "SessionKeyMessage.h"
#include "SessionMessage.h"
}

namespace scripted {

using Bytes = std::vector<uint8_t>;

// A SessionMessage v1 as either side sends it.
struct Session {
    int64_t ssid = 0;
    int64_t handlerType = 0;
    std::optional<Bytes> payload;
    std::optional<int64_t> status;
    std::optional<int64_t> statusCode;
    std::optional<int64_t> errorNumber;
    // Envelope identifiers of a received message.
    int64_t sessionId = 0;
    int64_t transparentId = 0;
};

// Appends a DER length: short form for values below 0x80, otherwise a count byte with the high bit
// set followed by the big-endian bytes without leading zeros. For example, 0x7F gives 7F, 0x80
// gives 81 80, and 300 gives 82 01 2C.
inline void derLength(Bytes &out, size_t n)
{
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    Bytes digits;
    for (; n; n >>= 8)
        digits.insert(digits.begin(), static_cast<uint8_t>(n & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

// Appends tag, length and content to whatever out already holds, so successive calls build up the
// members of an enclosing element.
inline void derElement(Bytes &out, uint8_t tag, const Bytes &content)
{
    out.push_back(tag);
    derLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// Starts from all eight big-endian bytes, then drops a leading 00 while the next byte's high bit
// is clear and a leading FF while it is set, leaving the shortest two's-complement form. For
// example, 128 gives 00 80, -1 gives FF, and 0 gives a single 00.
inline Bytes derInteger(int64_t value)
{
    Bytes bytes;
    for (int i = 7; i >= 0; --i)
        bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (i * 8)));
    while (bytes.size() > 1 && ((bytes[0] == 0 && !(bytes[1] & 0x80)) || (bytes[0] == 0xFF && (bytes[1] & 0x80))))
        bytes.erase(bytes.begin());
    return bytes;
}

// The layout is a constructed tag 0xA5 around a SEQUENCE of three implicitly tagged members: 0x80
// session id, 0x81 transparent id and 0x82 the encoded SessionMessage. Connection::receive parses
// exactly this layout.
inline Bytes envelope(int64_t sessionId, int64_t transparentId, const Bytes &data)
{
    Bytes members;
    derElement(members, 0x80, derInteger(sessionId));
    derElement(members, 0x81, derInteger(transparentId));
    derElement(members, 0x82, data);
    Bytes sequence;
    derElement(sequence, 0x30, members);
    Bytes out;
    derElement(out, 0xA5, sequence);
    return out;
}

// Reads one DER element (tag, content) at *at; false when malformed.
inline bool readElement(const Bytes &in, size_t *at, uint8_t *tag, Bytes *content)
{
    // At least a tag byte and one length byte must remain.
    if (*at + 2 > in.size())
        return false;
    *tag = in[(*at)++];
    size_t length = in[(*at)++];
    if (length & 0x80) {
        size_t count = length & 0x7F;
        // Long-form lengths may use one to four bytes. A count of zero (indefinite length) or more
        // than four is rejected, as is a count whose bytes run past the input.
        if (count == 0 || count > 4 || *at + count > in.size())
            return false;
        length = 0;
        while (count--)
            length = length << 8 | in[(*at)++];
    }
    // The content must lie wholly inside the input. *at then ends just past it, so the next call
    // reads the following sibling.
    if (*at + length > in.size())
        return false;
    content->assign(in.begin() + static_cast<long>(*at), in.begin() + static_cast<long>(*at + length));
    *at += length;
    return true;
}

inline int64_t readInteger(const Bytes &content)
{
    // Sign-extends by starting from -1 when the first byte's high bit is set, then shifts each
    // byte in. For example, FF 7F gives -129, and empty content gives 0. With more than eight
    // bytes, only the low eight survive.
    int64_t value = content.empty() || !(content[0] & 0x80) ? 0 : -1;
    for (uint8_t b : content)
        value = static_cast<int64_t>(static_cast<uint64_t>(value) << 8 | b);
    return value;
}

// Optional members are allocated only when the optional holds a value, so unset fields are left
// out of the DER. sessionId and transparentId are not encoded; they belong to the envelope.
inline Bytes encodeSession(const Session &s)
{
    namespace asn1 = halvane::asn1;
    auto m = asn1::Value<SessionMessage_t>::make(asn_DEF_SessionMessage);
    m->present = SessionMessage_PR_v1;
    auto &v1 = m->choice.v1;
    asn1::setInt64(v1.ssid, s.ssid);
    asn1::setInt64(v1.handlerType, s.handlerType);
    auto optionalInteger = [](INTEGER_t **member, const std::optional<int64_t> &value) {
        if (!value)
            return;
        *member = static_cast<INTEGER_t *>(calloc(1, sizeof(INTEGER_t)));
        asn1::setInt64(**member, *value);
    };
    if (s.payload) {
        v1.payload = static_cast<OCTET_STRING_t *>(calloc(1, sizeof(OCTET_STRING_t)));
        asn1::setOctets(*v1.payload, s.payload->data(), s.payload->size());
    }
    optionalInteger(&v1.status, s.status);
    optionalInteger(&v1.statusCode, s.statusCode);
    optionalInteger(&v1.errorNumber, s.errorNumber);
    Bytes out;
    asn1::derEncode(asn_DEF_SessionMessage, m.get(), out);
    return out;
}

inline std::optional<Session> decodeSession(const Bytes &data)
{
    namespace asn1 = halvane::asn1;
    // Decoding is BER, which also accepts the DER the library sends. Anything that fails to
    // decode, or any CHOICE other than v1, yields nullopt.
    auto decoded = asn1::berDecode<SessionMessage_t>(asn_DEF_SessionMessage, data.data(), data.size());
    if (!decoded.ok() || decoded.value->present != SessionMessage_PR_v1)
        return std::nullopt;
    const auto &v1 = decoded.value->choice.v1;
    Session s;
    asn1::toInt64(v1.ssid, s.ssid);
    asn1::toInt64(v1.handlerType, s.handlerType);
    if (v1.payload)
        s.payload = asn1::octets(*v1.payload);
    // An optional integer stays empty both when the member is absent and when toInt64 reports
    // failure.
    auto optionalInteger = [](const INTEGER_t *member, std::optional<int64_t> &value) {
        int64_t v = 0;
        if (member && asn1::toInt64(*member, v))
            value = v;
    };
    optionalInteger(v1.status, s.status);
    optionalInteger(v1.statusCode, s.statusCode);
    optionalInteger(v1.errorNumber, s.errorNumber);
    return s;
}

// A JavaCardMessage carrying one octet-string alternative.
inline Bytes cardMessage(JavaCardMessage_PR kind, const Bytes &octets)
{
    namespace asn1 = halvane::asn1;
    auto m = asn1::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    m->present = kind;
    OCTET_STRING_t *member = nullptr;
    switch (kind) {
    case JavaCardMessage_PR_messageToCard:
        member = &m->choice.messageToCard;
        break;
    case JavaCardMessage_PR_saveCardReply:
        member = &m->choice.saveCardReply;
        break;
    case JavaCardMessage_PR_sendSavedData:
        member = &m->choice.sendSavedData;
        break;
    case JavaCardMessage_PR_replaceToken:
        member = &m->choice.replaceToken;
        break;
    case JavaCardMessage_PR_userData:
        member = &m->choice.userData;
        break;
    // For kinds other than the five octet-string alternatives, member stays null and octets are
    // ignored; only the CHOICE selector is set.
    default:
        break;
    }
    if (member)
        asn1::setOctets(*member, octets.data(), octets.size());
    Bytes out;
    asn1::derEncode(asn_DEF_JavaCardMessage, m.get(), out);
    return out;
}

// A getRecoveryKey request (RecoveryData v1).
inline Bytes recoveryRequest(const Bytes &apduStart, int64_t keyLength, const Bytes &salt, int64_t iterations)
{
    namespace asn1 = halvane::asn1;
    auto m = asn1::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    m->present = JavaCardMessage_PR_getRecoveryKey;
    auto &request = m->choice.getRecoveryKey;
    request.present = RecoveryData_PR_v1;
    auto &v1 = request.choice.v1;
    // apduStart, keyLength, salt and iterations fill the four members of RecoveryData v1 under the
    // getRecoveryKey alternative.
    asn1::setOctets(v1.data, apduStart.data(), apduStart.size());
    asn1::setInt64(v1.keyLength, keyLength);
    asn1::setOctets(v1.salt, salt.data(), salt.size());
    asn1::setInt64(v1.numIterations, iterations);
    Bytes out;
    asn1::derEncode(asn_DEF_JavaCardMessage, m.get(), out);
    return out;
}

// One connection of the library, HTTP framing.
class Connection {
public:
    // The connection owns fd and closes it in the destructor. Copying is deleted so the descriptor
    // is closed only once.
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The library's next message; nullopt when it closed the connection or
    // sent something else.
    std::optional<Session> receive(int timeoutMs = 10000)
    {
        const std::string end = "\r\n\r\n";
        size_t head;
        // Reads until the blank line ending the HTTP head is buffered. Each pass re-scans the
        // whole buffer from the start.
        while ((head = std::string(buffer_.begin(), buffer_.end()).find(end)) == std::string::npos) {
            if (!fill(timeoutMs))
                return std::nullopt;
        }
        std::string text(buffer_.begin(), buffer_.begin() + static_cast<long>(head));
        // The head is lowercased so the header name matches in any case. Without a content-length
        // header the body length stays 0.
        std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(tolower(c)); });
        size_t length = 0;
        auto at = text.find("content-length:");
        if (at != std::string::npos)
            length = std::stoul(text.substr(at + 15));
        // Removes the head and its four-byte terminator. Any bytes beyond the body stay in buffer_
        // for the next receive.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(head + end.size()));
        while (buffer_.size() < length) {
            if (!fill(timeoutMs))
                return std::nullopt;
        }
        Bytes body(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(length));

        size_t pos = 0;
        uint8_t tag;
        Bytes outer, sequence, member;
        if (!readElement(body, &pos, &tag, &outer) || tag != 0xA5)
            return std::nullopt;
        pos = 0;
        if (!readElement(outer, &pos, &tag, &sequence) || tag != 0x30)
            return std::nullopt;
        Session s;
        Bytes data;
        pos = 0;
        // Members are read until the sequence is used up. Unknown tags are skipped, but one
        // malformed member rejects the whole message.
        while (pos < sequence.size()) {
            if (!readElement(sequence, &pos, &tag, &member))
                return std::nullopt;
            if (tag == 0x80)
                s.sessionId = readInteger(member);
            else if (tag == 0x81)
                s.transparentId = readInteger(member);
            else if (tag == 0x82)
                data = member;
        }
        std::optional<Session> decoded = decodeSession(data);
        // The envelope identifiers are copied into the decoded message, and last_ changes only on
        // success, so send always answers the latest message that decoded.
        if (decoded) {
            decoded->sessionId = s.sessionId;
            decoded->transparentId = s.transparentId;
            last_ = *decoded;
        }
        return decoded;
    }

    // The front end's message, as the answer to the library's last one.
    void send(const Session &s)
    {
        // The answer reuses the identifiers of last_; before any successful receive they are both
        // 0.
        Bytes body = envelope(last_.sessionId, last_.transparentId, encodeSession(s));
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        Bytes whole(head.begin(), head.end());
        whole.insert(whole.end(), body.begin(), body.end());
        size_t done = 0;
        while (done < whole.size()) {
            // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return
            // rather than SIGPIPE, and any error or zero return simply stops sending.
            ssize_t n = ::send(fd_, whole.data() + done, whole.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // True when the library closed the connection (nothing more arrives).
    bool closedByPeer(int timeoutMs = 10000) { return !fill(timeoutMs) && buffer_.empty(); }

private:
    bool fill(int timeoutMs)
    {
        pollfd p{fd_, POLLIN, 0};
        // Waits up to timeoutMs, then does one recv of at most 4096 bytes. It returns false on
        // timeout, poll error, orderly shutdown or recv error.
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }

    int fd_;
    Bytes buffer_;
    // The last message receive decoded; send takes its envelope identifiers.
    Session last_;
};

// Listens on 127.0.0.1:80 and runs the script on the first connection in a
// thread of its own.
class FrontEnd {
public:
    explicit FrontEnd(std::function<void(Connection &)> script)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listen_, 4) != 0) {
            // On any setup failure the test is marked failed and no thread starts; the destructor
            // then only closes the socket if one was created.
            ADD_FAILURE() << "cannot listen on port 80";
            return;
        }
        thread_ = std::thread([this, script] {
            pollfd p{listen_, POLLIN, 0};
            // The thread waits up to 20 s for a connection and accepts only the first one. The
            // script runs on this thread, and the connection closes when the script returns.
            if (::poll(&p, 1, 20000) <= 0)
                return;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            Connection connection(fd);
            script(connection);
        });
    }
    ~FrontEnd()
    {
        // Joining first keeps listen_ open for as long as the thread may use it. The FrontEnd's
        // scope therefore lasts until the script has finished.
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            ::close(listen_);
    }
    FrontEnd(const FrontEnd &) = delete;
    FrontEnd &operator=(const FrontEnd &) = delete;

private:
    int listen_ = -1;
    std::thread thread_;
};

}  // namespace scripted

#endif
