// The connection against the simulated storage server: plain and TLS
// connects, the certificate checks, resolver and connect failures, and each
// of the server's deviations to the result code and text the library
// reports.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <halvane/isolated.h>
#include <halvane/log_mirror.h>

#include "tarvo_peers.h"
#include "tarvo_test_support.h"
#include "vadidi/ticket_registry.h"
#include "vexlorns.h"
#include "vxlogger.h"

using namespace tarvotest;

namespace {

// Directory of the test certificates and keys, fixed at build time by TEST_PKI_DIR.
const std::string kPki = TEST_PKI_DIR;

// Runs an argument vector to completion, output discarded; its exit status.
int run(const std::vector<std::string> &argv)
{
    // In the child, stdout and stderr go to /dev/null and the program is looked up in PATH. 127 is
    // returned when exec fails, and _exit avoids running the parent's exit handlers or flushing
    // its copied buffers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execvp needs a null-terminated array of non-const char pointers. The strings stay owned
        // by argv, which outlives the exec.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A failed fork or wait, or a child ended by a signal, gives -1, which never matches the 0 the
    // callers assert.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds one version-1 reply for the library to fill. It is zeroed first so an unfilled reply is
// freed harmlessly, and only its contents are freed, since the struct itself lives inside this
// object.
struct V1 {
    ReplyTarvoV1_t value;
    V1() { std::memset(&value, 0, sizeof value); }
    ~V1() { ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ReplyTarvoV1, &value); }
};

// The library's state is process-wide: every test starts it and ends it.
class TarvoConnection : public ::testing::Test {
protected:
    // ASSERT inside start only leaves start. The calling test goes on after a failed init, and its
    // next assertion fails in turn.
    void start(bool tls) { ASSERT_EQ(tarvo_init(tls ? 1 : 0), 0); }
    // Runs after every test, even a failed one, closing any connection and undoing init so the
    // next test starts clean. When nothing is connected, close returns an error, which is ignored
    // here.
    void TearDown() override
    {
        tarvo_close();
        tarvo_pcleanup();
    }
};

TEST_F(TarvoConnection, PlainRequestAndReply)
{
    Tarvod server({"--plain"});
    start(false);
    ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), nullptr), 0) << lastError();
    // A successful connect leaves no error text behind.
    EXPECT_EQ(tarvo_get_last_error(), nullptr);
    EXPECT_EQ(tarvo_connected(), 1);
    // sendOptions returns the ID the request went out with, and 0 when sending failed.
    ASSERT_NE(sendOptions(), 0);
    V1 reply;
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), 0) << lastError();
    EXPECT_EQ(reply.value.present, ReplyTarvoV1_PR_options);
    EXPECT_EQ(tarvo_close(), 0);
    EXPECT_EQ(tarvo_connected(), 0);
    // A second close fails with TARVO_ENOTCONN and sets the text checked next.
    EXPECT_EQ(tarvo_close(), TARVO_ENOTCONN);
    EXPECT_EQ(lastError(), "Not connected. Closing is impossible.");
}

TEST_F(TarvoConnection, TlsWithAddressVerifiesTheHostName)
{
    Tarvod server({});
    start(true);
    // The address is what is dialled; the certificate is checked against host.
    ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), "127.0.0.1"), 0) << lastError();
    ASSERT_NE(sendOptions(), 0);
    V1 reply;
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), 0) << lastError();
    EXPECT_EQ(reply.value.present, ReplyTarvoV1_PR_options);
    EXPECT_EQ(tarvo_close(), 0);
    EXPECT_EQ(tarvo_connected(), 0);
}

