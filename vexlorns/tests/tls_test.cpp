// TLS sessions against a local GnuTLS peer: verification against the
// compiled-in root, host names, client certificates, closes and time-outs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>

#include "internal.h"
#include "support.h"
#include "tlspeer.h"
#include "vexlorns.h"

using halvane::testing::TlsPeer;
using halvane::testing::TlsPeerConfig;
using namespace nettest;

namespace {

// These are the exact texts reported for an unknown root and for a wrong host name; the
// verification tests compare the last error with them.
const char kUnknownAuthority[] =
    "The certificate is not signed by one of the known authorities or the signature is invalid.";
const char kWrongHost[] = "The certificate's owner does not match hostname.";

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TlsSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SIGPIPE goes back to its default action, so a send that raised it would end the test
        // process; SendToAClosedPeerFailsWithoutSignal relies on this.
        signal(SIGPIPE, SIG_DFL);
        // A verified connection only succeeds when the library's compiled-in root is the test
        // PKI's ca.der; with any other root, every verified connection in this suite would fail.
        if (!compiledInRootIsTestRoot())
            GTEST_SKIP() << "the build compiles in another root than the test root";
        session = makeSession(true);
        ASSERT_TRUE(session);
        ASSERT_NE(session->tls, nullptr);
        EXPECT_EQ(session->tlsEnabled, 1);
    }

    // cert names a base file in the PKI folder, which yields <cert>.pem and <cert>-key.pem. A
    // non-empty clientCa makes the peer ask for a client certificate and check it.
    std::unique_ptr<TlsPeer> startPeer(TlsPeer::Handler handler, const std::string &cert = "server",
                                       const std::string &clientCa = "")
    {
        auto peer = std::make_unique<TlsPeer>(
            TlsPeerConfig{pki(cert + ".pem"), pki(cert + "-key.pem"), clientCa.empty() ? "" : pki(clientCa)},
            std::move(handler));
        // This uses EXPECT rather than ASSERT because gtest's ASSERT macros return from the
        // function and so only work in functions that return void.
        EXPECT_TRUE(peer->start()) << peer->lastError();
        return peer;
    }

    // A null cert and key connect without a client certificate; the peer's port is passed as text.
    int connect(const TlsPeer &peer, const char *host = "localhost", const char *cert = nullptr,
                const char *key = nullptr)
    {
        return vexlorns_connect(session.get(), host, std::to_string(peer.port()).c_str(), cert, key);
    }

    // env is declared before session, so the clean configuration folder exists before SetUp makes
    // the session, and it is removed only after the session has been cleaned up.
    IsolatedEnv env;
    Session session;
};

TEST_F(TlsSession, VerifiedPeerCarriesData)
{
    auto peer = startPeer(TlsPeer::echo());
    ASSERT_EQ(connect(*peer), 0) << vexlorns_get_last_error(session.get());
    EXPECT_EQ(vexlorns_get_last_error(session.get()), nullptr);
    EXPECT_EQ(vexlorns_connected(session.get()), 1);

    // Sending 100000 bytes into an 8192-byte receive buffer makes the loop collect many pieces;
    // the repeating alphabet exposes any loss or reordering.
    std::string sent(100000, 'a');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(vexlorns_send(session.get(), sent.data(), sent.size()), 0);
    std::string got;
    char buf[8192];
    while (got.size() < sent.size()) {
        const long n = vexlorns_receive(session.get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << vexlorns_get_last_error(session.get());
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, sent);

    char text[256];
    vexlorns_printSession(session.get(), text, sizeof text);
    // The host field keeps the name that was given, while the peer field holds the numeric
    // address.
    EXPECT_EQ(std::string(text),
              "tls_enabled: 1, http: 0, http_proxy: 0, connected: 1, host: localhost, port: " +
                  std::to_string(peer->port()) + ", peer: 127.0.0.1");
    EXPECT_EQ(vexlorns_close(session.get()), 0);
    EXPECT_EQ(session->socket, -1);
}

TEST_F(TlsSession, AddressLiteralMatchesTheCertificateAddress)
{
    auto peer = startPeer(TlsPeer::echo());
    EXPECT_EQ(connect(*peer, "127.0.0.1"), 0) << vexlorns_get_last_error(session.get());
}

TEST_F(TlsSession, CertificateUnderAnotherRootIsRefused)
{
    // A certificate that the compiled-in root did not sign must fail with kUnknownAuthority, and
    // the session must be left with no socket and no connection.
    auto peer = startPeer(TlsPeer::echo(), "other-server");
    EXPECT_EQ(connect(*peer), VEXLORNS_ETLS);
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), kUnknownAuthority);
    EXPECT_EQ(session->socket, -1);
    EXPECT_EQ(vexlorns_connected(session.get()), 0);
}

