// Small requests through the shared storage library's agent with 1, 100,
// 1,000 and 10,000 in flight against the simulated Xtarvo server over TLS,
// beside a minimal epoll GnuTLS client that speaks the same codec (the same
// generated types, the same envelope) to the same server in the same run.
//
// Each request is `getsrvoptions`, answered with an empty `options` reply.
// Reported per run: requests per second (items_per_second) and the 99th
// percentile of the time from sending a request to its completion
// (p99_us). The baseline is one connection, no sessions, no callbacks; the
// target is at least half its rate. The library runs three times: with the
// default log threshold (every debug line written), with debug lines off,
// and with errors only. Each library batch is followed by a batch of the
// baseline of the same size and by one of the floor that the log rule sets
// (the baseline writing the four lines a request logs, through the same
// log library at the same threshold), so all three see the same machine:
// `ratio` is the library's rate over the baseline's, `floor_ratio` over
// the floor's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "asn1_codec.h"
#include "protocol/basic_session.h"
#include "protocol/session.h"
#include "vxlogger.h"
#include "xtarvo.h"
#include "xtarvod/server.h"

#include "bench_pki.h"

extern "C" {
#include "Message.h"
}

namespace {

using bench::pkiDir;

using Clock = std::chrono::steady_clock;

xtarvod::Server &server()
{
    static std::unique_ptr<xtarvod::Server> s = [] {
        xtarvod::Options options;
        options.pkiDir = pkiDir();
        auto made = std::make_unique<xtarvod::Server>(options);
        if (!made->start())
            std::abort();
        return made;
    }();
    return *s;
}

double p99(std::vector<double> &latencies)
{
    if (latencies.empty())
        return 0;
    std::sort(latencies.begin(), latencies.end());
    size_t at = static_cast<size_t>(0.99 * static_cast<double>(latencies.size() - 1));
    return latencies[at];
}

// ------------------------------------------------------------ the baseline

// One TLS connection, non-blocking, driven by epoll; requests and replies
// framed and decoded with the same generated codec.
class EpollClient {
public:
    // Whether the client writes the lines the library logs per request.
    bool logLikeLibrary = false;

    bool connect(uint16_t port)
    {
        gnutls_certificate_allocate_credentials(&cred_);
        std::string ca = pkiDir() + "/ca.pem";
        gnutls_certificate_set_x509_trust_file(cred_, ca.c_str(), GNUTLS_X509_FMT_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        gnutls_init(&tls_, GNUTLS_CLIENT);
        gnutls_priority_set_direct(tls_, "PERFORMANCE", nullptr);
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
        gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, "localhost", 9);
        gnutls_session_set_verify_cert(tls_, "localhost", 0);
        gnutls_transport_set_int(tls_, fd_);
        int rc;
        do {
            rc = gnutls_handshake(tls_);
        } while (rc < 0 && !gnutls_error_is_fatal(rc));
        if (rc < 0)
            return false;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd_;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
        // Version negotiation, as the library does it.
        Request_t r{};
        r.present = Request_PR_tarvov1;
        r.choice.tarvov1.present = RequestTarvoV1_PR_versions;
        long three = 3;
        long *items[] = {&three};
        r.choice.tarvov1.choice.versions.list.array = items;
        r.choice.tarvov1.choice.versions.list.count = 1;
        std::vector<uint8_t> out;
        const bool logging = logLikeLibrary;
        logLikeLibrary = false;
        append(out, 1, r);
        const bool ok = run(out, 1, nullptr);
        logLikeLibrary = logging;
        return ok;
    }
    ~EpollClient()
    {
        if (tls_)
            gnutls_deinit(tls_);
        if (cred_)
            gnutls_certificate_free_credentials(cred_);
        if (fd_ >= 0)
            ::close(fd_);
        if (ep_ >= 0)
            ::close(ep_);
    }

    void append(std::vector<uint8_t> &out, uint64_t sid, const Request_t &request) const
    {
        std::vector<uint8_t> body;
        halvane::asn1::derEncode(asn_DEF_Request, &request, body);
        if (logLikeLibrary)
            vxlogger_log(VXLOGGER_DEBUG, "vxtransport", "%s: Sending message sid=%08lx tid=%08lx len=%ld",
                         "localhost:bench", static_cast<unsigned long>(sid), static_cast<unsigned long>(sid),
                         static_cast<long>(body.size()));
        Message_t m{};
        m.sessionID = static_cast<long>(sid);
        m.messageData.buf = body.data();
        m.messageData.size = static_cast<int>(body.size());
        std::vector<uint8_t> frame;
        halvane::asn1::derEncode(asn_DEF_Message, &m, frame);
        out.insert(out.end(), frame.begin(), frame.end());
    }