// A storage command sent before auth gets an error reply, not a transport failure. Send and
// receive therefore both succeed, and the refusal is read from the reply.
TEST_F(TarvoConnection, RequestsBeforeAuthorisationAreRefused)
{
    Tarvod server({});
    start(true);
    ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), nullptr), 0) << lastError();
    RequestTarvoV1_t request;
    std::memset(&request, 0, sizeof request);
    request.present = RequestTarvoV1_PR_getdir;
    ASSERT_TRUE(halvane::asn1::setOctets(request.choice.getdir.path, "/", 1));
    ASSERT_EQ(tarvo_sendRequestV1(&request, 0, 0), 0);
    // Only the contents are freed, because request itself is a stack object.
    ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_RequestTarvoV1, &request);
    V1 reply;
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), 0) << lastError();
    ASSERT_EQ(reply.value.present, ReplyTarvoV1_PR_error);
    // setErrorMessage records the reply's error so lastError reads it. tarvo_get_error_code maps
    // the wire code to the library's result code.
    setErrorMessage(&reply.value.choice.error);
    EXPECT_EQ(tarvo_get_error_code(reply.value.choice.error.code), TARVO_EUNAUTHORIZED);
    EXPECT_EQ(lastError(), "Not authorized");
}

// Certificates the library must refuse: each gives -31 with its text and
// leaves the library not connected.
struct Refusal {
    const char *name;
    std::string cert, key;  // relative to the test PKI, or "expired"
    // The name passed to connect, which the certificate is checked against; the address dialled is
    // always 127.0.0.1.
    const char *host;
    // The exact lastError text expected after the refused connect.
    const char *text;
};

