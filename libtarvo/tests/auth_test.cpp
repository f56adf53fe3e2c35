// Authentication with the key against the simulated key (in a reader or as a
// network key), the simulated front end and the simulated storage server, in
// a network namespace of the test's own: the root listing and the path key
// with either kind of key, refused access codes, the server's errors at the
// ticket and at the auth request, each way the exchange can fail, the removal
// watch, and that no ticket reaches a log line.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "crypt.h"
#include "session.h"
#include "wiped_bytes_text.h"
#include <halvane/reader_rig.h>
#include "tarvo_peers.h"
#include "vxlogger.h"
#include "watch_probe.h"

using namespace tarvotest;
using namespace std::chrono_literals;

namespace {

// How long a log-in may search the readers for a key that is there: a key
// that is found ends the search at once, so only a loaded machine ever
// waits long (pcscd and the simulated card answer late).
constexpr unsigned kKeySearchMs = 20000;

struct Code {
    std::string text;
    int asked = 0;
};

int giveCode(int kind, char *buffer, int *length, void *userData)
{
    auto *code = static_cast<Code *>(userData);
    ++code->asked;
    if (kind != 0 || *length != 257)
        return 0;
    std::memcpy(buffer, code->text.data(), code->text.size());
    *length = static_cast<int>(code->text.size());
    return 1;
}

int refuseCode(int, char *, int *, void *) { return 0; }

// What the library's removal watch reports into, from its own thread, until
// the watch is stopped. The watch outlives a test's scope (it ends only when
// stopped or at the next authentication), and the key leaves its reader when
// the peers go: the watch is stopped before the record goes.
struct Removal {
    Removal() = default;
    Removal(const Removal &) = delete;
    Removal &operator=(const Removal &) = delete;
    ~Removal() { tarvo::stopWatch(); }
    std::atomic<int> calls{0};
    std::atomic<bool> onOtherThread{false};
    std::thread::id caller;
};

void onRemoval(const void *userData)
{
    auto *r = const_cast<Removal *>(static_cast<const Removal *>(userData));
    r->onOtherThread = std::this_thread::get_id() != r->caller;
    ++r->calls;
}

// Every text below folder (log files), concatenated.
std::string allText(const std::string &folder)
{
    std::string text;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        text += s.str();
    }
    return text;
}

// The storage server's command line: TLS or plain, tickets checked with the
// front end whose state is registry, and the test's own switches.
std::vector<std::string> serverArgs(bool tls, const std::string &registry, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args{"--registry", registry};
    if (!tls)
        args.push_back("--plain");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The whole set of peers in this namespace: a key enrolled with the front
// end under the access code "2468" (in a reader of a reader service of the
// test's own, or a network key), a storage server that checks tickets with
// the front end (or with the registry given), and the library connected to it.
struct Peers {
    Peers(bool tls, bool reader, const std::vector<std::string> &serverExtra = {}, const std::string &registry = "")
        : keys("2468", reader), server(serverArgs(tls, registry.empty() ? keys.registry() : registry, serverExtra))
    {
        if (!reader) {
            key = std::make_unique<netkeytest::Keysim>(
                std::vector<std::string>{"--net", "127.0.0.1:0", "--serial", keys.serial()});
            info = netkeytest::networkInfo("127.0.0.1", key->netPort());
            EXPECT_NE(info, nullptr);
        }
        EXPECT_EQ(tarvo_inittarvo(tls), 0);
        EXPECT_EQ(tarvo_connect("localhost", server.port().c_str(), "127.0.0.1"), 0) << lastError();
    }
    ~Peers()
    {
        tarvo_close();
        tarvo_cleanup();
        vxtoken_freeTokenInfo(info);
    }
    EnrolledKey keys;  // the front end, and the key when it is in a reader
    Tarvod server;
    std::unique_ptr<netkeytest::Keysim> key;  // the network key
    TokenInfo *info = nullptr;                // NULL: the library searches the readers
};

// Runs body in a child with network and mount namespaces (a reader service
// of its own), a home folder, and the log of the child in that home.
void isolated(const std::function<void(const std::string &home)> &body)
{
    inKeyNamespace([&](const std::string &home) {
        int level = 7;  // every line, debug included, so the log scan sees them all
        vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level);
        // The log file may have been chosen before this child was forked; a
        // mirror in the home folder sees every line all the same.
        FILE *mirror = std::fopen((home + "/log-mirror").c_str(), "w");
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, mirror);
        body(home);
        vxlogger_set_param(VXLOGGER_PARAM_MIRROR, nullptr);
        if (mirror)
            std::fclose(mirror);
        releaseLibraryKey();
    });
}

