// The limits a storage transfer is measured against, shared by the transfer
// benchmarks: AES-128-ECB through OpenSSL's EVP interface (what `openssl
// speed -evp aes-128-ecb` measures) and a plain GnuTLS client and server
// pair moving the bytes over loopback with 16 KiB records; and the content
// of the files they move.
#ifndef HALVANE_BENCHMARKS_BENCH_TRANSFER_BASELINES_H
#define HALVANE_BENCHMARKS_BENCH_TRANSFER_BASELINES_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <openssl/evp.h>

#include "bench_pki.h"

namespace bench {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1u << 20;    // bytes per cipher update
constexpr size_t kRecord = 16u << 10;  // GnuTLS baseline: bytes per send and per read

inline double mbPerSecond(size_t bytes, Clock::duration d)
{
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// One block of the file: bytes that differ per block.
inline void fillBlock(std::string &block, size_t index)
{
    for (size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = (index << 32) ^ i ^ 0x9E3779B97F4A7C15ull;
        std::memcpy(block.data() + i, &v, 8);
    }
}

// AES-128-ECB over the file's size, 1 MiB per update.
inline Clock::duration aesEcb(size_t fileSize)
{
    std::vector<unsigned char> in(kBlock, 0x5a), out(kBlock + 16);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    const auto start = Clock::now();
    for (size_t done = 0; done < fileSize; done += kBlock) {
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    const auto took = Clock::now() - start;
    EVP_CIPHER_CTX_free(ctx);
    return took;
}

// A plain GnuTLS pair on loopback: the server sends the file's size in
// 16 KiB records, the client reads it with 16 KiB reads.
inline bool gnutlsLoopback(size_t fileSize, Clock::duration *took)
{
    gnutls_certificate_credentials_t serverCred = nullptr, clientCred = nullptr;
    gnutls_certificate_allocate_credentials(&serverCred);
    gnutls_certificate_allocate_credentials(&clientCred);
    const std::string dir = pkiDir();
    bool ok = gnutls_certificate_set_x509_key_file(serverCred, (dir + "/server.pem").c_str(),
                                                   (dir + "/server-key.pem").c_str(), GNUTLS_X509_FMT_PEM) >= 0;
    gnutls_certificate_set_x509_trust_file(clientCred, (dir + "/ca.pem").c_str(), GNUTLS_X509_FMT_PEM);
    const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok = ok && bind(listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(listenFd, 1) == 0 &&
        getsockname(listenFd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    if (!ok) {
        close(listenFd);
        gnutls_certificate_free_credentials(serverCred);
        gnutls_certificate_free_credentials(clientCred);
        return false;
    }
    std::thread server([&] {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        gnutls_session_t s;
        gnutls_init(&s, GNUTLS_SERVER);
        gnutls_priority_set_direct(s, "NORMAL", nullptr);
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, serverCred);
        gnutls_transport_set_int(s, fd);
        if (gnutls_handshake(s) >= 0) {
            std::vector<char> record(kRecord, 'x');
            for (size_t sent = 0; sent < fileSize;) {
                const ssize_t n = gnutls_record_send(s, record.data(), std::min(kRecord, fileSize - sent));
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            gnutls_bye(s, GNUTLS_SHUT_WR);
        }
        gnutls_deinit(s);
        close(fd);
    });
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    gnutls_session_t c;
    gnutls_init(&c, GNUTLS_CLIENT);
    // The priorities the storage library asks for.
    gnutls_priority_set_direct(c, "PERFORMANCE", nullptr);
    gnutls_credentials_set(c, GNUTLS_CRD_CERTIFICATE, clientCred);
    gnutls_server_name_set(c, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_transport_set_int(c, fd);
    size_t received = 0;
    const auto start = Clock::now();
    if (ok && gnutls_handshake(c) >= 0) {
        std::vector<char> buffer(kRecord);
        for (ssize_t n; received < fileSize && (n = gnutls_record_recv(c, buffer.data(), buffer.size())) > 0;)
            received += static_cast<size_t>(n);
    }
    *took = Clock::now() - start;
    gnutls_deinit(c);
    close(fd);
    server.join();
    close(listenFd);
    gnutls_certificate_free_credentials(serverCred);
    gnutls_certificate_free_credentials(clientCred);
    return received == fileSize;
}

}  // namespace bench

#endif