// Test names, not bytes, in the test list.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class TarvoCertificateRefused : public TarvoConnection, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TarvoCertificateRefused, MinusThirtyOneWithText)
{
    const Refusal &r = GetParam();
    TempDir scratch;
    std::string cert = kPki + "/" + r.cert, key = kPki + "/" + r.key;
    // The expired certificate is made on each run with certtool and signed by the test root, so
    // only its validity period sets it apart from an accepted server certificate.
    if (r.cert == "expired") {
        // A server certificate under the test root whose validity ended.
        cert = scratch / "expired.pem";
        key = scratch / "expired-key.pem";
        std::ofstream(scratch / "expired.tmpl") << "cn = \"localhost\"\nserial = 77\n"
                                                   "dns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n"
                                                   "activation_date = \"2020-01-01 00:00:00\"\n"
                                                   "expiration_date = \"2021-01-01 00:00:00\"\n"
                                                   "tls_www_server\nsigning_key\nencryption_key\n";
        // A failed certtool run stops the test before a server starts with a missing certificate.
        ASSERT_EQ(run({"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", key}), 0);
        ASSERT_EQ(
            run({"certtool", "--generate-certificate", "--load-privkey", key, "--load-ca-certificate", kPki + "/ca.pem",
                 "--load-ca-privkey", kPki + "/ca-key.pem", "--template", scratch / "expired.tmpl", "--outfile", cert}),
            0);
    }
    Tarvod server({"--cert", cert, "--key", key});
    start(true);
    // Every refusal gives TARVO_ETLS, so only the text tells the cases apart.
    EXPECT_EQ(tarvo_connect(r.host, server.port().c_str(), "127.0.0.1"), TARVO_ETLS);
    EXPECT_EQ(lastError(), r.text);
    EXPECT_EQ(tarvo_connected(), 0);
    // Sending afterwards shows that no half-open connection was left behind.
    EXPECT_EQ(tarvo_send("x", 1), TARVO_ENOTCONN);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TarvoCertificateRefused,
    ::testing::Values(Refusal{"name_does_not_match_host", "server.pem", "server-key.pem", "storage.example",
                              "The certificate's owner does not match hostname."},
                      Refusal{"certificate_for_another_name", "misnamed.pem", "misnamed-key.pem", "localhost",
                              "The certificate's owner does not match hostname."},
                      Refusal{"issuer_not_the_compiled_in_root", "other-server.pem", "other-server-key.pem",
                              "localhost", "The certificate is not trusted."},
                      Refusal{"expired", "expired", "", "localhost", "The certificate has expired."}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

TEST_F(TarvoConnection, NameThatDoesNotResolve)
{
    start(false);
    // .invalid is a reserved top-level domain that never resolves, so the failure comes from the
    // resolver; the port does not matter.
    EXPECT_EQ(tarvo_connect("no-such-host.invalid", "1", nullptr), TARVO_ERESOLVE);
    EXPECT_NE(tarvo_get_last_error(), nullptr);
    EXPECT_EQ(tarvo_connected(), 0);
}

TEST_F(TarvoConnection, NobodyListening)
{
    // A port that was free a moment ago.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port lets the kernel pick a free one, and getsockname reads it back. Closing the
    // socket then leaves that port with nothing listening.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(s);
    start(true);
    // TLS is started, but the refusal comes at the TCP connect, before any handshake, hence
    // TARVO_ECONNECT.
    EXPECT_EQ(tarvo_connect("localhost", std::to_string(ntohs(addr.sin_port)).c_str(), "127.0.0.1"), TARVO_ECONNECT);
    EXPECT_EQ(lastError(), "Connection refused");
    EXPECT_EQ(tarvo_connected(), 0);
}

// Each of the server's deviations, over plain TCP and over TLS.
struct Deviation {
    const char *name;
    // The value given to the server's --fault option.
    const char *fault;
    // The result expected from tarvo_receiveReplyV1: 0 when the reply still arrives, otherwise the
    // error.
    int code;
    const char *text;  // nullptr: the reply arrives and is "options"
};

// Test names, not bytes, in the test list.
void PrintTo(const Deviation &c, std::ostream *os) { *os << c.name; }

// Combined with a bool for TLS, so each deviation runs twice, once per transport.
class TarvoServerDeviation : public TarvoConnection,
                             public ::testing::WithParamInterface<std::tuple<Deviation, bool>> {};

TEST_P(TarvoServerDeviation, ReachesTheCaller)
{
    const auto &[d, tls] = GetParam();
    // Without TLS the server also needs --plain; the fault argument is the same either way.
    Tarvod server(tls ? std::vector<std::string>{"--fault", d.fault}
                      : std::vector<std::string>{"--plain", "--fault", d.fault});
    start(tls);
    ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), nullptr), 0) << lastError();
    const long sid = sendOptions();
    ASSERT_NE(sid, 0);
    V1 reply;
    long gotSid = 0;
    // For deviations that still deliver the reply, gotSid must equal the ID the request was sent
    // with.
    EXPECT_EQ(tarvo_receiveReplyV1(&reply.value, &gotSid, nullptr), d.code);
    if (d.text) {
        EXPECT_EQ(lastError(), d.text);
    } else {
        EXPECT_EQ(reply.value.present, ReplyTarvoV1_PR_options);
        EXPECT_EQ(gotSid, sid);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TarvoServerDeviation,
    ::testing::Combine(
        ::testing::Values(Deviation{"stray", "stray", 0, nullptr}, Deviation{"split", "split", 0, nullptr},
                          Deviation{"wrong_version", "wrong-version", TARVO_EPROTOCOL, "Incorrect tarvo reply."},
                          Deviation{"unknown_alternative", "unknown-alternative", TARVO_EPROTOCOL,
                                    "Incorrect tarvo reply."},
                          Deviation{"garbage", "garbage", TARVO_EPROTOCOL, "Message decoding failed."},
                          Deviation{"oversize", "oversize", TARVO_EPROTOCOL, "Reply is too large."}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Deviation, bool>> &info) {
        // Appends _tls or _plain, so the two runs of one deviation get distinct names.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_tls" : "_plain");
    });

class TarvoLateReply : public TarvoConnection, public ::testing::WithParamInterface<bool> {};

TEST_P(TarvoLateReply, TimesOutThenArrivesOnTheNextCall)
{
    const bool tls = GetParam();
    // The server holds its reply 1200 ms, four times the 300 ms timeout set below, so the first
    // receive times out.
    std::vector<std::string> args{"--fault", "late", "--late-ms", "1200"};
    if (!tls)
        args.push_back("--plain");
    Tarvod server(args);
    start(tls);
    ASSERT_EQ(tarvo_set_timeout(300), 0);
    ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), nullptr), 0) << lastError();
    ASSERT_NE(sendOptions(), 0);
    V1 reply;
    // A timeout is reported as TARVO_EIO and leaves the connection up, unlike the oversize case.
    EXPECT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), TARVO_EIO);
    EXPECT_EQ(tarvo_connected(), 1);
    // With 5000 ms the next call waits long enough, and it reads the same late reply.
    ASSERT_EQ(tarvo_set_timeout(5000), 0);
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), 0) << lastError();
    EXPECT_EQ(reply.value.present, ReplyTarvoV1_PR_options);
}