TEST_F(TlsSession, CertificateForAnotherHostIsRefused)
{
    auto peer = startPeer(TlsPeer::echo(), "misnamed");
    EXPECT_EQ(connect(*peer), VEXLORNS_ETLS);
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), kWrongHost);
    EXPECT_EQ(session->socket, -1);
}

TEST_F(TlsSession, PeerCloseReadsAsDisconnected)
{
    auto peer = startPeer(TlsPeer::closeAtOnce());
    ASSERT_EQ(connect(*peer), 0) << vexlorns_get_last_error(session.get());
    char buf[16];
    // The first receive after the peer's close reports "Disconnected." and drops the socket. Later
    // calls find no connection and report their own texts, so each message shows which state the
    // session was in.
    EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), VEXLORNS_ENOTCONN);
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), "Disconnected.");
    EXPECT_EQ(session->socket, -1);
    EXPECT_EQ(vexlorns_send(session.get(), "x", 1), VEXLORNS_ENOTCONN);
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), "Not connected. Sending is impossible.");
    EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), VEXLORNS_ENOTCONN);
    EXPECT_STREQ(vexlorns_get_last_error(session.get()), "Not connected. Receiving is impossible.");
}

TEST_F(TlsSession, SilentPeerTimesOutTheReceive)
{
    auto peer = startPeer(TlsPeer::silent());
    // The time-out is set before connect so that it applies to the receive. The lower bound of 150
    // ms rather than 200 ms leaves room for timer rounding, and the 5000 ms bound catches a
    // receive that ignores the time-out.
    ASSERT_EQ(vexlorns_set_timeout(session.get(), 200), 0);
    ASSERT_EQ(connect(*peer), 0) << vexlorns_get_last_error(session.get());
    char buf[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), VEXLORNS_ETLS);
    EXPECT_GE(msSince(start), 150);
    EXPECT_LT(msSince(start), 5000);
    ASSERT_NE(vexlorns_get_last_error(session.get()), nullptr);
}

TEST_F(TlsSession, HandshakeWithASilentServerTimesOut)
{
    // mute never calls accept, but the kernel still completes TCP connections into its backlog.
    // The TCP connect therefore succeeds, and the TLS handshake waits for an answer that never
    // comes.
    Listener mute;
    ASSERT_EQ(vexlorns_set_timeout(session.get(), 300), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vexlorns_connect(session.get(), "localhost", mute.portText().c_str(), nullptr, nullptr), VEXLORNS_ETLS);
    EXPECT_GE(msSince(start), 250);
    EXPECT_LT(msSince(start), 5000);
    EXPECT_EQ(session->socket, -1);
}

TEST_F(TlsSession, SendToAClosedPeerFailsWithoutSignal)
{
    auto peer = startPeer(TlsPeer::closeAtOnce());
    ASSERT_EQ(connect(*peer), 0);
    // The pause gives the handshake time to finish and the peer's close time to arrive before the
    // peer is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer->stop();
    const std::string block(65536, 'x');
    int rc = 0;
    // Early sends can still fill socket buffers and succeed, so up to 100 blocks of 64 KiB are
    // sent until one fails. Reaching the check at all proves that no SIGPIPE ended the process.
    for (int i = 0; i < 100 && rc == 0; ++i)
        rc = vexlorns_send(session.get(), block.data(), block.size());
    EXPECT_EQ(rc, VEXLORNS_ETLS);
}

TEST_F(TlsSession, ClientCertificateIsPresentedWhenAsked)
{
    // Passing ca.pem as clientCa makes the peer require a client certificate that chains to the
    // test root.
    auto peer = startPeer(TlsPeer::echo(), "server", "ca.pem");
    ASSERT_EQ(connect(*peer, "localhost", pki("client.pem").c_str(), pki("client-key.pem").c_str()), 0)
        << vexlorns_get_last_error(session.get());
    ASSERT_EQ(vexlorns_send(session.get(), "hi", 2), 0);
    char buf[4];
    EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), 2);
    EXPECT_TRUE(peer->clientVerified());
    EXPECT_EQ(peer->handshakes(), 1);
}

