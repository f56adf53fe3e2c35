// Bulk transfer over TLS on loopback: a session of the network session layer
// (client) against a GnuTLS server thread, beside a plain GnuTLS client and
// server pair moving the same payload in the same run. Both clients ask for
// the same priorities, so both negotiate the same cipher. The session layer
// reports `ratio`: its rate as a share of the plain pair's (target 0.8).
//
// The server certificate comes from the test PKI of the build tree (the
// layer trusts only its compiled-in root, the test root in such builds);
// HALVANE_PKI_DIR overrides where it is looked for.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>

#include "vexlorns.h"

#include "bench_pki.h"
#include "bench_ratio.h"

namespace {

using bench::pkiDir;

// 64 MiB per iteration is 4096 sends of kRecord; the server answers once per kPayload, so both
// clients must send exactly this many bytes before waiting for the acknowledgement.
constexpr size_t kPayload = 64u << 20;  // per iteration
constexpr size_t kRecord = 16u << 10;   // bytes per send

// Accepts one connection, then for each request reads kPayload bytes and
// answers with one byte, until the client closes.
class SinkServer {
public:
    // Binds to loopback with port zero so the kernel picks a free port, then reads it back with
    // getsockname; the serving thread starts only when the certificate, key and socket all
    // succeeded, otherwise ok_ stays false and no thread runs.
    SinkServer()
    {
        gnutls_certificate_allocate_credentials(&credentials_);
        const std::string dir = pkiDir();
        ok_ = gnutls_certificate_set_x509_key_file(credentials_, (dir + "/server.pem").c_str(),
                                                   (dir + "/server-key.pem").c_str(), GNUTLS_X509_FMT_PEM) >= 0;
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ok_ = ok_ && bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            listen(listenFd_, 1) == 0 && getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
        port_ = ntohs(addr.sin_port);
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    ~SinkServer()
    {
        shutdown(listenFd_, SHUT_RDWR);  // ends an accept that never got a client
        if (thread_.joinable())
            thread_.join();
        close(listenFd_);
        gnutls_certificate_free_credentials(credentials_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    void serve()
    {
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0)
            return;
        gnutls_session_t session;
        gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
        gnutls_priority_set_direct(session, "NORMAL", nullptr);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
        gnutls_transport_set_int(session, fd);
        int rc;
        // Non-fatal errors such as interruption are retried; a fatal one leaves rc negative, so
        // the receive loop below is skipped and the connection is closed at once.
        do {
            rc = gnutls_handshake(session);
        } while (rc < 0 && !gnutls_error_is_fatal(rc));
        std::vector<char> buf(kRecord * 4);
        size_t got = 0;
        while (rc >= 0) {
            const ssize_t n = gnutls_record_recv(session, buf.data(), buf.size());
            if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN)
                continue;
            // Zero means the client ended the session, negative a fatal error; either ends
            // serving.
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
            // got counts across records, so bytes past a payload's end carry into the next one: a
            // receive that reaches kPayload + 100 acknowledges and leaves 100 counted toward the
            // next payload.
            if (got >= kPayload) {
                got -= kPayload;
                if (gnutls_record_send(session, "k", 1) != 1)
                    break;
            }
        }
        // Only the write side is shut, since the client may already be gone.
        gnutls_bye(session, GNUTLS_SHUT_WR);
        gnutls_deinit(session);
        close(fd);
    }

    gnutls_certificate_credentials_t credentials_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::thread thread_;
};

// One 16 KiB record built once and shared by both benchmarks, so both send the same bytes; each
// byte is i * 131 + 7 truncated to a char.
const std::vector<char> &payloadRecord()
{
    static const std::vector<char> record = [] {
        std::vector<char> r(kRecord);
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = static_cast<char>(i * 131 + 7);
        return r;
    }();
    return record;
}

// Each iteration sends kPayload through the session layer in kRecord calls and then blocks on the
// server's one-byte acknowledgement, so the measured time covers delivery to the server rather
// than just buffering in the sender.
void BM_SessionLayer(benchmark::State &state)
{
    SinkServer server;
    if (!server.ok()) {
        state.SkipWithError("no test certificates (set HALVANE_PKI_DIR)");
        return;
    }
    vexlorns_session *s = vexlorns_init(1);
    if (!s || vexlorns_connect(s, "localhost", std::to_string(server.port()).c_str(), nullptr, nullptr) != 0) {
        // lastError may be null, hence the fallback text.
        state.SkipWithError(s && s->lastError ? s->lastError : "connect failed");
        vexlorns_cleanup(s);
        return;
    }
    // The label names the negotiated cipher, so the two benchmarks' output shows whether they
    // really used the same one.
    state.SetLabel(gnutls_cipher_get_name(gnutls_cipher_get(s->tls->session)));
    const auto &record = payloadRecord();
    for (auto _ : state) {
        // Here each call is counted as a full record, unlike the plain client below, which
        // advances by the bytes GnuTLS reports sent.
        for (size_t sent = 0; sent < kPayload; sent += kRecord) {
            if (vexlorns_send(s, record.data(), record.size()) != 0) {
                state.SkipWithError(s->lastError);
                break;
            }
        }
        char ack;
        if (vexlorns_receive(s, &ack, 1) != 1) {
            state.SkipWithError("no acknowledgement");
            break;
        }
    }
    // iterations times 64 MiB gives the byte rate the two benchmarks are compared on.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayload));
    vexlorns_close(s);
    vexlorns_cleanup(s);
}

// The plain client trusts only the test CA, sends the server name and checks the certificate
// against localhost, then runs the same send-then-acknowledge loop as the session layer benchmark.
void BM_PlainGnuTLS(benchmark::State &state)
{
    SinkServer server;
    if (!server.ok()) {
        state.SkipWithError("no test certificates (set HALVANE_PKI_DIR)");
        return;
    }
    gnutls_certificate_credentials_t credentials;
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_certificate_set_x509_trust_file(credentials, (pkiDir() + "/ca.pem").c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_session_t session;
    gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    gnutls_priority_set_direct(session, "PERFORMANCE", nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    // 9 is the length of "localhost".
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_session_set_verify_cert(session, "localhost", 0);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (rc == 0) {
        gnutls_transport_set_int(session, fd);
        do {
            rc = gnutls_handshake(session);
        } while (rc < 0 && !gnutls_error_is_fatal(rc));
    }
    // A failed connect also leaves rc negative, so both failures skip the benchmark the same way.
    if (rc < 0) {
        state.SkipWithError("handshake failed");
    } else {
        state.SetLabel(gnutls_cipher_get_name(gnutls_cipher_get(session)));
        const auto &record = payloadRecord();
        for (auto _ : state) {
            for (size_t sent = 0; sent < kPayload;) {
                const ssize_t n = gnutls_record_send(session, record.data(), record.size());
                if (n < 0) {
                    state.SkipWithError(gnutls_strerror(static_cast<int>(n)));
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            char ack;
            if (gnutls_record_recv(session, &ack, 1) != 1) {
                state.SkipWithError("no acknowledgement");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayload));
        // The closing alert is sent only after a successful handshake; the session, socket and
        // credentials are freed on every path.
        gnutls_bye(session, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(session);
    close(fd);
    gnutls_certificate_free_credentials(credentials);
}

}  // namespace

// Real time is used because the server's decryption runs on another thread; both benchmarks take
// the same settings so their rates are comparable.
BENCHMARK(BM_PlainGnuTLS)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SessionLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char **argv)
{
    using benchsupport::RatioPair;
    // The pair names the session layer benchmark first and the plain pair second, comparing their
    // rates.
    return benchsupport::runWithRatios(argc, argv, {{"BM_SessionLayer", "BM_PlainGnuTLS", RatioPair::Rate}});
}