INSTANTIATE_TEST_SUITE_P(Transports, TarvoLateReply, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &info) {
    return std::string(info.param ? "tls" : "plain");
});

// An oversize reply both fails the receive and drops the connection, so a later send fails with
// the not-connected text.
TEST_F(TarvoConnection, OversizeClosesTheConnection)
{
    Tarvod server({"--plain", "--fault", "oversize"});
    start(false);
    ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), nullptr), 0) << lastError();
    ASSERT_NE(sendOptions(), 0);
    V1 reply;
    EXPECT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), TARVO_EPROTOCOL);
    EXPECT_EQ(tarvo_connected(), 0);
    EXPECT_EQ(sendOptions(), 0);
    EXPECT_EQ(lastError(), "Not connected. Sending is impossible.");
}

TEST_F(TarvoConnection, ReconnectStartsAFreshStream)
{
    // The reply comes 800 ms late against the 200 ms timeout below, so the first receive times out
    // with the reply still pending.
    Tarvod server({"--plain", "--fault", "late", "--late-ms", "800"});
    start(false);
    ASSERT_EQ(tarvo_set_timeout(200), 0);
    ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), nullptr), 0);
    const long first = sendOptions();
    ASSERT_NE(first, 0);
    V1 reply;
    EXPECT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), TARVO_EIO);
    // A new connection: the old one's late reply must not be read on it.
    ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), nullptr), 0);
    // The timeout is raised only after reconnecting, so the new request's reply is awaited long
    // enough.
    ASSERT_EQ(tarvo_set_timeout(5000), 0);
    const long second = sendOptions();
    long sid = 0;
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, &sid, nullptr), 0) << lastError();
    // The reply read must carry the second request's ID, not the first request's late one.
    EXPECT_EQ(sid, second);
}

// A build that still trusts the test root it made says so in the log, at
// warning level, the first time it opens a TLS connection: once however many
// it opens, and not for a plain connection, which anchors in no root. A
// process of its own, where the library has opened nothing yet.
TEST(TarvoTestRoot, IsNamedOnceAtWarningLevel)
{
    halvane::test::runWithFreshLog([](halvane::test::LogMirror &mirror) {
        // Counts the mirrored log lines that match the warning-level libtarvo marker and the
        // test-root warning text.
        auto warnings = [&] { return mirror.countLines({"/W/libtarvo/", VEXLORNS_TEST_ROOT_WARNING}); };
        // Each call does a full init, connect, close and cleanup. A warning repeated after cleanup
        // would therefore show up in the count.
        auto connectOnce = [](bool tls, const std::string &port) {
            ASSERT_EQ(tarvo_init(tls ? 1 : 0), 0);
            EXPECT_EQ(tarvo_connect("localhost", port.c_str(), "127.0.0.1"), 0) << lastError();
            tarvo_close();
            tarvo_pcleanup();
        };

        {
            // Scoped so the plain server is gone before the TLS one starts.
            Tarvod plain({"--plain"});
            connectOnce(false, plain.port());
        }
        EXPECT_EQ(warnings(), 0u);
        Tarvod server({});
        // Three TLS connects must still give exactly one warning.
        for (int i = 0; i < 3; ++i)
            connectOnce(true, server.port());
        EXPECT_EQ(warnings(), 1u);
    });
}

