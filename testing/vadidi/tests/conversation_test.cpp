// Whole operations against the front end over TLS, driven by a scripted
// client with a simulated key: what the front end sends, in which order, and
// what it keeps.
#include <gtest/gtest.h>

#include "SRPGroup.h"
#include "support.h"
#include "vadidi/codes.h"

namespace vadidi::test {
namespace {

using End = ScriptedClient::Result::End;

// kSerial is the key enrolled in most tests; kOtherSerial and a third serial serve only as
// replacement keys in copytoken.
constexpr char kSerial[] = "0011223344556677";
constexpr char kOtherSerial[] = "8899AABBCCDDEEFF";

// Throws instead of returning null, so a failed connection ends the test at once and callers never
// check.
std::unique_ptr<RawClient> tls(FrontEndFixture &fe)
{
    auto c = RawClient::connect(RawClient::Mode::Tls, fe.server().tlsPort());
    if (!c)
        throw std::runtime_error("cannot connect");
    return c;
}

// One operation on a fresh connection.
ScriptedClient::Result operate(FrontEndFixture &fe, keysim::InProcessKey &key, std::int64_t handler,
                               const std::optional<std::string> &ticket = std::nullopt,
                               const std::function<void(ScriptedClient &)> &setUp = {})
{
    // Each operation opens a new connection, so anything carried from one operation to the next
    // lives only in the fixture's store and in the simulated key.
    auto conn = tls(fe);
    ScriptedClient client(*conn, key);
    // setUp runs before start, so the code, new code and other choices are in place before the
    // first message is sent.
    if (setUp)
        setUp(client);
    return client.start(handler, ticket);
}

void expectStatus(const ScriptedClient::Result &r, std::int64_t code, const std::string &text)
{
    // ASSERT so that a conversation that closed or broke stops here before *r.statusCode is read.
    ASSERT_EQ(r.end, End::Final);
    ASSERT_TRUE(r.statusCode);
    EXPECT_EQ(*r.statusCode, code);
    // The status is kOk exactly for codes 200 to 299 and kFail for any other.
    EXPECT_EQ(r.status, code >= 200 && code < 300 ? status::kOk : status::kFail);
    EXPECT_EQ(r.text.value_or("<none>"), text);
    // The streamed message, and so front(), is evaluated only when the assertion fails, that is
    // when the vector is not empty.
    EXPECT_TRUE(r.refusedApdus.empty()) << r.refusedApdus.front();
}

// Whether the front end logged a line holding text (it logs as it goes; the
// operation has ended when its client has its final status).
bool logHas(FrontEndFixture &fe, const std::string &text)
{
    // A plain substring search over every logged line so far.
    for (const std::string &line : fe.logLines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

std::int64_t failuresOf(FrontEndFixture &fe)
{
    std::string why;
    // value() throws if the user is not in the store, which ends the test with an exception.
    return fe.store().loadUser(kSerial, &why).value().failures;
}

// Builds the client's opening message by hand: the ATR and the key's reply to the SELECT go into
// an Init card message, wrapped for the key's ssid under the given handler, in an envelope with
// ids 1 and 2.
Bytes firstMessage(FrontEndFixture &fe, std::int64_t handler)
{
    auto conn = tls(fe);
    auto key = makeKey(kSerial);
    Bytes select = hexBytes("00A404000A A0000004910000000101");
    CardMessage init;
    init.kind = CardMessage::Kind::Init;
    init.atr = key->atr();
    init.selectReply = key->transmit(select);
    conn->send(Envelope{1, 2, encodeSession(Session{ssid::kKey, handler, encodeCard(init), {}, {}, {}})});
    Envelope e;
    // Anything other than an envelope as the first reply gives empty bytes, which cannot match any
    // expected string.
    if (conn->receive(e) != RawClient::Got::Envelope)
        return {};
    return e.data;
}

TEST(FrontEndFirstMessage, IsTheKeyIdentityOrAFinalStatus)
{
    struct Case {
        std::int64_t handler;
        std::vector<std::string> knobs;
        const char *expected;
    };
    // No operation has this handler number.
    constexpr std::int64_t kUnassignedHandler = 11;
    // The three normal rows differ only in the byte carrying the handler. With final-payload=off
    // the text field disappears from the status message, which shrinks by the text's length.
    const Case cases[] = {
        // messageToCard GET IDENTITY on the key's channel under the operation's handler.
        {handler::kAuth, {}, "BF 32 10 A0 0E 80 01 01 81 01 01 82 06 81 04 80 D8 01 00"},
        {handler::kUserCommands, {}, "BF 32 10 A0 0E 80 01 01 81 01 11 82 06 81 04 80 D8 01 00"},
        {handler::kChangePassword, {}, "BF 32 10 A0 0E 80 01 01 81 01 0F 82 06 81 04 80 D8 01 00"},
        // A scripted failure comes at once: ssid 0, fail, the code and its text.
        {handler::kAuth,
         {"status=503"},
         "BF 32 24 A0 22 80 01 00 81 01 01 82 13 53 65 72 76 69 63 65 20 75 6E 61 76 61 69 6C 61 62 6C 65 "
         "83 01 01 84 02 01 F7"},
        {handler::kAuth, {"status=404", "final-payload=off"}, "BF 32 0F A0 0D 80 01 00 81 01 01 83 01 01 84 02 01 94"},
        // An unassigned handler starts no operation.
        {kUnassignedHandler,
         {},
         "BF 32 28 A0 26 80 01 00 81 01 0B 82 17 4F 70 65 72 61 74 69 6F 6E 20 6E 6F 74 20 73 75 70 70 6F 72 74 65 64 "
         "83 01 01 84 02 01 F5"},
    };
    for (const Case &c : cases) {
        // A fresh fixture for each case, so one case's knobs never reach another.
        FrontEndFixture fe(c.knobs);
        EXPECT_EQ(spacedHex(firstMessage(fe, c.handler)), c.expected) << c.handler;
    }
}

TEST(FrontEndFirstMessage, RepliesCarryTheClientsEnvelopeIdentifiers)
{
    FrontEndFixture fe;
    auto conn = tls(fe);
    auto key = makeKey(kSerial);
    CardMessage init;
    init.kind = CardMessage::Kind::Init;
    init.atr = key->atr();
    // Init here carries no SELECT reply; the front end still answers, and its reply must echo both
    // of the client's ids, 4242 and 0x2a.
    conn->send(Envelope{4242, 0x2a, encodeSession(Session{ssid::kKey, 1, encodeCard(init), {}, {}, {}})});
    Envelope e;
    ASSERT_EQ(conn->receive(e), RawClient::Got::Envelope);
    EXPECT_EQ(e.sessionId, 4242);
    EXPECT_EQ(e.transparentId, 0x2a);
}

TEST(FrontEndAuth, WritesANewTicketRegistersThePresentedOneAndHandsOutASessionKey)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    const std::string ticket = "My%20Shop:2a";
    std::string after;
    // The empty setUp leaves the code unset; the ticket has no ":p", so no code proof is run
    // (codeProofs 0).
    auto r = operate(fe, *key, handler::kAuth, ticket, [&](ScriptedClient &) {});
    expectStatus(r, 200, "OK");
    EXPECT_EQ(r.codeProofs, 0);
    EXPECT_EQ(r.sessionKey.size(), 32u);

    auto conn = tls(fe);
    ScriptedClient reader(*conn, *key);
    // Read back on a new connection: the key now holds a different ticket.
    after = reader.keyTicket();
    EXPECT_NE(after, ticket);
    // rfind at position 0 is a prefix test: the new ticket keeps the still-encoded service and the
    // id as eight zero-padded hex digits, then a colon and more.
    EXPECT_EQ(after.rfind("My%20Shop:0000002a:", 0), 0u) << after;

    std::string why;
    // The registry is keyed by the ticket that was presented, not the new one, and stores the
    // service still percent-encoded.
    auto entry = fe.store().tickets().find(ticket, &why);
    ASSERT_TRUE(entry) << why;
    EXPECT_EQ(entry->transparentId, 0x2au);
    EXPECT_EQ(entry->service, "My%20Shop");
    EXPECT_EQ(entry->serial, kSerial);
    // Only the digest of the newly written ticket is kept, not the ticket itself.
    EXPECT_EQ(entry->issuedSha256, TicketRegistry::digest(after));
    EXPECT_FALSE(entry->codeProven);
    // The write of the new ticket went through the applet's authenticated session.
    bool wroteTicket = false;
    // An APDU sent as MessageToCard whose first two bytes are 80 DA counts as the ticket write.
    for (const auto &[kind, apdu] : r.apdus)
        wroteTicket |=
            kind == CardMessage::Kind::MessageToCard && apdu.size() > 2 && apdu[0] == 0x80 && apdu[1] == 0xDA;
    EXPECT_TRUE(wroteTicket);
    // Record 1 belongs to the first operation on this fixture.
    EXPECT_EQ(fe.record(1).end, "final");
}

TEST(FrontEndAuth, TicketAskingForTheCodeNeedsTheEnrolledCode)
{
    struct Case {
        bool enrolled;
        const char *code;
        std::int64_t status;
        const char *text;
    };
    const Case cases[] = {
        {true, "1234", 200, "OK"},
        {true, "9999", 402, "Wrong access code"},
        {false, "1234", 404, "Key is not registered"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        FrontEndFixture fe;
        auto key = makeKey(kSerial);
        // Without enrollment the user does not exist, so even the right code ends in 404.
        if (c.enrolled)
            enroll(fe.store(), kSerial, "1234");
        const std::string ticket = "My%20Shop:p:2a";
        auto r = operate(fe, *key, handler::kAuth, ticket, [&](ScriptedClient &s) { s.code = c.code; });
        expectStatus(r, c.status, c.text);
        std::string why;
        auto entry = fe.store().tickets().find(ticket, &why);
        // A registry entry appears only when the operation succeeds, and a ":p" ticket then
        // records the code as proven.
        EXPECT_EQ(entry.has_value(), c.status == 200);
        if (entry) {
            EXPECT_TRUE(entry->codeProven);
        }
        if (c.enrolled) {
            // One wrong code adds one failure, and a right code leaves the count at 0.
            EXPECT_EQ(failuresOf(fe), c.status == 200 ? 0 : 1);
        }
        // The proof's opening message is the protocol's own example.
        if (c.enrolled) {
            bool sawInit = false;
            for (const Bytes &raw : r.raw)
                sawInit |= spacedHex(raw) == "BF 32 0C A0 0A 80 01 05 81 01 0A 82 02 80 00";
            EXPECT_TRUE(sawInit);
        }
    }
}

TEST(FrontEndAuth, WrongCodesInARowLockTheCode)
{
    // With max-failures=2 the first wrong code counts 1 and gets 402, the second reaches 2 and
    // gets 403, after which even the right code is refused before any proof starts.
    FrontEndFixture fe({"max-failures=2"});
    auto key = makeKey(kSerial);
    enroll(fe.store(), kSerial, "1234");
    auto wrong = [](ScriptedClient &s) { s.code = "0000"; };
    expectStatus(operate(fe, *key, handler::kAuth, "s:p:1", wrong), 402, "Wrong access code");
    expectStatus(operate(fe, *key, handler::kAuth, "s:p:1", wrong), 403, "Access code is locked");
    auto right = operate(fe, *key, handler::kAuth, "s:p:1", [](ScriptedClient &s) { s.code = "1234"; });
    expectStatus(right, 403, "Access code is locked");
    EXPECT_EQ(right.codeProofs, 0);  // no proof is even started
}

TEST(FrontEndAuth, TicketWithAtIsRegisteredButNotReplaced)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    const std::string ticket = "pay@bank:1f";
    // An '@' in the ticket (ccw) keeps the key's ticket unchanged.
    expectStatus(operate(fe, *key, handler::kAuth, ticket), 200, "OK");
    auto conn = tls(fe);
    ScriptedClient reader(*conn, *key);
    EXPECT_EQ(reader.keyTicket(), ticket);
    std::string why;
    auto entry = fe.store().tickets().find(ticket, &why);
    ASSERT_TRUE(entry);
    // No new ticket was issued, so no digest is stored.
    EXPECT_FALSE(entry->issuedSha256);
}

TEST(FrontEndAuth, KeyOfAnotherIssuerIsRefused)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial, false, hexBytes("0102030405060708"));
    // The key is refused with 422 before anything reaches the ticket registry, which stays empty.
    expectStatus(operate(fe, *key, handler::kAuth, "shop:1"), 422, "Key could not be verified");
    std::string why;
    EXPECT_TRUE(fe.store().tickets().list(&why).empty());
}

TEST(FrontEndSrp, ClientChallengeZeroModuloNIsRefused)
{
    auto N = vxtoken::positiveTwosComplement(vxtoken::defaultModulus());
    auto twoN = vxtoken::positiveTwosComplement(vxtoken::defaultModulus() * 2);
    // 0, N and 2N are all 0 modulo N; each is refused before the host sends its challenge, yet
    // counts as one failed attempt.
    for (const Bytes &A : {Bytes{0x00}, Bytes(N.begin(), N.end()), Bytes(twoN.begin(), twoN.end())}) {
        FrontEndFixture fe;
        auto key = makeKey(kSerial);
        enroll(fe.store(), kSerial, "1234");
        auto r = operate(fe, *key, handler::kAuth, "s:p:1", [&](ScriptedClient &s) {
            s.code = "1234";
            s.forcedA = A;
        });
        expectStatus(r, 402, "Wrong access code");
        EXPECT_EQ(r.codeProofs, 0);  // no host challenge for such an A
        EXPECT_EQ(failuresOf(fe), 1);
    }
}

TEST(FrontEndChangePassword, TheNewVerifierReplacesTheCode)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    enroll(fe.store(), kSerial, "1111");
    // One proof of the old code and one new verifier; afterwards the new code opens auth and the
    // old one gets 402.
    auto r = operate(fe, *key, handler::kChangePassword, std::nullopt, [](ScriptedClient &s) {
        s.code = "1111";
        s.newCode = "2222";
    });
    expectStatus(r, 200, "OK");
    EXPECT_EQ(r.codeProofs, 1);
    EXPECT_EQ(r.newVerifiers, 1);
    expectStatus(operate(fe, *key, handler::kAuth, "s:p:1", [](ScriptedClient &s) { s.code = "2222"; }), 200, "OK");
    expectStatus(operate(fe, *key, handler::kAuth, "s:p:1", [](ScriptedClient &s) { s.code = "1111"; }), 402,
                 "Wrong access code");
}

