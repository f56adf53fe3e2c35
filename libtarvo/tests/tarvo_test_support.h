// Helpers for the storage library's tests: temporary folders, the simulated
// storage server as a child process, a connection over a socket pair, and
// building and reading protocol values.
#pragma once

#include <halvane/hex_text.h>
#include <halvane/temp_dir.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "asn1_codec.h"
#include "protocol.h"
#include "state.h"
#include "tarvo.h"

extern "C" {
#include "Message.h"
}

namespace tarvotest {

using Bytes = std::vector<std::uint8_t>;

using halvane::test::hexBytes;
using halvane::test::spacedHex;

struct TempDir : halvane::test::TempDir {
    TempDir() : halvane::test::TempDir("tarvo-test") {}
};

// Runs body in a child process (for process-wide first-use state such as
// the ID counters); the test fails when the child reports a failure.
inline void inChild(const std::function<void()> &body)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
}

inline std::string lastError()
{
    const char *text = tarvo_get_last_error();
    return text ? text : "(null)";
}

// The library in plain mode connected to one end of a socket pair; the test
// plays the server on the other end.
class PairConnection {
public:
    PairConnection()
    {
        EXPECT_EQ(tarvo_init(0), 0);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        tarvo::state().sockfd = fds[0];
        peer_ = fds[1];
        tarvo_set_timeout(2000);
    }
    ~PairConnection()
    {
        tarvo_pcleanup();
        ::close(peer_);
    }
    int peer() const { return peer_; }

    void write(const Bytes &bytes) const
    {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Reads one whole envelope the library sent.
    halvane::asn1::Value<Message_t> readEnvelope()
    {
        Bytes &buffer = received_;
        std::uint8_t chunk[4096];
        for (;;) {
            if (!buffer.empty() &&
                halvane::asn1::berShape(buffer.data(), buffer.size()) == halvane::asn1::BerShape::Sound) {
                auto d = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, buffer.data(), buffer.size());
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(d.consumed));
                return std::move(d.value);
            }
            const ssize_t n = ::recv(peer_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return halvane::asn1::Value<Message_t>(asn_DEF_Message);
            buffer.insert(buffer.end(), chunk, chunk + n);
        }
    }
    void closePeer()
    {
        ::close(peer_);
        peer_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

private:
    int peer_ = -1;
    Bytes received_;  // bytes the library sent that no envelope took yet
};

// DER envelope around payload.
inline Bytes envelope(long sid, std::optional<long> tid, const Bytes &payload)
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
    halvane::asn1::derEncode(asn_DEF_Message, &m, out);
    return out;
}

// Sends an "options" request and returns its session ID (0 on failure).
inline long sendOptions(long sid = 0)
{
    RequestTarvoV1_t request;
    std::memset(&request, 0, sizeof request);
    request.present = RequestTarvoV1_PR_options;
    if (tarvo_sendRequestV1(&request, sid, 0) != 0)
        return 0;
    return tarvo_last_sent_sid();
}

// A version-1 error reply (DER) with the code and, when given, the message.
inline Bytes errorReply(long code, const char *message)
{
    auto reply = halvane::asn1::Value<Reply_t>::make(asn_DEF_Reply);
    reply->present = Reply_PR_tarvov1;
    reply->choice.tarvov1.present = ReplyTarvoV1_PR_error;
    Error_t &e = reply->choice.tarvov1.choice.error;
    e.code = code;
    if (message) {
        e.message = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
        EXPECT_TRUE(halvane::asn1::setOctets(*e.message, message, std::strlen(message)));
    }
    Bytes out;
    EXPECT_TRUE(halvane::asn1::derEncode(asn_DEF_Reply, reply.get(), out));
    return out;
}

// Reply payloads (DER) used by several tests.
inline Bytes okReplyBytes() { return hexBytes("B6 04 A0 02 80 00"); }

}  // namespace tarvotest