// --- The simulated server's rules, through the library's stream -----------

namespace rules {

namespace asn1 = halvane::asn1;

// Sends one version-1 command and returns the reply (and its IDs).
struct Exchange {
    int rc = -100;
    long sid = 0, tid = 0;
    // Shared, so copies of an Exchange returned from lambdas all point at one reply, which is
    // freed once.
    std::shared_ptr<V1> reply = std::make_shared<V1>();
};

// Sends the command under the given transparent ID and reads the reply only when the send
// succeeded, so rc is the first failing result. The request is freed right after sending, and
// x.sid and x.tid receive the reply's IDs.
Exchange exchange(const std::function<void(RequestTarvoV1_t &)> &fill, long tid = 0)
{
    Exchange x;
    RequestTarvoV1_t request;
    std::memset(&request, 0, sizeof request);
    fill(request);
    x.rc = tarvo_sendRequestV1(&request, 0, tid);
    ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_RequestTarvoV1, &request);
    if (x.rc == 0)
        x.rc = tarvo_receiveReplyV1(&x.reply->value, &x.sid, &x.tid);
    return x;
}

void path(OCTET_STRING_t &s, const std::string &p) { asn1::setOctets(s, p.data(), p.size()); }

// The mapped result of an error reply (0 for any other reply).
int serverError(const Exchange &x)
{
    // Any non-error reply counts as success here, so the callers compare with 0.
    if (x.reply->value.present != ReplyTarvoV1_PR_error)
        return 0;
    // Recorded so that lastError shows the server's message when an expectation fails.
    setErrorMessage(&x.reply->value.choice.error);
    return tarvo_get_error_code(x.reply->value.choice.error.code);
}

std::string ticketOf(const Exchange &x)
{
    if (x.reply->value.present != ReplyTarvoV1_PR_ticket)
        return {};
    // The empty check comes first, so a zero-length ticket never reaches the pointer-and-length
    // constructor and gives an empty string.
    return asn1::octets(x.reply->value.choice.ticket.ticket).empty()
        ? std::string()
        : std::string(reinterpret_cast<const char *>(x.reply->value.choice.ticket.ticket.buf),
                      static_cast<size_t>(x.reply->value.choice.ticket.ticket.size));
}

// Writes an entry into the front end's registry directory as if the front end had authenticated
// this ticket. The digest, transparent ID and service are taken from the ticket itself; codeProven
// says whether the access code was shown.
void recordTicket(const std::string &registryDir, const std::string &ticket, bool codeProven)
{
    vadidi::TicketRegistry registry(registryDir);
    vadidi::TicketEntry e;
    e.ticketSha256 = vadidi::TicketRegistry::digest(ticket);
    e.transparentId = vadidi::parseTicket(ticket).transparentId;
    e.service = vadidi::parseTicket(ticket).encodedName;
    // The serial names the user folder the server serves after auth; the test later finds /Vault
    // under state/users/ with this same serial.
    e.serial = "00112233445566AA";
    e.codeProven = codeProven;
    e.time = 1;
    std::string error;
    ASSERT_TRUE(registry.record(e, &error)) << error;
}

class TarvoServerRules : public TarvoConnection {
protected:
    // Rule tests use plain TCP only; the transport does not matter to the server's rules.
    void connect(Tarvod &server)
    {
        start(false);
        ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), nullptr), 0) << lastError();
    }
};