struct Setting {
    bool tls;
    bool reader;  // the key in a reader, else a network key
};

void PrintTo(const Setting &s, std::ostream *os)
{
    *os << (s.reader ? "reader key" : "network key") << (s.tls ? ", TLS" : ", plain");
}

class TarvoAuth : public ::testing::TestWithParam<Setting> {};

TEST_P(TarvoAuth, ListsTheVaultsAndDerivesThePathKey)
{
    isolated([](const std::string &home) {
        Peers peers(GetParam().tls, GetParam().reader);
        Code code{"2468"};
        tarvo_set_password_function(giveCode, &code);
        std::vector<tarvo_DirInfo> roots(3);  // stale content is replaced
        Removal removal;
        removal.caller = std::this_thread::get_id();
        ASSERT_EQ(tarvo_auth(&roots, kKeySearchMs, onRemoval, &removal, peers.info), 0) << lastError();
        EXPECT_EQ(code.asked, 1);
        EXPECT_TRUE(roots.empty());  // a new user has no vaults yet
        const halvane::SecretBytes pathKey = tarvo::session().path_key;
        EXPECT_EQ(pathKey.size(), 24u);
        // File keys are made and wrapped on the key, and unwrapped there again:
        // selected ciphers and their processing, key command after key command.
        halvane::SecretBytes plain, unwrapped;
        std::string wrapped;
        ASSERT_EQ(tarvo::newFileKey(plain, wrapped), 0) << lastError();
        EXPECT_EQ(plain.size(), 16u);
        EXPECT_NE(wrapped.substr(0, 16), asText(plain));
        ASSERT_EQ(tarvo_crypt(VXTOKEN_JOB_DECRYPT, unwrapped, 16, wrapped.data(), wrapped.size(), false), 0)
            << lastError();
        EXPECT_EQ(unwrapped, plain);
        // The connection is authorised now: a listing of the root works.
        RequestTarvoV1_t request;
        std::memset(&request, 0, sizeof request);
        request.present = RequestTarvoV1_PR_mkdir;
        ASSERT_TRUE(halvane::asn1::setOctets(request.choice.mkdir.path, "/photos", 7));
        ASSERT_EQ(tarvo_sendRequestV1(&request, 0, 0), 0);
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_RequestTarvoV1, &request);
        ReplyTarvoV1_t reply;
        ASSERT_EQ(tarvo_receiveReplyV1(&reply, nullptr, nullptr), 0) << lastError();
        EXPECT_EQ(reply.present, ReplyTarvoV1_PR_ok);
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ReplyTarvoV1, &reply);

        // A second authentication (new connection, the key still present)
        // stops and joins the first watch before closing the key; nothing
        // is reported as removed, and the path key is the same.
        tarvo_close();
        ASSERT_EQ(tarvo_connect("localhost", peers.server.port().c_str(), "127.0.0.1"), 0) << lastError();
        const size_t beforeSecond = watchprobe::mark();
        ASSERT_EQ(tarvo_auth(&roots, kKeySearchMs, onRemoval, &removal, peers.info), 0) << lastError();
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots[0].name, "photos");
        EXPECT_EQ(roots[0].type, 1);
        EXPECT_EQ(roots[0].created, 0);
        EXPECT_EQ(tarvo::session().path_key, pathKey);
        // The first watch has stopped, and the second one has looked at the
        // key: neither took the closed handle for a removal.
        EXPECT_TRUE(
            pcsctest::waitFor([&] { return watchprobe::newWatchLookedSince(beforeSecond) || removal.calls > 0; }, 30s));
        EXPECT_EQ(removal.calls, 0) << "reported with the key in the reader";

        // The ticket never reaches a log line, while the log does hold the
        // authentication's own lines.
        std::fflush(nullptr);
        const std::string logs = allText(home);
        EXPECT_NE(logs.find("Starting VEXLOR authentication."), std::string::npos);
        EXPECT_NE(logs.find("VEXLOR authentication completed successfuly."), std::string::npos);
        EXPECT_NE(logs.find("Joined waiter thread"), std::string::npos);
        EXPECT_EQ(logs.find("Tarvo%20Storage:"), std::string::npos);
        EXPECT_FALSE(std::regex_search(logs, std::regex("[0-9a-fA-F]{32}")));
        EXPECT_EQ(logs.find("2468"), std::string::npos);
    });
}

