// User commands: the session opens with the key alone, private records need
// the access code, records persist in the state folder.
#include <gtest/gtest.h>

#include "support.h"
#include "vadidi/files.h"

namespace vadidi::test {
namespace {

using End = ScriptedClient::Result::End;

// The key's serial, which also names the user's folder under the state directory's "users" path
// when the test reads a record from disk.
constexpr char kSerial[] = "0011223344556677";
// The record name whose writes and reads count a proof of the access code in these tests; its hex
// form names its file on disk.
constexpr char kPrivate[] = "__user_certs__";
// The record name whose reads and writes report no code proof, in this session and in later ones.
constexpr char kPublic[] = "UNSECURE_READ__user_certs__";

// Members are destroyed in reverse order, so `client` goes before the `conn` it was built on.
struct UserSession {
    std::unique_ptr<RawClient> conn;
    std::unique_ptr<ScriptedClient> client;
    ScriptedClient::Result opened;
};

// Connects over TLS to the fixture's server, throws when no connection comes up, and starts the
// user commands with `code` as the access code. The outcome of the start is left in `opened` for
// the caller to check.
UserSession open(FrontEndFixture &fe, keysim::InProcessKey &key, const std::string &code)
{
    UserSession s;
    s.conn = RawClient::connect(RawClient::Mode::Tls, fe.server().tlsPort());
    if (!s.conn)
        throw std::runtime_error("cannot connect");
    s.client = std::make_unique<ScriptedClient>(*s.conn, key);
    // The code is set before `start`, so a server that asks for it when the session opens gets it
    // (see the "usercommands-code=open" case below).
    s.client->code = code;
    s.opened = s.client->start(handler::kUserCommands);
    return s;
}

// Deterministic bytes that differ from a run of zeros: byte i is (i*7+3) mod 256, for example i=0
// gives 3, i=1 gives 10 and i=37 gives 262-256=6.
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

TEST(FrontEndUserCommands, PublicRecordsNeedNoCodePrivateOnesDo)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    enroll(fe.store(), kSerial, "1234");
    UserSession s = open(fe, *key, "1234");
    ASSERT_EQ(s.opened.end, End::UserCommandsOk);
    EXPECT_EQ(s.opened.codeProofs, 0);

    auto pub = s.client->getUserData(kPublic);
    ASSERT_EQ(pub.end, End::UserData);
    EXPECT_TRUE(pub.userData.empty());  // never written: an empty record
    EXPECT_EQ(pub.codeProofs, 0);

    // The private record is 200000 bytes, which still fits the 1 << 20 (1048576) byte read limit
    // used on the file below.
    const Bytes full = pattern(200000), copy = pattern(5000);
    auto w1 = s.client->setUserData(kPrivate, full);
    ASSERT_EQ(w1.end, End::UserCommandsOk);
    EXPECT_EQ(w1.codeProofs, 1);  // proven on the first protected request
    auto w2 = s.client->setUserData(kPublic, copy);
    ASSERT_EQ(w2.end, End::UserCommandsOk);
    EXPECT_EQ(w2.codeProofs, 0);
    auto r = s.client->getUserData(kPrivate);
    ASSERT_EQ(r.end, End::UserData);
    EXPECT_EQ(r.userData, full);
    ASSERT_TRUE(s.client->closeUserCommands());
    s.conn->close();

    // The fixture's log of session 1. `recordsWritten` lists the names in the order they were
    // written.
    auto record = fe.record(1);
    EXPECT_EQ(record.end, "closed by the client's report");
    EXPECT_TRUE(record.codeProven);
    EXPECT_EQ(record.recordsWritten, (std::vector<std::string>{kPrivate, kPublic}));

    // On disk, under the hex of the record's name.
    std::string why;
    // The file sits under users/<serial>/records/<hex of the name> in the state directory and
    // holds the bytes exactly as written.
    auto onDisk =
        files::readAll(fe.stateDir() + "/users/" + kSerial + "/records/" + toHex(view(kPrivate)), 1 << 20, &why);
    ASSERT_TRUE(onDisk) << why;
    EXPECT_EQ(*onDisk, full);