TEST_F(TlsSession, ServerDemandingACertificateRefusesAClientWithout)
{
    auto peer = startPeer(TlsPeer::echo(), "server", "ca.pem");
    const int rc = connect(*peer);
    if (rc == 0) {
        // With TLS 1.3 the client finishes first; the refusal arrives next.
        char buf[4];
        vexlorns_send(session.get(), "hi", 2);
        EXPECT_LT(vexlorns_receive(session.get(), buf, sizeof buf), 0);
    } else {
        EXPECT_EQ(rc, VEXLORNS_ETLS);
    }
    // In either outcome, the peer must count no completed handshake.
    EXPECT_EQ(peer->handshakes(), 0);
}

// This describes one bad certificate and key pair. Paths that start with '/' are used as they
// stand; any other name is looked up in the PKI folder.
struct KeyFailure {
    const char *name;
    const char *cert;
    const char *key;
    const char *text;  // nullptr: GnuTLS's own text
};

// This lets gtest print a parameter by its name in failure messages instead of dumping its raw
// bytes.
void PrintTo(const KeyFailure &c, std::ostream *os) { *os << c.name; }

class ClientKeyFailures : public TlsSession, public ::testing::WithParamInterface<KeyFailure> {};

TEST_P(ClientKeyFailures, ReportTheirText)
{
    const KeyFailure &c = GetParam();
    auto peer = startPeer(TlsPeer::echo());
    const std::string cert = c.cert[0] == '/' ? c.cert : pki(c.cert);
    const std::string key = c.key[0] == '/' ? c.key : pki(c.key);
    EXPECT_EQ(connect(*peer, "localhost", cert.c_str(), key.c_str()), VEXLORNS_ETLS);
    ASSERT_NE(vexlorns_get_last_error(session.get()), nullptr);
    // Only the library's own texts are fixed. For a key that belongs to another certificate, any
    // non-null error passes.
    if (c.text) {
        EXPECT_STREQ(vexlorns_get_last_error(session.get()), c.text);
    }
    EXPECT_EQ(peer->handshakes(), 0) << "nothing is sent before the keys load";
}