TEST_P(TarvoAuth, RefusedAndWrongAccessCodes)
{
    isolated([](const std::string &) {
        Peers peers(GetParam().tls, GetParam().reader);
        // No function, then a function that refuses: -37 before anything
        // goes to the front end.
        EXPECT_EQ(tarvo_auth(nullptr, 2000, nullptr, nullptr, peers.info), TARVO_EPASSWORD);
        tarvo_set_password_function(refuseCode, nullptr);
        EXPECT_EQ(tarvo_auth(nullptr, 2000, nullptr, nullptr, peers.info), TARVO_EPASSWORD);
        // A wrong code: the front end refuses, with its message as the text.
        Code wrong{"1111"};
        tarvo_set_password_function(giveCode, &wrong);
        const int rc = tarvo_auth(nullptr, 2000, nullptr, nullptr, peers.info);
        EXPECT_TRUE(rc == TARVO_EAUTH || rc == TARVO_EAUTH403 || rc == TARVO_EAUTH402) << rc;
        EXPECT_FALSE(lastError().empty());
        EXPECT_TRUE(tarvo::session().path_key.empty());
    });
}

INSTANTIATE_TEST_SUITE_P(KeyAndTransport, TarvoAuth,
                         ::testing::Values(Setting{true, true}, Setting{false, true}, Setting{true, false},
                                           Setting{false, false}),
                         [](const auto &info) {
                             return std::string(info.param.reader ? "ReaderKey" : "NetworkKey") +
                                 (info.param.tls ? "Tls" : "Plain");
                         });

// The storage server's errors at the two requests of the authentication,
// with a network key: each error's result code and text. An error at the
// ticket request comes before the access code is asked for and the key is
// used; one at the auth request comes after the ticket went through the key
// and the path key was derived. Either way the caller's root list stays as
// it was.
struct ServerErrorCase {
    const char *name;
    std::vector<std::string> server;  // the storage server's switches
    bool atAuth;                      // at the auth request, else at the ticket request
    int result;
    const char *text;
    bool unprovenTickets = false;  // the server checks tickets against a registry that holds none
};

void PrintTo(const ServerErrorCase &c, std::ostream *os) { *os << c.name; }

class TarvoAuthServerErrors : public ::testing::TestWithParam<ServerErrorCase> {};