TEST(FrontEndChangePassword, ACorruptedVerifierLeavesTheOldCode)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    enroll(fe.store(), kSerial, "1111");
    auto r = operate(fe, *key, handler::kChangePassword, std::nullopt, [](ScriptedClient &s) {
        s.code = "1111";
        s.newCode = "2222";
        // The front end cannot open the tampered verifier, answers 500, and keeps the old
        // verifier, so "1111" still works.
        s.corruptVerifier = true;
    });
    expectStatus(r, 500, "New code could not be read");
    expectStatus(operate(fe, *key, handler::kAuth, "s:p:1", [](ScriptedClient &s) { s.code = "1111"; }), 200, "OK");
}

TEST(FrontEndChangePassword, ASetCodeIsNotReplacedWithoutItsProof)
{
    {
        // The steps leave out the code proof, so a key with a code set gets 403 and the client is
        // never asked for a verifier.
        FrontEndFixture fe({"changepassword.steps=key-auth,new-code"});
        auto key = makeKey(kSerial);
        enroll(fe.store(), kSerial, "1111");
        auto r =
            operate(fe, *key, handler::kChangePassword, std::nullopt, [](ScriptedClient &s) { s.newCode = "2222"; });
        expectStatus(r, 403, "A new code needs the current code proven first");
        EXPECT_EQ(r.newVerifiers, 0);
    }
    {
        // Asked anyway (for testing a client): the box opens under the shared
        // key, and is refused all the same.
        FrontEndFixture fe({"changepassword.steps=key-auth,new-code", "verifier-without-proof=on"});
        auto key = makeKey(kSerial);
        enroll(fe.store(), kSerial, "1111");
        auto r =
            operate(fe, *key, handler::kChangePassword, std::nullopt, [](ScriptedClient &s) { s.newCode = "2222"; });
        // The verifier is sent and opened but still refused, and the old code stays valid.
        expectStatus(r, 403, "New code refused: the current code was not proven");
        EXPECT_EQ(r.newVerifiers, 1);
        EXPECT_TRUE(logHas(fe, "new verifier opened under the new-verifier key"));
        expectStatus(operate(fe, *key, handler::kAuth, "s:p:1", [](ScriptedClient &s) { s.code = "1111"; }), 200, "OK");
    }
}