// The name generator gives each case a readable name, such as
// Cases/ClientKeyFailures.ReportTheirText/MissingKey.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientKeyFailures,
    ::testing::Values(KeyFailure{"MissingCertificate", "/nonexistent.pem", "client-key.pem", "Cannot load certificate"},
                      KeyFailure{"KeyAsCertificate", "client-key.pem", "client-key.pem", "Cannot load certificate"},
                      KeyFailure{"MissingKey", "client.pem", "/nonexistent-key.pem", "Cannot load private key"},
                      KeyFailure{"CertificateAsKey", "client.pem", "client.pem", "Cannot load private key"},
                      KeyFailure{"KeyOfAnotherCertificate", "client.pem", "server-key.pem", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The internal loaders return -3 when the certificate or the key is absent, -1 when the
// certificate does not load and -2 when the key does not. On 0 the caller owns pcert and pkey and
// must free both.
TEST(LoadKeys, CodesFromFilesAndMemory)
{
    const std::string cert = readFile(pki("client.pem"));
    const std::string key = readFile(pki("client-key.pem"));
    const std::string chain = cert + readFile(pki("ca.pem"));
    auto bytes = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
    gnutls_pcert_st pcert;
    gnutls_privkey_t pkey = nullptr;

    EXPECT_EQ(_load_keys_mem(&pcert, &pkey, nullptr, 0, bytes(key), static_cast<long>(key.size())), -3);
    EXPECT_EQ(_load_keys_mem(&pcert, &pkey, bytes(cert), static_cast<unsigned>(cert.size()), nullptr, 0), -3);
    EXPECT_EQ(_load_keys_mem(&pcert, &pkey, bytes(key), static_cast<unsigned>(key.size()), bytes(key),
                             static_cast<long>(key.size())),
              -1);
    // A chain of two certificates, the client's followed by the root, is refused as a certificate.
    EXPECT_EQ(_load_keys_mem(&pcert, &pkey, bytes(chain), static_cast<unsigned>(chain.size()), bytes(key),
                             static_cast<long>(key.size())),
              -1)
        << "more than one certificate does not load";
    EXPECT_EQ(_load_keys_mem(&pcert, &pkey, bytes(cert), static_cast<unsigned>(cert.size()), bytes(cert),
                             static_cast<long>(cert.size())),
              -2);
    // A negative key length is refused with the key's code, -2.
    EXPECT_EQ(_load_keys_mem(&pcert, &pkey, bytes(cert), static_cast<unsigned>(cert.size()), bytes(key), -1), -2);
    ASSERT_EQ(_load_keys_mem(&pcert, &pkey, bytes(cert), static_cast<unsigned>(cert.size()), bytes(key),
                             static_cast<long>(key.size())),
              0);
    EXPECT_EQ(pcert.type, GNUTLS_CRT_X509);
    ASSERT_NE(pkey, nullptr);
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(pkey);

    // The file variants keep the same codes: -3 for a null path, and -1 or -2 for a missing
    // certificate or key file. Using /dev/null shows that an empty key file fails as well.
    EXPECT_EQ(_load_keys(&pcert, &pkey, nullptr, pki("client-key.pem").c_str()), -3);
    EXPECT_EQ(_load_keys(&pcert, &pkey, "/nonexistent", pki("client-key.pem").c_str()), -1);
    EXPECT_EQ(_load_keys(&pcert, &pkey, pki("client.pem").c_str(), "/nonexistent"), -2);
    EXPECT_EQ(_load_keys(&pcert, &pkey, pki("client.pem").c_str(), "/dev/null"), -2) << "an empty file is not loaded";
    ASSERT_EQ(_load_keys(&pcert, &pkey, pki("client.pem").c_str(), pki("client-key.pem").c_str()), 0);
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(pkey);
}

// When several bits are set, one text wins: signature failure outranks INVALID, INVALID outranks
// EXPIRED, NOT_ACTIVATED outranks EXPIRED and MISMATCH outranks REVOKED. INVALID with
// SIGNER_NOT_FOUND gives kUnknownAuthority, while SIGNER_NOT_FOUND alone has its own text, and
// zero gives null.
TEST(VerificationText, FirstFlagInTheFixedOrderWins)
{
    using vexlorns::detail::verificationText;
    EXPECT_EQ(verificationText(0), nullptr);
    EXPECT_STREQ(verificationText(GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND), kUnknownAuthority);
    EXPECT_STREQ(verificationText(GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNATURE_FAILURE),
                 "The signature verification failed. ");
    EXPECT_STREQ(verificationText(GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED), kUnknownAuthority);
    EXPECT_STREQ(verificationText(GNUTLS_CERT_EXPIRED), "The certificate has expired. ");
    EXPECT_STREQ(verificationText(GNUTLS_CERT_NOT_ACTIVATED | GNUTLS_CERT_EXPIRED),
                 "The certificate is not yet activated. ");
    EXPECT_STREQ(verificationText(GNUTLS_CERT_SIGNER_NOT_FOUND),
                 "The certificate\u2019s issuer is not known. This is the case if the issuer is not included in the "
                 "trusted certificate list. ");
    EXPECT_STREQ(verificationText(GNUTLS_CERT_MISMATCH | GNUTLS_CERT_REVOKED),
                 "The certificate presented isn\u2019t the expected one (TOFU) ");
}

TEST(VerificationText, AStatusBitOutsideTheTableStillFails)
{
    using vexlorns::detail::verificationText;
    // Bits GnuTLS reports beside those of the table, alone as a peer's
    // status could carry them, and one no GnuTLS version defines yet.
    const unsigned int outside[] = {GNUTLS_CERT_PURPOSE_MISMATCH,
                                    GNUTLS_CERT_MISSING_OCSP_STATUS,
                                    GNUTLS_CERT_INVALID_OCSP_STATUS,
                                    GNUTLS_CERT_UNKNOWN_CRIT_EXTENSIONS,
                                    1u << 30,
                                    0x1u,
                                    0x2000u};
    for (unsigned int status : outside) {
        // SCOPED_TRACE adds the status value to any failure in the loop, which shows which bit
        // fell through to the generic text.
        SCOPED_TRACE(status);
        EXPECT_STREQ(verificationText(status), "The certificate failed verification. ");
    }
    // A bit of the table still names itself, whatever else is set.
    EXPECT_STREQ(verificationText(GNUTLS_CERT_EXPIRED | GNUTLS_CERT_UNKNOWN_CRIT_EXTENSIONS),
                 "The certificate has expired. ");
}

// In tunnel mode the proxy relays CONNECT requests, yet the session must still check the origin's
// certificate against localhost.
TEST_F(TlsSession, ThroughTheProxyTheHostIsStillVerified)
{
    TempDir dir;
    ProxyProgram proxy("tunnel", dir.path() + "/proxy.log");
    ASSERT_TRUE(proxy.started());
    // The variable is set after IsolatedEnv cleared it. Because var is declared after proxy, it is
    // restored before the proxy program stops.
    EnvVar var("VEXLOR_PROXY", proxy.address().c_str());

    auto good = startPeer(TlsPeer::echo());
    ASSERT_EQ(connect(*good), 0) << vexlorns_get_last_error(session.get());
    ASSERT_EQ(vexlorns_send(session.get(), "via", 3), 0);
    char buf[8];
    EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), 3);
    EXPECT_EQ(session->viaProxy, 0) << "requests inside a TLS tunnel keep the origin form";
    EXPECT_STREQ(session->host, "localhost");
    // session->port holds text, so it is converted to a number before the comparison.
    EXPECT_EQ(std::atoi(session->port), good->port());

    auto misnamed = startPeer(TlsPeer::echo(), "misnamed");
    // This second session is made while the variable is set. Its CONNECT line in the proxy log
    // shows that the host name check failed through the tunnel.
    auto second = makeSession(true);
    EXPECT_EQ(vexlorns_connect(second.get(), "localhost", std::to_string(misnamed->port()).c_str(), nullptr, nullptr),
              VEXLORNS_ETLS);
    EXPECT_STREQ(vexlorns_get_last_error(second.get()), kWrongHost);
    const std::string log = proxy.log();
    EXPECT_NE(log.find("request: CONNECT localhost:" + std::to_string(good->port()) + " HTTP/1.0"), std::string::npos)
        << log;
    EXPECT_NE(log.find("request: CONNECT localhost:" + std::to_string(misnamed->port()) + " HTTP/1.0"),
              std::string::npos)
        << log;
}