TEST_P(TarvoAuthServerErrors, ResultCodeAndText)
{
    isolated([](const std::string &home) {
        const ServerErrorCase &c = GetParam();
        const std::string emptyRegistry = home + "/no-tickets";
        Peers peers(false, false, c.server, c.unprovenTickets ? emptyRegistry : "");
        Code code{"2468"};
        tarvo_set_password_function(giveCode, &code);
        std::vector<tarvo_DirInfo> roots(1);
        roots[0].name = "kept";
        EXPECT_EQ(tarvo_auth(&roots, 2000, nullptr, nullptr, peers.info), c.result);
        EXPECT_EQ(lastError(), c.text);
        EXPECT_EQ(code.asked, c.atAuth ? 1 : 0);
        EXPECT_EQ(tarvo::session().path_key.size(), c.atAuth ? 24u : 0u);
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots[0].name, "kept");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Stages, TarvoAuthServerErrors,
    ::testing::Values(
        ServerErrorCase{"ticket_already_authorized",
                        {"--refuse", "ticket:3:Already authorized"},
                        false,
                        TARVO_EALREADYAUTH,
                        "Already authorized"},
        ServerErrorCase{"ticket_session_busy", {"--refuse", "ticket:2:Try later"}, false, TARVO_EBUSY, "Try later"},
        ServerErrorCase{"ticket_front_end_timeout", {"--refuse", "ticket:5"}, false, TARVO_ETIMEOUT, "vexlorTimeout"},
        ServerErrorCase{
            "ticket_front_end_error", {"--refuse", "ticket:6:Front end down"}, false, TARVO_EVEXLOR, "Front end down"},
        ServerErrorCase{
            "ticket_code_outside_the_protocol", {"--refuse", "ticket:77:odd"}, false, TARVO_EGENERAL, "odd"},
        ServerErrorCase{"ticket_unlisted_reply",
                        {"--fault", "unknown-alternative@1"},
                        false,
                        TARVO_EPROTOCOL,
                        "Incorrect tarvo reply."},
        ServerErrorCase{"auth_unproven_ticket", {}, true, TARVO_EBADTICKET, "The ticket was not authenticated", true},
        ServerErrorCase{"auth_bad_storage_ticket",
                        {"--refuse", "auth:21:No ticket was issued for this request"},
                        true,
                        TARVO_EBADTARVOTICKET,
                        "No ticket was issued for this request"},
        ServerErrorCase{"auth_bad_ticket_without_text", {"--refuse", "auth:8"}, true, TARVO_EBADTICKET, "badTicket"},
        ServerErrorCase{"auth_already_authorized",
                        {"--refuse", "auth:3:Already authorized"},
                        true,
                        TARVO_EALREADYAUTH,
                        "Already authorized"},
        ServerErrorCase{"auth_front_end_timeout",
                        {"--refuse", "auth:5:Front end did not answer"},
                        true,
                        TARVO_ETIMEOUT,
                        "Front end did not answer"},
        ServerErrorCase{"auth_front_end_error", {"--refuse", "auth:6"}, true, TARVO_EVEXLOR, "vexlorError"},
        ServerErrorCase{"auth_session_busy", {"--refuse", "auth:2"}, true, TARVO_EBUSY, "sessionBusy"},
        ServerErrorCase{"auth_code_without_name", {"--refuse", "auth:77"}, true, TARVO_EGENERAL, "Unknown"},
        ServerErrorCase{"auth_unlisted_reply",
                        {"--fault", "unknown-alternative@2"},
                        true,
                        TARVO_EPROTOCOL,
                        "Incorrect tarvo reply."},
        ServerErrorCase{
            "auth_version_two_reply", {"--fault", "wrong-version@2"}, true, TARVO_EPROTOCOL, "Incorrect tarvo reply."}),
    [](const ::testing::TestParamInfo<ServerErrorCase> &info) { return std::string(info.param.name); });

// A second authentication on a connection that is already authorised.
TEST(TarvoAuthServerErrorsOnce, SecondAuthenticationOnOneConnection)
{
    isolated([](const std::string &) {
        Peers peers(false, false);
        Code code{"2468"};
        tarvo_set_password_function(giveCode, &code);
        ASSERT_EQ(tarvo_auth(nullptr, kKeySearchMs, nullptr, nullptr, peers.info), 0) << lastError();
        std::vector<tarvo_DirInfo> roots(1);
        roots[0].name = "kept";
        EXPECT_EQ(tarvo_auth(&roots, 2000, nullptr, nullptr, peers.info), TARVO_EALREADYAUTH);
        EXPECT_EQ(lastError(), "Already authorized");
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots[0].name, "kept");
    });
}

// The server's answers to the ticket request, played by the test over a
// socket pair, with a network key kept from an earlier authentication.
TEST(TarvoAuthTicket, ServerAnswersToTheTicketRequest)
{
    struct Case {
        Bytes reply;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {errorReply(3, "already"), TARVO_EALREADYAUTH, "already"},
        {errorReply(4, nullptr), TARVO_EUNAUTHORIZED, "unauthorizedCommand"},
        {errorReply(5, "late"), TARVO_ETIMEOUT, "late"},
        {errorReply(6, "front end"), TARVO_EVEXLOR, "front end"},
        {errorReply(8, "bad ticket"), TARVO_EBADTICKET, "bad ticket"},
        {errorReply(21, "bad storage ticket"), TARVO_EBADTARVOTICKET, "bad storage ticket"},
        {errorReply(77, "odd"), TARVO_EGENERAL, "odd"},
        {okReplyBytes(), TARVO_EGENERAL, "unchanged"},
    };
    inChild([&] {
        netkeytest::Keysim key({"--net", "127.0.0.1:0"});
        ASSERT_TRUE(key.ready());
        TokenInfo *info = netkeytest::networkInfo("127.0.0.1", key.netPort());
        ASSERT_EQ(tarvo_inittarvo(false), 0);
        auto &s = tarvo::session();
        s.hToken = vxtoken_openToken(info);
        ASSERT_NE(s.hToken, nullptr);
        for (const Case &c : cases) {
            PairConnection pair;
            tarvo_set_error("unchanged");
            std::thread server([&] {
                auto request = pair.readEnvelope();
                if (request.get())
                    pair.write(envelope(request->sessionID, 0x55, c.reply));
            });
            long tid = 0;
            EXPECT_EQ(tarvo_vexlor_auth(500, nullptr, nullptr, nullptr, &tid, true), c.result);
            server.join();
            EXPECT_EQ(lastError(), c.text);
            EXPECT_EQ(tid, 0x55);
        }
        // Nothing answers: the receive failure, and no transparent ID.
        {
            PairConnection pair;
            tarvo_set_timeout(200);
            long tid = 7;
            EXPECT_EQ(tarvo_vexlor_auth(500, nullptr, nullptr, nullptr, &tid, true), TARVO_EIO);
            EXPECT_EQ(tid, 0);
        }
        tarvo::stopWatch();
        vxtoken_setParam(s.ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr);
        vxtoken_closeToken(s.hToken);
        s.hToken = nullptr;
        vxtoken_freeTokenInfo(info);
        tarvo_cleanup();
    });
}