TEST(FrontEndFirstCode, SetWithoutAProofUnderTheSharedKey)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    // newuser registers the key with no code, so the following setpassword has nothing to prove
    // and takes the verifier under the shared new-verifier key.
    expectStatus(operate(fe, *key, handler::kNewUser), 200, "OK");  // newuser: registered without a code
    auto r = operate(fe, *key, handler::kSetPassword, std::nullopt, [](ScriptedClient &s) { s.newCode = "5555"; });
    expectStatus(r, 200, "OK");
    EXPECT_EQ(r.codeProofs, 0);
    EXPECT_EQ(r.newVerifiers, 1);
    EXPECT_TRUE(logHas(fe, "new verifier opened under the new-verifier key"));
    expectStatus(operate(fe, *key, handler::kAuth, "s:p:1", [](ScriptedClient &s) { s.code = "5555"; }), 200, "OK");

    // Now that a code is set, setpassword proves it first and the new
    // verifier travels under the proof's key.
    auto again = operate(fe, *key, handler::kSetPassword, std::nullopt, [](ScriptedClient &s) {
        s.code = "5555";
        s.newCode = "6666";
    });
    expectStatus(again, 200, "OK");
    EXPECT_EQ(again.codeProofs, 1);
    EXPECT_TRUE(logHas(fe, "new verifier opened under the session key"));
    expectStatus(operate(fe, *key, handler::kAuth, "s:p:1", [](ScriptedClient &s) { s.code = "6666"; }), 200, "OK");
}