TEST_F(TarvoServerRules, AuthNeedsATicketTheFrontEndAuthenticated)
{
    TempDir frontEnd;
    Tarvod server({"--plain", "--registry", frontEnd.path()});
    connect(server);
    // The ticket command needs no prior auth; its reply carries the ticket text.
    const Exchange ticket = exchange([](RequestTarvoV1_t &r) { r.present = RequestTarvoV1_PR_ticket; });
    ASSERT_EQ(ticket.rc, 0) << lastError();
    const std::string text = ticketOf(ticket);
    ASSERT_FALSE(text.empty());
    // The ticket carries the transparent ID of its reply, for the front end.
    const auto parsed = vadidi::parseTicket(text);
    ASSERT_TRUE(parsed.transparentId.has_value());
    // ticket.tid is the transparent ID the ticket reply arrived with, and auth must present that
    // same ID.
    EXPECT_EQ(static_cast<long>(*parsed.transparentId), ticket.tid);
    EXPECT_TRUE(parsed.requiresCode);

    // auth sends an empty auth command, and only the transparent ID varies between the attempts
    // below.
    auto auth = [&](long tid) {
        return exchange([](RequestTarvoV1_t &r) { r.present = RequestTarvoV1_PR_auth; }, tid);
    };
    // Not yet authenticated by the front end.
    EXPECT_EQ(serverError(auth(ticket.tid)), TARVO_EBADTICKET);
    // Authenticated without the access code.
    recordTicket(frontEnd.path(), text, false);
    // Recorded without the access code, the ticket is still refused, with the same error as an
    // unrecorded one.
    EXPECT_EQ(serverError(auth(ticket.tid)), TARVO_EBADTICKET);
    // Authenticated, but presented under another transparent ID.
    recordTicket(frontEnd.path(), text, true);
    // Recorded with the code but presented under another ID, it gets a different error,
    // TARVO_EBADTARVOTICKET.
    EXPECT_EQ(serverError(auth(ticket.tid + 1)), TARVO_EBADTARVOTICKET);
    // As it should be: the root listing of the key's storage.
    const Exchange ok = auth(ticket.tid);
    ASSERT_EQ(ok.rc, 0);
    ASSERT_EQ(ok.reply->value.present, ReplyTarvoV1_PR_directory) << lastError();
    // A fresh user's storage is empty, so the root listing has no entries.
    EXPECT_EQ(ok.reply->value.choice.directory.entries.list.count, 0);
    // A second auth on the same connection is refused.
    EXPECT_EQ(serverError(auth(ticket.tid)), TARVO_EALREADYAUTH);
    // Now storage commands are answered, in the key's own folder.
    EXPECT_EQ(serverError(exchange([](RequestTarvoV1_t &r) {
                  r.present = RequestTarvoV1_PR_mkdir;
                  path(r.choice.mkdir.path, "/Vault");
              })),
              0);
    EXPECT_TRUE(std::filesystem::is_directory(server.dir() / "state/users/00112233445566AA/files/Vault"));
}