TEST(TarvoAuthKey, KeyThatCannotBeOpenedOrIsMissing)
{
    isolated([](const std::string &) {
        Tarvod server({"--plain"});
        // A key in a reader is there, but the given key is used.
        pcsctest::ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        ASSERT_EQ(tarvo_inittarvo(false), 0);
        // Not connected yet.
        EXPECT_EQ(tarvo_auth(nullptr, 200, nullptr, nullptr, nullptr), TARVO_ENOTCONN);
        EXPECT_EQ(lastError(), "Not connected");
        ASSERT_EQ(tarvo_connect("localhost", server.port().c_str(), nullptr), 0);
        // A network key nobody answers for.
        TokenInfo *nobody = netkeytest::networkInfo("127.0.0.1", "9");
        EXPECT_EQ(tarvo_auth(nullptr, 200, nullptr, nullptr, nobody), TARVO_ENOTOKEN);
        EXPECT_EQ(lastError(), "No VEXLOR token found");
        vxtoken_freeTokenInfo(nobody);
        tarvo_close();
        tarvo_cleanup();
    });
}

// The key in a reader (found by the library's own search), taken out of
// the reader during the session: the removal reaches the callback once, on
// the watch thread.
TEST(TarvoAuthReader, RemovedKeyReachesTheCallback)
{
    isolated([](const std::string &) {
        Peers peers(true, true);
        EXPECT_EQ(tarvo_gettokenstatus(), 1);
        Code code{"2468"};
        tarvo_set_password_function(giveCode, &code);
        Removal removal;
        removal.caller = std::this_thread::get_id();
        std::vector<tarvo_DirInfo> roots;
        ASSERT_EQ(tarvo_auth(&roots, kKeySearchMs, onRemoval, &removal, nullptr), 0)
            << lastError() << peers.keys.logs();
        // A later ticket authentication that keeps the key and brings no
        // callback of its own (as the vault calls make) leaves the
        // application's watch in place.
        long tid = 0;
        EXPECT_EQ(tarvo_vexlor_auth(1000, nullptr, nullptr, nullptr, &tid, true), TARVO_OK) << lastError();
        // The watch has looked at the key again since, and found it there.
        const size_t afterTicket = watchprobe::mark();
        EXPECT_TRUE(
            pcsctest::waitFor([&] { return watchprobe::lookedAgainSince(afterTicket) || removal.calls > 0; }, 30s));
        EXPECT_EQ(removal.calls, 0) << "reported with the key in the reader";
        ASSERT_TRUE(peers.keys.reader().eject());
        EXPECT_TRUE(pcsctest::waitFor([&] { return removal.calls.load() > 0; }, 5s));
        // The watch ends with its report: once it is joined nothing more
        // can come.
        tarvo::stopWatch();
        EXPECT_EQ(removal.calls, 1);
        EXPECT_TRUE(removal.onOtherThread);
        EXPECT_EQ(tarvo_gettokenstatus(), 0);
        // Key commands now report the key as gone.
        halvane::SecretBytes plain;
        std::string wrapped;
        EXPECT_EQ(tarvo::newFileKey(plain, wrapped), TARVO_ENOTOKEN);
        EXPECT_EQ(lastError(), "Token was removed");
        // The next authentication finds no key.
        tarvo_close();
        ASSERT_EQ(tarvo_connect("localhost", peers.server.port().c_str(), "127.0.0.1"), 0);
        EXPECT_EQ(tarvo_auth(&roots, 300, onRemoval, &removal, nullptr), TARVO_ENOTOKEN);
        EXPECT_EQ(lastError(), "No VEXLOR token found");
        EXPECT_EQ(removal.calls, 1);
    });
}

}  // namespace