TEST(FrontEndFirstCode, ABoxUnderAnotherKeyIsRefused)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    expectStatus(operate(fe, *key, handler::kNewUser), 200, "OK");
    auto r = operate(fe, *key, handler::kSetPassword, std::nullopt, [](ScriptedClient &s) {
        s.newCode = "5555";
        // The box is sealed under a key the front end does not share, so it cannot be opened and
        // no code is stored.
        s.newVerifierKey = Bytes(32, 0x5A);
    });
    expectStatus(r, 500, "New code could not be read");
    std::string why;
    auto u = fe.store().loadUser(kSerial, &why);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->code) << "nothing was stored";
}

TEST(FrontEndRecovery, SetUpThenEmployTheRecoveryCode)
{
    // The iteration count in the recovery request comes from this knob.
    FrontEndFixture fe({"recovery-iterations=20000"});
    auto key = makeKey(kSerial);
    enroll(fe.store(), kSerial, "1111");
    auto setup = operate(fe, *key, handler::kSetupRecovery, std::nullopt, [](ScriptedClient &s) {
        s.code = "1111";
        s.newCode = "rec-42";
    });
    expectStatus(setup, 200, "OK");
    ASSERT_TRUE(setup.recovery);
    EXPECT_EQ(setup.recovery->data, hexBytes("80D8110120"));
    EXPECT_EQ(setup.recovery->keyLength, 32);
    EXPECT_EQ(setup.recovery->numIterations, 20000);
    // The salt is 16 bytes, is stored with the user as recoveryKeySalt, and is sent unchanged when
    // the recovery is employed, so both sides derive the same key from the recovery code.
    EXPECT_EQ(setup.recovery->salt.size(), 16u);
    // Setup leaves a recovery digest on the key itself, which the key checks later.
    EXPECT_FALSE(key->engine().card().recoveryDigest.empty());
    std::string why;
    auto user = fe.store().loadUser(kSerial, &why);
    ASSERT_TRUE(user && user->recoveryCode);
    EXPECT_EQ(user->recoveryKeySalt, setup.recovery->salt);

    auto wrong = operate(fe, *key, handler::kEmployRecovery, std::nullopt, [](ScriptedClient &s) {
        s.code = "rec-41";
        s.newCode = "3333";
    });
    // A wrong recovery code gets 402; the right one then sets "3333" as the new access code.
    expectStatus(wrong, 402, "Wrong recovery code");

    auto employ = operate(fe, *key, handler::kEmployRecovery, std::nullopt, [](ScriptedClient &s) {
        s.code = "rec-42";
        s.newCode = "3333";
    });
    expectStatus(employ, 200, "OK");
    ASSERT_TRUE(employ.recovery);
    EXPECT_EQ(employ.recovery->data, hexBytes("80D8110220"));
    EXPECT_EQ(employ.recovery->salt, setup.recovery->salt);
    expectStatus(operate(fe, *key, handler::kAuth, "s:p:1", [](ScriptedClient &s) { s.code = "3333"; }), 200, "OK");
}