// In refuse mode the proxy answers 407. connect must still succeed, and the single handshake seen
// by the peer shows that the session went direct.
TEST_F(TlsSession, RefusingProxyFallsBackToADirectConnection)
{
    TempDir dir;
    ProxyProgram proxy("refuse", dir.path() + "/proxy.log");
    ASSERT_TRUE(proxy.started());
    EnvVar var("VEXLOR_PROXY", proxy.address().c_str());
    auto peer = startPeer(TlsPeer::echo());
    ASSERT_EQ(connect(*peer), 0) << vexlorns_get_last_error(session.get());
    EXPECT_EQ(peer->waitForHandshakes(1), 1);
    EXPECT_NE(proxy.log().find("answered 407"), std::string::npos) << proxy.log();
}

// This runs the peer as a separate program rather than the in-process TlsPeer. Being a plain TEST,
// it repeats the fixture's root check and isolation by hand.
TEST(TlsPeerProgram, ServesEchoAndStopsOnSigterm)
{
    if (!compiledInRootIsTestRoot())
        GTEST_SKIP() << "the build compiles in another root than the test root";
    IsolatedEnv env;
    TempDir dir;
    // The arguments are the address, port "0", the certificate, the key and the mode; the port
    // actually in use comes from the child's "port N" line.
    ChildProgram peer(TEST_TLSPEER_PROGRAM, {"127.0.0.1", "0", pki("server.pem"), pki("server-key.pem"), "echo"},
                      dir.path() + "/peer.log");
    ASSERT_TRUE(peer.started());
    auto session = makeSession(true);
    ASSERT_EQ(vexlorns_connect(session.get(), "localhost", std::to_string(peer.port()).c_str(), nullptr, nullptr), 0)
        << vexlorns_get_last_error(session.get());
    ASSERT_EQ(vexlorns_send(session.get(), "echo?", 5), 0);
    char buf[8];
    EXPECT_EQ(vexlorns_receive(session.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "echo?");
    // terminate returns the exit status after SIGTERM; the peer is expected to exit with 0.
    EXPECT_EQ(peer.terminate(), 0);
    EXPECT_NE(peer.log().find("handshake done"), std::string::npos) << peer.log();
}

}  // namespace