TEST_F(TarvoServerRules, StorageCommandsAndTheirErrors)
{
    // --open has the server answer storage commands without the ticket exchange, so this test
    // starts with mkdir.
    Tarvod server({"--plain", "--open"});
    connect(server);
    auto mkdir = [](const std::string &p) {
        return exchange([&](RequestTarvoV1_t &r) {
            r.present = RequestTarvoV1_PR_mkdir;
            path(r.choice.mkdir.path, p);
        });
    };
    EXPECT_EQ(serverError(mkdir("/docs")), 0);
    EXPECT_EQ(serverError(mkdir("/docs")), TARVO_EEXISTS);
    EXPECT_EQ(serverError(mkdir("/missing/sub")), TARVO_ENOTFOUND);
    // Paths with . or .. components are refused outright, even /docs/./x, which would stay inside
    // the storage.
    EXPECT_EQ(serverError(mkdir("/../outside")), TARVO_EBADARG);
    EXPECT_EQ(serverError(mkdir("/docs/./x")), TARVO_EBADARG);

    auto create = [](const std::string &p, size_t n) {
        return exchange([&](RequestTarvoV1_t &r) {
            r.present = RequestTarvoV1_PR_create;
            path(r.choice.create.path, p);
            // Every byte is 0x11; only the length matters to the rules tested here.
            const Bytes data(n, 0x11);
            asn1::setOctets(r.choice.create.data, data.data(), data.size());
            asn1::setOctets(r.choice.create.key, "wrapped-key", 11);
        });
    };
    EXPECT_EQ(serverError(create("/docs/a", 32)), 0);
    EXPECT_EQ(serverError(create("/docs/a", 32)), TARVO_EEXISTS);
    // 30 bytes are refused with TARVO_EBLOCKSIZE where 32 were accepted, so /docs/b is never
    // created.
    EXPECT_EQ(serverError(create("/docs/b", 30)), TARVO_EBLOCKSIZE);

    const Exchange attr = exchange([](RequestTarvoV1_t &r) {
        r.present = RequestTarvoV1_PR_getattr;
        path(r.choice.getattr.path, "/docs/a");
    });
    ASSERT_EQ(attr.reply->value.present, ReplyTarvoV1_PR_attr);
    const FileAttributes_t &a = attr.reply->value.choice.attr.attributes;
    EXPECT_EQ(a.size, 32);
    ASSERT_NE(a.key, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.key->buf), static_cast<size_t>(a.key->size)), "wrapped-key");

    const Exchange read = exchange([](RequestTarvoV1_t &r) {
        r.present = RequestTarvoV1_PR_read;
        path(r.choice.read.path, "/docs/a");
        // Reading from offset 16 with no size gives the remaining 16 of the 32 stored bytes.
        r.choice.read.offset = static_cast<long *>(std::calloc(1, sizeof(long)));
        *r.choice.read.offset = 16;
    });
    ASSERT_EQ(read.reply->value.present, ReplyTarvoV1_PR_file);
    EXPECT_EQ(read.reply->value.choice.file.data.size, 16);

    const Exchange list = exchange([](RequestTarvoV1_t &r) {
        r.present = RequestTarvoV1_PR_getdir;
        path(r.choice.getdir.path, "/docs");
    });
    ASSERT_EQ(list.reply->value.present, ReplyTarvoV1_PR_directory);
    // Only /docs/a is listed, because /docs/b was refused.
    ASSERT_EQ(list.reply->value.choice.directory.entries.list.count, 1);

    auto rm = [](const std::string &p, bool recursive) {
        return exchange([&](RequestTarvoV1_t &r) {
            r.present = RequestTarvoV1_PR_rm;
            path(r.choice.rm.path, p);
            // recursive is an optional NULL, sent only when the pointer is allocated.
            if (recursive)
                r.choice.rm.recursive = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
        });
    };
    // A non-empty directory needs the recursive form. After the recursive removal, the path is
    // gone, so repeating it gives TARVO_ENOTFOUND.
    EXPECT_EQ(serverError(rm("/docs", false)), TARVO_ENOTEMPTYDIR);
    EXPECT_EQ(serverError(rm("/docs", true)), 0);
    EXPECT_EQ(serverError(rm("/docs", true)), TARVO_ENOTFOUND);
}

TEST_F(TarvoServerRules, SecondOpenOfAFileIsRefused)
{
    Tarvod server({"--plain", "--open"});
    connect(server);
    auto open = [](OpenFileMode_t mode) {
        return exchange([&](RequestTarvoV1_t &r) {
            r.present = RequestTarvoV1_PR_open;
            path(r.choice.open.path, "/f");
            r.choice.open.mode = mode;
            r.choice.open.key = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
            asn1::setOctets(*r.choice.open.key, "k", 1);
        });
    };
    // Opening in create mode holds the file open. Any second open, whatever its mode, is refused
    // with TARVO_ELOCKED until the close below releases it.
    EXPECT_EQ(serverError(open(OpenFileMode_create)), 0);
    EXPECT_EQ(serverError(open(OpenFileMode_normal)), TARVO_ELOCKED);
    EXPECT_EQ(serverError(exchange([](RequestTarvoV1_t &r) {
                  r.present = RequestTarvoV1_PR_close;
                  path(r.choice.close.path, "/f");
              })),
              0);
    EXPECT_EQ(serverError(open(OpenFileMode_normal)), 0);
}

}  // namespace rules

}  // namespace