TEST(FrontEndRecovery, TheKeyChecksTheRecoveryKey)
{
    // The recovery-code proof is skipped here so that only the key decides.
    FrontEndFixture fe({"employrecovery.steps=key-auth,recovery-verify", "recovery-iterations=10000"});
    auto key = makeKey(kSerial);
    enroll(fe.store(), kSerial, "1111");
    // Before setup the user has no recovery key, so employrecovery gets 403 whatever code is
    // given.
    expectStatus(operate(fe, *key, handler::kEmployRecovery, std::nullopt, [](ScriptedClient &s) { s.code = "x"; }),
                 403, "No recovery key is set for this key");
    expectStatus(operate(fe, *key, handler::kSetupRecovery, std::nullopt,
                         [](ScriptedClient &s) {
                             s.code = "1111";
                             s.newCode = "rec";
                         }),
                 200, "OK");
    expectStatus(operate(fe, *key, handler::kEmployRecovery, std::nullopt, [](ScriptedClient &s) { s.code = "nope"; }),
                 402, "Wrong recovery code");
    expectStatus(operate(fe, *key, handler::kEmployRecovery, std::nullopt, [](ScriptedClient &s) { s.code = "rec"; }),
                 200, "OK");
}

TEST(FrontEndRecovery, AKeyLengthTheClientRefusesEndsTheConversation)
{
    // The front end sends 265 as the key length, which the client refuses by closing the
    // connection.
    FrontEndFixture fe({"recovery-key-length=265"});
    auto key = makeKey(kSerial);
    enroll(fe.store(), kSerial, "1111");
    auto r = operate(fe, *key, handler::kSetupRecovery, std::nullopt, [](ScriptedClient &s) {
        s.code = "1111";
        s.newCode = "rec";
    });
    EXPECT_EQ(r.end, End::Closed);
    ASSERT_TRUE(r.recovery);
    EXPECT_EQ(r.recovery->keyLength, 265);
    // The record shows the connection closed without any final status.
    EXPECT_EQ(fe.record(1).end, "closed");
    EXPECT_FALSE(fe.record(1).status);
}