    // Sends out and reads `expected` replies; each reply's sid indexes
    // `replied` (its arrival time) when given.
    bool run(const std::vector<uint8_t> &out, size_t expected, std::vector<Clock::time_point> *replied)
    {
        size_t sentBytes = 0, got = 0;
        std::vector<uint8_t> in;
        uint8_t chunk[65536];
        while (got < expected) {
            while (sentBytes < out.size()) {
                ssize_t n = gnutls_record_send(tls_, out.data() + sentBytes, out.size() - sentBytes);
                if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                    break;
                if (n < 0)
                    return false;
                sentBytes += static_cast<size_t>(n);
            }
            epoll_event ev{};
            ev.events = EPOLLIN | (sentBytes < out.size() ? static_cast<uint32_t>(EPOLLOUT) : 0u);
            ev.data.fd = fd_;
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd_, &ev);
            if (gnutls_record_check_pending(tls_) == 0) {
                epoll_event ready[1];
                if (::epoll_wait(ep_, ready, 1, 5000) <= 0)
                    return false;
            }
            for (;;) {
                ssize_t n = gnutls_record_recv(tls_, chunk, sizeof chunk);
                if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                    break;
                if (n <= 0)
                    return false;
                in.insert(in.end(), chunk, chunk + n);
            }
            size_t pos = 0;
            while (pos < in.size()) {
                auto m = halvane::asn1::berDecode<Message_t>(asn_DEF_Message, in.data() + pos, in.size() - pos);
                if (!m.ok())
                    break;
                auto reply = halvane::asn1::berDecode<Reply_t>(asn_DEF_Reply, m.value->messageData.buf,
                                                               static_cast<size_t>(m.value->messageData.size));
                if (!reply.ok())
                    return false;
                if (logLikeLibrary) {
                    vxlogger_log(VXLOGGER_DEBUG, "vxtransport", "%s: Processing message SID=%08lx len=%d",
                                 "localhost:bench", static_cast<unsigned long>(m.value->sessionID),
                                 m.value->messageData.size);
                    vxlogger_log(VXLOGGER_DEBUG, "libxtarvo", "Have reply for request %lx",
                                 static_cast<unsigned long>(m.value->sessionID));
                    vxlogger_log(VXLOGGER_INFO, "libxtarvo", "Reporting success with code %d", 100);
                }
                if (replied)
                    (*replied)[static_cast<size_t>(m.value->sessionID) - 1] = Clock::now();
                pos += m.consumed;
                ++got;
            }
            in.erase(in.begin(), in.begin() + static_cast<long>(pos));
        }
        return true;
    }

private:
    int fd_ = -1;
    int ep_ = -1;
    gnutls_session_t tls_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;
};

void BM_EpollBaseline(benchmark::State &state)
{
    EpollClient client;
    if (!client.connect(server().port())) {
        state.SkipWithError("baseline connection failed");
        return;
    }
    const size_t inFlight = static_cast<size_t>(state.range(0));
    std::vector<double> all;
    Request_t r{};
    r.present = Request_PR_tarvov3;
    r.choice.tarvov3.present = RequestTarvoV3_PR_getsrvoptions;
    for (auto _ : state) {
        std::vector<uint8_t> out;
        std::vector<Clock::time_point> sent(inFlight), replied(inFlight);
        Clock::time_point start = Clock::now();
        for (size_t i = 0; i < inFlight; ++i) {
            client.append(out, i + 1, r);
            sent[i] = start;
        }
        if (!client.run(out, inFlight, &replied)) {
            state.SkipWithError("baseline exchange failed");
            return;
        }
        for (size_t i = 0; i < inFlight; ++i)
            all.push_back(std::chrono::duration<double, std::micro>(replied[i] - sent[i]).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inFlight));
    state.counters["p99_us"] = p99(all);
}