    // A later session reads them back.
    UserSession again = open(fe, *key, "1234");
    auto back = again.client->getUserData(kPublic);
    ASSERT_EQ(back.end, End::UserData);
    EXPECT_EQ(back.userData, copy);
    auto priv = again.client->getUserData(kPrivate);
    ASSERT_EQ(priv.end, End::UserData);
    EXPECT_EQ(priv.codeProofs, 1);
    EXPECT_EQ(priv.userData, full);
}

TEST(FrontEndUserCommands, AWrongCodeFailsTheRequestButNotTheSession)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    enroll(fe.store(), kSerial, "1234");
    // A wrong code still opens the session, because the code is only tested by the first protected
    // request.
    UserSession s = open(fe, *key, "0000");
    ASSERT_EQ(s.opened.end, End::UserCommandsOk);
    auto refused = s.client->setUserData(kPrivate, view("secret"));
    // The refusal is a final 402 and nothing is stored. The same session then succeeds once `code`
    // is corrected, so the connection stays usable.
    ASSERT_EQ(refused.end, End::Final);
    EXPECT_EQ(refused.statusCode, 402);
    EXPECT_EQ(refused.status, status::kFail);
    std::string why;
    EXPECT_FALSE(fe.store().readRecord(kSerial, view(kPrivate), &why));

    s.client->code = "1234";
    auto ok = s.client->setUserData(kPrivate, view("secret"));
    EXPECT_EQ(ok.end, End::UserCommandsOk);
    EXPECT_EQ(fe.store().readRecord(kSerial, view(kPrivate), &why),
              Bytes(view("secret").begin(), view("secret").end()));
}

TEST(FrontEndUserCommands, KeysWithoutAUserAreNotRegistered)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    // No `enroll` for this serial, so the session ends at the start with a final 404.
    UserSession s = open(fe, *key, "1234");
    ASSERT_EQ(s.opened.end, End::Final);
    EXPECT_EQ(s.opened.statusCode, 404);
    EXPECT_EQ(s.opened.text, "Key is not registered");
}

TEST(FrontEndUserCommands, ScriptedBehaviour)
{
    {
        // With "missing-record=404", reading an unwritten record gives a 404 instead of the empty
        // record seen in the first test. After a write it reads back normally.
        FrontEndFixture fe({"missing-record=404"});
        auto key = makeKey(kSerial);
        enroll(fe.store(), kSerial, "1234");
        UserSession s = open(fe, *key, "1234");
        auto missing = s.client->getUserData(kPublic);
        ASSERT_EQ(missing.end, End::Final);
        EXPECT_EQ(missing.statusCode, 404);
        EXPECT_EQ(missing.text, "No such record");
        EXPECT_EQ(s.client->setUserData(kPublic, view("x")).end, End::UserCommandsOk);
        EXPECT_EQ(s.client->getUserData(kPublic).userData, Bytes{'x'});
    }
    {
        // Here the code is proven when the session opens (one proof), so a later private write
        // counts none.
        FrontEndFixture fe({"usercommands.usercommands-code=open"});
        auto key = makeKey(kSerial);
        enroll(fe.store(), kSerial, "1234");
        UserSession s = open(fe, *key, "1234");
        ASSERT_EQ(s.opened.end, End::UserCommandsOk);
        EXPECT_EQ(s.opened.codeProofs, 1);
        EXPECT_EQ(s.client->setUserData(kPrivate, view("x")).codeProofs, 0);
    }
    {
        // The limit is inclusive: 10 bytes are stored, while 11 bytes end in a final 500 "Record
        // too large".
        FrontEndFixture fe({"record-limit=10"});
        auto key = makeKey(kSerial);
        enroll(fe.store(), kSerial, "1234");
        UserSession s = open(fe, *key, "1234");
        EXPECT_EQ(s.client->setUserData(kPrivate, Bytes(10, 1)).end, End::UserCommandsOk);
        auto big = s.client->setUserData(kPrivate, Bytes(11, 1));
        ASSERT_EQ(big.end, End::Final);
        EXPECT_EQ(big.statusCode, 500);
        EXPECT_EQ(big.text, "Record too large");
    }
}

}  // namespace
}  // namespace vadidi::test