TEST(FrontEndCopyToken, TheIdentityMovesToEachReplacementKey)
{
    // Two replacement keys are always offered; the replace knob decides how many are used, and the
    // serial ends up on the last one used.
    for (int replacements : {1, 2}) {
        SCOPED_TRACE(replacements);
        FrontEndFixture fe({"replace=" + std::to_string(replacements)});
        auto first = makeKey(kSerial);
        auto second = makeKey(kOtherSerial);
        auto third = makeKey("1111222233334444");
        enroll(fe.store(), kSerial, "1111");
        auto r = operate(fe, *first, handler::kCopyToken, std::nullopt, [&](ScriptedClient &s) {
            s.code = "1111";
            s.replacementKeys = {second.get(), third.get()};
        });
        expectStatus(r, 200, "OK");
        EXPECT_EQ(r.replacements, replacements);
        keysim::InProcessKey &last = replacements == 1 ? *second : *third;
        EXPECT_EQ(toHex(last.engine().card().serial), toHex(*fromHex(kSerial)));
        bool saved = false, sent = false;
        for (const auto &[kind, apdu] : r.apdus) {
            // The SaveCardReply must match these bytes exactly; a SendSavedData of 56 bytes is
            // recognised by the bytes at offsets 4 and 5.
            saved |= kind == CardMessage::Kind::SaveCardReply && apdu == hexBytes("80D82100");
            sent |= kind == CardMessage::Kind::SendSavedData && apdu.size() == 56 && apdu[4] == 0x33 && apdu[5] == 0x32;
        }
        EXPECT_TRUE(saved && sent);
    }
}