// One batch of `inFlight` requests on the client; its time, or a negative
// value when the exchange failed.
double baselineBatch(EpollClient &client, size_t inFlight)
{
    Request_t r{};
    r.present = Request_PR_tarvov3;
    r.choice.tarvov3.present = RequestTarvoV3_PR_getsrvoptions;
    const Clock::time_point start = Clock::now();
    std::vector<uint8_t> out;
    for (size_t i = 0; i < inFlight; ++i)
        client.append(out, i + 1, r);
    if (!client.run(out, inFlight, nullptr))
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ------------------------------------------------------------ the library

struct Batch {
    std::mutex mutex;
    std::condition_variable cond;
    size_t done = 0;
    std::vector<Clock::time_point> sent;
    std::vector<double> latency;
};

Batch *batch = nullptr;

void onComplete(xtarvo_session *s)
{
    auto index = reinterpret_cast<uintptr_t>(s->user_data);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - batch->sent[index]).count();
    std::lock_guard<std::mutex> lock(batch->mutex);
    batch->latency[index] = us;
    if (++batch->done == batch->sent.size())
        batch->cond.notify_all();
    if (s->code != 100)
        std::abort();
}

class Probe : public XtarvoBasicSession {
public:
    Probe(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long, ReplyTarvoV3_t *) override
    {
        report_success(100, &kind);
        return 1;
    }
    int kind = 0;
};

bool libraryReady()
{
    static bool ready = [] {
        std::string port = std::to_string(server().port());
        return xtarvo_init("localhost", port.c_str(), onComplete) == 0;
    }();
    return ready;
}

// The log threshold for one benchmark, restored afterwards: the library
// writes four lines per request at the debug level, each opening and closing
// the log file as the log library does for every line.
class LogThreshold {
public:
    explicit LogThreshold(int level)
    {
        const void *current = vxlogger_get_param(VXLOGGER_PARAM_LEVEL);
        saved_ = current ? *static_cast<const int *>(current) : 5;
        vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level);
    }
    ~LogThreshold() { vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &saved_); }

private:
    int saved_ = 5;
};

void runLibraryAgent(benchmark::State &state);

void BM_LibraryAgent(benchmark::State &state) { runLibraryAgent(state); }

void BM_LibraryAgentInfoLog(benchmark::State &state)
{
    LogThreshold info(4);
    runLibraryAgent(state);
}

void BM_LibraryAgentErrorLog(benchmark::State &state)
{
    LogThreshold errors(1);
    runLibraryAgent(state);
}

void runLibraryAgent(benchmark::State &state)
{
    if (!libraryReady()) {
        state.SkipWithError("xtarvo_init failed");
        return;
    }
    static EpollClient baseline, floor;
    static const bool connected = [] {
        floor.logLikeLibrary = true;
        return baseline.connect(server().port()) && floor.connect(server().port());
    }();
    if (!connected) {
        state.SkipWithError("baseline connection failed");
        return;
    }
    const size_t inFlight = static_cast<size_t>(state.range(0));
    std::vector<double> all;
    double libraryTotal = 0, baselineTotal = 0, floorTotal = 0;
    for (auto _ : state) {
        Batch b;
        b.sent.resize(inFlight);
        b.latency.resize(inFlight);
        batch = &b;
        std::vector<xtarvo_session *> sessions(inFlight);
        // Latency counts from the start of the batch, as the baseline's does.
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < inFlight; ++i) {
            auto *probe = new Probe(&sessions[i], reinterpret_cast<void *>(static_cast<uintptr_t>(i)));
            probe->add_ref();
            NULL_t none = 0;
            b.sent[i] = start;
            if (probe->send_request(RequestTarvoV3_PR_getsrvoptions, &none, sizeof none, ReplyTarvoV3_PR_options,
                                    nullptr) != 0)
                std::abort();
        }
        {
            std::unique_lock<std::mutex> lock(b.mutex);
            b.cond.wait(lock, [&] { return b.done == inFlight; });
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        libraryTotal += took;
        for (xtarvo_session *s : sessions)
            xtarvo_free(s);
        all.insert(all.end(), b.latency.begin(), b.latency.end());
        batch = nullptr;
        const double base = baselineBatch(baseline, inFlight);
        const double withLines = baselineBatch(floor, inFlight);
        if (base < 0 || withLines < 0) {
            state.SkipWithError("baseline exchange failed");
            return;
        }
        baselineTotal += base;
        floorTotal += withLines;
    }
    const double requests = static_cast<double>(state.iterations() * inFlight);
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    state.counters["p99_us"] = p99(all);
    state.counters["baseline_per_s"] = requests / baselineTotal;
    state.counters["floor_per_s"] = requests / floorTotal;
    state.counters["ratio"] = baselineTotal / libraryTotal;
    state.counters["floor_ratio"] = floorTotal / libraryTotal;
}

}  // namespace

BENCHMARK(BM_EpollBaseline)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LibraryAgent)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_LibraryAgentInfoLog)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_LibraryAgentErrorLog)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->MinTime(1.0);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    xtarvo_deinit();
    server().stop();
    return 0;
}
