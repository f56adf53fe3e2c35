// Helpers of the tests that run the cloud storage peers (a blob service
// emulator and an S3 emulator from the project's npm folder): the crypto of
// their request signatures, their development accounts, free ports and the
// wait for a peer to listen, and requests signed the way the storage server
// prepares them.
#pragma once

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <halvane/hex_text.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "xtarvod/peer_setup.h"

namespace cloud_peers {

using namespace std::chrono_literals;

inline const std::string kPeers = CLOUD_PEERS_DIR;

// ------------------------------------------------------------ crypto

using xtarvod::base64;
using xtarvod::unbase64;

inline std::string digest(gnutls_digest_algorithm_t algorithm, const std::string &data)
{
    std::string out(gnutls_hash_get_len(algorithm), '\0');
    gnutls_hash_fast(algorithm, data.data(), data.size(), out.data());
    return out;
}

inline std::string hmac256(const std::string &key, const std::string &data)
{
    std::string out(32, '\0');
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(), out.data());
    return out;
}

using halvane::test::hexOf;

inline std::string timeText(const char *format)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// ------------------------------------------------------ configuration

inline std::map<std::string, std::string> readAccounts()
{
    return xtarvod::readSettingsFile(kPeers + "/accounts.conf");
}

// ------------------------------------------------------------- peers

inline int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool waitListening(int port, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The peer's program from the project's npm folder; a clear failure when
// the folder was never installed.
inline std::string peerProgram(const std::string &name)
{
    const std::string path = kPeers + "/node_modules/.bin/" + name;
    if (!std::filesystem::exists(path))
        ADD_FAILURE() << name << " is not installed in " << kPeers
                      << "/node_modules: run scripts/install-deps (it runs npm ci there)";
    return path;
}

// A blob request with the account's shared key over the canonical headers
// and resource: Put Blob (BlockBlob) with the chunk's length and
// Content-MD5, or Get Blob. The back end adds content-length itself, but
// the signature covers the length the body will have.
inline std::string azureBlobRequest(const std::string &verb, const std::string &host, const std::string &account,
                                    const std::string &key, const std::string &version, const std::string &path,
                                    const std::string &query, size_t length, const std::string &md5,
                                    std::vector<std::string> msHeaders)
{
    return xtarvod::blobSharedKeyRequest(verb, host, account, key, version, path, query, length, md5,
                                         std::move(msHeaders)) +
        "\r\n";
}

// An S3 request signed with SigV4 in the header form over an unsigned
// payload; a Put carries the chunk's Content-MD5, which the signature covers.
inline std::string s3Request(const std::string &verb, const std::string &host, const std::string &access,
                             const std::string &secret, const std::string &region, const std::string &path,
                             const std::string &md5)
{
    const std::string amzDate = timeText("%Y%m%dT%H%M%SZ"), day = amzDate.substr(0, 8);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"host", host}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-date", amzDate}};
    if (!md5.empty())
        headers.insert(headers.begin(), {"content-md5", md5});
    std::string canonicalHeaders, signedHeaders, head;
    for (const auto &[n, v] : headers) {
        canonicalHeaders += n + ":" + v + "\n";
        signedHeaders += (signedHeaders.empty() ? "" : ";") + n;
        head += n + ": " + v + "\r\n";
    }
    const std::string canonical =
        verb + "\n" + path + "\n\n" + canonicalHeaders + "\n" + signedHeaders + "\nUNSIGNED-PAYLOAD";
    const std::string scope = day + "/" + region + "/s3/aws4_request";
    const std::string toSign =
        "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + hexOf(digest(GNUTLS_DIG_SHA256, canonical));
    std::string k = hmac256("AWS4" + secret, day);
    k = hmac256(k, region);
    k = hmac256(k, "s3");
    k = hmac256(k, "aws4_request");
    return verb + " " + path + " HTTP/1.1\r\n" + head + "authorization: AWS4-HMAC-SHA256 Credential=" + access + "/" +
        scope + ", SignedHeaders=" + signedHeaders + ", Signature=" + hexOf(hmac256(k, toSign)) + "\r\n\r\n";
}

}  // namespace cloud_peers
