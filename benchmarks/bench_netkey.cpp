// APDU round trips to a network key on loopback: the library's network key
// (IPToken, 'w' framing over a plain session of the network layer) against a
// server thread, beside a raw TCP client exchanging the very same frames with
// the same server in the same run. Each library row reports `ratio`: its
// rate of round trips as a share of the raw client's with the same frames.
//
// Two servers: one answers every frame with a fixed reply of the size under
// test (the transport alone); the other runs the simulated key's command
// engine (a SELECT of the key application), as the keysim program's network
// transport does.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IPToken.h"
#include "keysim/in_process_key.h"
#include "vxtoken/tokeninfo.h"
#include "bench_ratio.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes selectApdu{0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00, 0x04, 0x91, 0x00, 0x00, 0x00, 0x01, 0x01};

bool readExactly(int fd, unsigned char *data, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, data + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool sendAll(int fd, const unsigned char *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

Bytes frame(const Bytes &data)
{
    Bytes out(3 + data.size());
    out[0] = 'w';
    out[1] = static_cast<unsigned char>(data.size() >> 8);
    out[2] = static_cast<unsigned char>(data.size() & 0xFF);
    if (!data.empty())
        memcpy(out.data() + 3, data.data(), data.size());
    return out;
}

// A framing server on 127.0.0.1 serving one client at a time: every request
// frame is answered with one reply frame, written with one send.
class FrameServer {
public:
    explicit FrameServer(std::function<Bytes(const Bytes &)> answer) : answer_(std::move(answer))
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ok_ = bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_, 4) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FrameServer()
    {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    bool ok() const { return ok_; }
    unsigned short port() const { return port_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            unsigned char head[3];
            Bytes request;
            while (readExactly(fd, head, 3) && head[0] == 'w') {
                request.resize((static_cast<size_t>(head[1]) << 8) | head[2]);
                if (!readExactly(fd, request.data(), request.size()))
                    break;
                Bytes reply = frame(answer_(request));
                if (!sendAll(fd, reply.data(), reply.size()))
                    break;
            }
            close(fd);
        }
    }

    std::function<Bytes(const Bytes &)> answer_;
    int listen_ = -1;
    unsigned short port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Bytes fixedReply(size_t size)
{
    Bytes reply(size, 0x5A);
    reply[size - 2] = 0x90;
    reply[size - 1] = 0x00;
    return reply;
}

// The same exchange as the library's, written directly on a socket.
class RawClient {
public:
    explicit RawClient(unsigned short port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(fd_); }
    bool ok() const { return ok_; }
    // One framed request and its framed reply; the reply's length, or -1.
    long exchange(const Bytes &requestFrame, unsigned char *reply, size_t capacity)
    {
        if (!sendAll(fd_, requestFrame.data(), requestFrame.size()))
            return -1;
        unsigned char head[3];
        if (!readExactly(fd_, head, 3) || head[0] != 'w')
            return -1;
        size_t length = (static_cast<size_t>(head[1]) << 8) | head[2];
        if (length > capacity || !readExactly(fd_, reply, length))
            return -1;
        return static_cast<long>(length);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

std::unique_ptr<vxtoken::IPToken> connectKey(unsigned short port)
{
    auto token = std::make_unique<vxtoken::IPToken>();
    TokenInfo *info = vxtoken_tokenInfoFromString(("IP:127.0.0.1:" + std::to_string(port)).c_str());
    int result = token->connect(info);
    vxtoken_freeTokenInfo(info);
    return result == 0 ? std::move(token) : nullptr;
}

void runIPToken(benchmark::State &state, FrameServer &server, const Bytes &apdu)
{
    auto token = connectKey(server.port());
    if (!server.ok() || !token) {
        state.SkipWithError("no connection to the server");
        return;
    }
    unsigned char reply[1024];
    for (auto _ : state) {
        size_t length = sizeof reply;
        if (token->send_impl(apdu.data(), apdu.size(), reply, &length) != 0) {
            state.SkipWithError(token->getError());
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.counters["apdu/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void runRaw(benchmark::State &state, FrameServer &server, const Bytes &apdu)
{
    RawClient client(server.port());
    if (!server.ok() || !client.ok()) {
        state.SkipWithError("no connection to the server");
        return;
    }
    const Bytes request = frame(apdu);
    unsigned char reply[1024];
    for (auto _ : state) {
        if (client.exchange(request, reply, sizeof reply) < 0) {
            state.SkipWithError("exchange failed");
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.counters["apdu/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Transport alone: an APDU of the benchmark's first argument's size, a reply
// of its second.
void BM_IPToken_Fixed(benchmark::State &state)
{
    FrameServer server([size = static_cast<size_t>(state.range(1))](const Bytes &) { return fixedReply(size); });
    runIPToken(state, server, Bytes(static_cast<size_t>(state.range(0)), 0x00));
}

void BM_RawTcp_Fixed(benchmark::State &state)
{
    FrameServer server([size = static_cast<size_t>(state.range(1))](const Bytes &) { return fixedReply(size); });
    runRaw(state, server, Bytes(static_cast<size_t>(state.range(0)), 0x00));
}

// The simulated key's engine behind the framing: SELECT of the application.
void BM_IPToken_KeyEngineSelect(benchmark::State &state)
{
    keysim::InProcessKey key;
    FrameServer server([&](const Bytes &apdu) { return key.transmit(apdu); });
    runIPToken(state, server, selectApdu);
}

void BM_RawTcp_KeyEngineSelect(benchmark::State &state)
{
    keysim::InProcessKey key;
    FrameServer server([&](const Bytes &apdu) { return key.transmit(apdu); });
    runRaw(state, server, selectApdu);
}

BENCHMARK(BM_IPToken_Fixed)->Args({5, 2})->Args({15, 40})->Args({260, 258})->UseRealTime();
BENCHMARK(BM_RawTcp_Fixed)->Args({5, 2})->Args({15, 40})->Args({260, 258})->UseRealTime();
BENCHMARK(BM_IPToken_KeyEngineSelect)->UseRealTime();
BENCHMARK(BM_RawTcp_KeyEngineSelect)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    using benchsupport::RatioPair;
    return benchsupport::runWithRatios(argc, argv,
                                       {{"BM_IPToken_Fixed", "BM_RawTcp_Fixed", RatioPair::Rate},
                                        {"BM_IPToken_KeyEngineSelect", "BM_RawTcp_KeyEngineSelect", RatioPair::Rate}});
}