TEST(FrontEndKeyOperations, DeleteTokenBlanksTheKeyAndForgetsTheUser)
{
    FrontEndFixture fe;
    auto key = makeKey(kSerial);
    enroll(fe.store(), kSerial, "1111");
    std::string why;
    // An extra record is stored first, so the empty list afterwards shows that the operation
    // removes every record for the serial, not only the user.
    ASSERT_TRUE(fe.store().writeRecord(kSerial, view("__user_certs__"), view("x"), &why));
    expectStatus(operate(fe, *key, handler::kDeleteToken, std::nullopt, [](ScriptedClient &s) { s.code = "1111"; }),
                 200, "OK");
    EXPECT_FALSE(key->engine().card().personalised);
    EXPECT_FALSE(fe.store().loadUser(kSerial, &why));
    EXPECT_TRUE(fe.store().listRecords(kSerial).empty());
}

TEST(FrontEndKeyOperations, DeleteCodeIsConfirmedOnAKeyWithADisplay)
{
    for (bool refuse : {false, true}) {
        FrontEndFixture fe;
        auto key = makeKey(kSerial, true);
        auto config = key->engine().config();
        // confirmRefuse makes the simulated key refuse the confirmation on its display.
        config.confirmRefuse = refuse;
        key->engine().setConfig(config);
        enroll(fe.store(), kSerial, "1111");
        auto r = operate(fe, *key, handler::kDeleteCode, std::nullopt, [](ScriptedClient &s) { s.code = "1111"; });
        if (refuse) {
            expectStatus(r, 603, "User has cancelled the operation");
        } else {
            expectStatus(r, 200, "OK");
        }
        std::string why;
        // The code survives only when the user refuses (603).
        EXPECT_EQ(fe.store().loadUser(kSerial, &why)->code.has_value(), refuse);
        bool confirmed = false;
        for (const auto &[kind, apdu] : r.apdus)
            confirmed |= apdu.size() > 4 && apdu[1] == 0xD8 && apdu[2] == 0x40;
        EXPECT_TRUE(confirmed);
    }
}

TEST(FrontEndKeyOperations, CreateTokenPersonalisesABlankKeyAndRegistersIt)
{
    FrontEndFixture fe;
    keysim::NewCardOptions blank;
    blank.serial = *fromHex(kSerial);
    blank.blank = true;
    // A blank simulated key with the given serial, not yet personalised.
    keysim::InProcessKey key({}, blank);
    ASSERT_FALSE(key.engine().card().personalised);
    expectStatus(operate(fe, key, handler::kCreateToken), 200, "OK");
    EXPECT_TRUE(key.engine().card().personalised);
    std::string why;
    auto u = fe.store().loadUser(kSerial, &why);
    ASSERT_TRUE(u);
    // createtoken registers the user without any code.
    EXPECT_FALSE(u->code);
    // Without a code the operations that prove one are refused (setpassword
    // sets a first one instead).
    expectStatus(operate(fe, key, handler::kNewKeySet), 403, "No access code is set for this key");
    expectStatus(operate(fe, key, handler::kChangePassword), 403, "No access code is set for this key");
}

TEST(FrontEndStatus, ScriptedStatusesAndTexts)
{
    struct Case {
        std::vector<std::string> knobs;
        std::int64_t status;
        std::optional<std::string> text;
        bool stepsRun;
    };
    // Here the 2xx scripted status is sent after the steps run, whereas auth-scoped 408 and 422
    // come at once; a changepassword-scoped status does not affect auth, final-payload=off drops
    // the text, and 422 without text= gets its default text.
    const Case cases[] = {
        {{"status=201", "text=Done"}, 201, std::string("Done"), true},
        {{"auth.status=408", "text=Later"}, 408, std::string("Later"), false},
        {{"changepassword.status=503"}, 200, std::string("OK"), true},
        {{"final-payload=off"}, 200, std::nullopt, true},
        {{"status=422"}, 422, std::string("Key could not be verified"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.knobs.front());
        FrontEndFixture fe(c.knobs);
        auto key = makeKey(kSerial);
        auto r = operate(fe, *key, handler::kAuth, "shop:7");
        ASSERT_EQ(r.end, End::Final);
        EXPECT_EQ(r.statusCode, c.status);
        EXPECT_EQ(r.text, c.text);
        std::string why;
        // Steps ran exactly when the presented ticket was registered.
        EXPECT_EQ(fe.store().tickets().find("shop:7", &why).has_value(), c.stepsRun);
        // When the steps are skipped, the final status is the only message the client receives.
        EXPECT_EQ(r.received.size() == 1, !c.stepsRun);
    }
}

}  // namespace
}  // namespace vadidi::test
