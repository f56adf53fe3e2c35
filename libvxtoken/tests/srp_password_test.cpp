// The access-code factor: the SRP proof against a host side driven here, the
// code asked through the context's events or taken from the stored code,
// operations that use the code twice, the sealed new verifier, recovery keys
// and their bounds, and every failure the front end or the engine can cause.
#include <gtest/gtest.h>
#include <halvane/temp_dir.h>

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <crypto++/aes.h>
#include <crypto++/integer.h>
#include <crypto++/modes.h>
#include <crypto++/pwdbased.h>
#include <crypto++/secblock.h>
#include <crypto++/sha.h>

#include "AccessCodeCrypto.h"
#include "ContextCallbacks.h"
#include "ContextData.h"
#include "SRPGroup.h"
#include "SRPHost.h"
#include "SRPPassword.h"
#include "SRPUser.h"
#include "UserConfig.h"
#include "VadiDISession.h"
#include "asn1_codec.h"
#include "vxtoken/context.h"

extern "C" {
#include "SRPMessage.h"
}

namespace {

using Bytes = std::vector<uint8_t>;
using vxtoken::SRPPassword;

// Tests SRPPassword, the access-code factor, by passing DER-encoded SRPMessage values to
// handleMessage and decoding its replies, with a real SRPHost built from verifierFor playing the
// host side. The AccessCodeFactor fixture installs hostCallback on a fresh context, and that
// callback logs events and hands out scripted codes and answers through the global g_codeHost. It
// obtains the factor from authFactorsFactory. Calls run in order: startOperation sets the handler
// and runs init, prove and fullExchange carry the exchange up to the host's proof, and tests then
// send newVerifierRequest or call getRecoveryKey. Independent references check the results: a
// bitwise CRC-32, Crypto++ PBKDF2 and AES-256-CBC decryption. withOwnHome runs the parts that
// depend on settings in a child process with its own HOME.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Hex digits to octets; any other character (blanks, colons) is skipped.
Bytes hex(const char *digits)
{
    std::string clean;
    for (const char *p = digits; *p; ++p) {
        if (isxdigit(static_cast<unsigned char>(*p)))
            clean += *p;
    }
    Bytes out;
    // A lone trailing digit is dropped, because each step needs a full pair.
    for (size_t i = 0; i + 1 < clean.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(clean.substr(i, 2), nullptr, 16)));
    return out;
}

// CRC-32 as zlib computes it, bit by bit, independent of Crypto++.
uint32_t referenceCrc32(const Bytes &data)
{
    // The reflected polynomial 0xEDB88320 is used, with the register starting at all ones and
    // inverted at the end.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

Bytes pbkdf2Sha512(const std::string &code, const Bytes &salt, unsigned iterations, size_t length)
{
    Bytes out(length);
    // The purpose argument 0 is not used by PBKDF2 in Crypto++.
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512>().DeriveKey(out.data(), out.size(), 0,
                                                              reinterpret_cast<const CryptoPP::byte *>(code.data()),
                                                              code.size(), salt.data(), salt.size(), iterations);
    return out;
}

Bytes aes256CbcZeroIvDecrypt(const Bytes &sealed, const CryptoPP::SecByteBlock &key)
{
    // Decrypts with a zero IV and removes no padding, so callers see the length, CRC and pad
    // octets. sealed must be a multiple of 16, and the callers check this first.
    const CryptoPP::byte iv[16] = {};
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher;
    cipher.SetKeyWithIV(key.begin(), key.size(), iv, sizeof iv);
    Bytes plain(sealed.size());
    cipher.ProcessData(plain.data(), sealed.data(), sealed.size());
    return plain;
}

Bytes verifierFor(const std::string &code, const Bytes &salt)
{
    // Uses the default group, the same one the SRPHost is built with, so the host's verifier
    // matches the factor's proof only when the codes match.
    vxtoken::SRPUser maker(vxtoken::defaultModulus(), CryptoPP::Integer(vxtoken::defG), vxtoken::defExponentBits);
    return maker.createVerifier(text(code), salt);
}

// ---- SRPMessage values of the front end, encoded with the codecs ----

using Message = halvane::asn1::Value<SRPMessage_t>;

Bytes der(const Message &m)
{
    Bytes out;
    // A failed encoding marks the test failed but still returns out.
    EXPECT_TRUE(halvane::asn1::derEncode(asn_DEF_SRPMessage, m.get(), out));
    return out;
}

Bytes initMessage()
{
    // The init alternative carries no content.
    auto m = Message::make(asn_DEF_SRPMessage);
    m->present = SRPMessage_PR_init;
    return der(m);
}

Bytes hostChallengeMessage(const Bytes &salt, const Bytes &B)
{
    auto m = Message::make(asn_DEF_SRPMessage);
    m->present = SRPMessage_PR_hostChallenge;
    // The salt goes in as an OCTET STRING and B as an unsigned INTEGER.
    EXPECT_TRUE(halvane::asn1::setOctets(m->choice.hostChallenge.salt, salt.data(), salt.size()));
    EXPECT_TRUE(halvane::asn1::setUnsigned(m->choice.hostChallenge.challenge, B.data(), B.size()));
    return der(m);
}

// An alternative that carries an OCTET STRING (hostCryptogram,
// newVerifierRequest, and the client's own ones for refusal tests).
Bytes octetsMessage(SRPMessage_PR kind, const Bytes &content)
{
    auto m = Message::make(asn_DEF_SRPMessage);
    m->present = kind;
    OCTET_STRING_t *member = nullptr;
    switch (kind) {
    case SRPMessage_PR_clientCryptogram:
        member = &m->choice.clientCryptogram;
        break;
    case SRPMessage_PR_hostCryptogram:
        member = &m->choice.hostCryptogram;
        break;
    case SRPMessage_PR_newVerifierRequest:
        member = &m->choice.newVerifierRequest;
        break;
    case SRPMessage_PR_newVerifier:
        member = &m->choice.newVerifier;
        break;
    // Any other alternative fails the test and yields an empty message.
    default:
        ADD_FAILURE() << "not an octet-string alternative";
        return {};
    }
    EXPECT_TRUE(halvane::asn1::setOctets(*member, content.data(), content.size()));
    return der(m);
}

// ---- A scripted host on the real context callback ----

struct CodeHost {
    std::vector<int> events;
    // Consumed front first, with each event taking one answer.
    std::vector<int> answers;        // default answer 1
    // Each event takes the next code and sets it before the callback returns.
    std::vector<std::string> codes;  // set through parameter 6, in order
};
// The callback has no user pointer, so SetUp points this at the fixture's host and TearDown clears
// it.
CodeHost *g_codeHost;

int hostCallback(VXTokenContext ctx, VXTokenEvent_t event)
{
    g_codeHost->events.push_back(event);
    if (!g_codeHost->codes.empty()) {
        // The code is set as a parameter during the callback, so the factor can read it once the
        // callback returns.
        vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, g_codeHost->codes.front().c_str());
        g_codeHost->codes.erase(g_codeHost->codes.begin());
    }
    // With no scripted answers left, the callback answers 1.
    if (g_codeHost->answers.empty())
        return 1;
    int answer = g_codeHost->answers.front();
    g_codeHost->answers.erase(g_codeHost->answers.begin());
    return answer;
}

struct Reply {
    // Stays -1 until send sets it. bytes is emptied on failure, and decoded is filled only on
    // success.
    int result = -1;
    Bytes bytes;
    Message decoded{asn_DEF_SRPMessage};
};

class AccessCodeFactor : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_codeHost = &host;
        ctx = vxtoken_getContext();
        ASSERT_NE(ctx.data, nullptr);
        vxtoken_setContextCallback(ctx, hostCallback);
        // dynamic_cast yields null if the factory's object is not an SRPPassword, and the ASSERT
        // catches that.
        factor = dynamic_cast<SRPPassword *>(vxtoken::authFactorsFactory(0, 10, ctx));
        ASSERT_NE(factor, nullptr);
    }
    void TearDown() override
    {
        vxtoken_releaseContext(ctx);
        g_codeHost = nullptr;
    }

    vxtoken::VadiDISession &session() { return *ctx.data->session; }

    void startOperation(long handler)
    {
        session().setHandler(handler);
        // init must succeed with a 1024-octet buffer and write nothing, leaving length 0.
        unsigned long length = 1024;
        ASSERT_EQ(factor->init(&session(), nullptr, &length), 0);
        EXPECT_EQ(length, 0u);
    }

    Reply send(const Bytes &message, unsigned long capacity = 1024)
    {
        Reply r;
        r.bytes.resize(capacity);
        // length goes in as the capacity and comes back as the reply's size when handleMessage
        // returns 0.
        unsigned long length = capacity;
        r.result = factor->handleMessage(message.data(), message.size(), r.bytes.data(), &length);
        r.bytes.resize(r.result == 0 ? length : 0);
        if (r.result == 0) {
            auto d = halvane::asn1::berDecode<SRPMessage_t>(asn_DEF_SRPMessage, r.bytes.data(), r.bytes.size());
            // Any reply the factor writes must decode as an SRPMessage, or the test fails.
            EXPECT_TRUE(d.ok()) << "the factor's reply must decode";
            r.decoded = std::move(d.value);
        }
        return r;
    }

    // init and hostChallenge against a host that holds the verifier of
    // hostCode; returns the host with the client's proof already checked
    // (accepted tells whether it matched).
    std::unique_ptr<vxtoken::SRPHost> prove(const std::string &hostCode, const Bytes &salt, bool *accepted)
    {
        Reply a = send(initMessage());
        EXPECT_EQ(a.result, 0) << factor->getError();
        if (a.result != 0)
            return nullptr;
        EXPECT_EQ(a.decoded->present, SRPMessage_PR_clientChallenge);
        // 0x81 is also the first octet of the clientChallenge case in
        // MalformedAndUnexpectedMessages.
        EXPECT_EQ(a.bytes[0], 0x81);
        const INTEGER_t &A = a.decoded->choice.clientChallenge;
        Bytes Abytes(A.buf, A.buf + A.size);
        // The DER rule for a minimal positive INTEGER: the first octet is 0 only when the next has
        // its high bit set, so the value does not read as negative.
        EXPECT_TRUE(Abytes[0] != 0 || (Abytes.size() > 1 && (Abytes[1] & 0x80)))
            << "A travels as a minimal positive INTEGER";

        auto srpHost = std::make_unique<vxtoken::SRPHost>(vxtoken::SRPBytesView(), Abytes, salt,
                                                          verifierFor(hostCode, salt), vxtoken::defaultModulus(),
                                                          CryptoPP::Integer(vxtoken::defG), vxtoken::defExponentBits);
        Reply m1 = send(hostChallengeMessage(salt, srpHost->getChallenge()));
        EXPECT_EQ(m1.result, 0) << factor->getError();
        if (m1.result != 0)
            return nullptr;
        EXPECT_EQ(m1.decoded->present, SRPMessage_PR_clientCryptogram);
        const OCTET_STRING_t &M1 = m1.decoded->choice.clientCryptogram;
        // M1 must be 32 octets.
        EXPECT_EQ(M1.size, 32);
        *accepted = srpHost->authenticate(vxtoken::SRPBytesView(M1.buf, static_cast<size_t>(M1.size)));
        return srpHost;
    }

    // The whole proof; the host's M2 goes back and must be acknowledged.
    std::unique_ptr<vxtoken::SRPHost> fullExchange(const std::string &hostCode, const Bytes &salt)
    {
        bool accepted = false;
        auto srpHost = prove(hostCode, salt, &accepted);
        EXPECT_TRUE(accepted) << "the host must accept the client's proof";
        if (!srpHost || !accepted)
            return nullptr;
        Reply ok = send(octetsMessage(SRPMessage_PR_hostCryptogram, srpHost->getAuthCryptogram()));
        EXPECT_EQ(ok.result, 0) << factor->getError();
        // The factor acknowledges a valid M2 with {0x85, 0x00}, the message named "ok" in the
        // malformed cases.
        EXPECT_EQ(ok.bytes, (Bytes{0x85, 0x00}));
        return srpHost;
    }

    void expectError(int code, const char *message)
    {
        EXPECT_EQ(factor->getErrorCode(), code);
        EXPECT_STREQ(factor->getError(), message);
    }

    CodeHost host;
    VXTokenContext ctx{};
    SRPPassword *factor = nullptr;
};

const Bytes kSalt = text("per-user salt");

// ------------------------------------------------------------ the proof

TEST_F(AccessCodeFactor, ProvesTheCodeAskedThroughEventThree)
{
    // Handler 1: the code is asked once through event 3 and freed after the proof. The salt is the
    // one from the host challenge.
    startOperation(1);
    host.codes = {"4711"};
    auto srpHost = fullExchange("4711", kSalt);
    ASSERT_NE(srpHost, nullptr);
    EXPECT_EQ(host.events, (std::vector<int>{3}));
    EXPECT_FALSE(factor->hasPassword()) << "a single-use code is freed once the proof is made";
    EXPECT_EQ(factor->getSalt(), kSalt);
}

TEST_F(AccessCodeFactor, WrongCodeFailsAtTheHostAndAForgedHostProofIsRefused)
{
    startOperation(1);
    host.codes = {"1111"};
    bool accepted = true;
    // The host holds the verifier of "4711" while the client uses "1111", so the host rejects M1.
    auto srpHost = prove("4711", kSalt, &accepted);
    ASSERT_NE(srpHost, nullptr);
    EXPECT_FALSE(accepted);

    // A host that does not hold the verifier cannot produce M2.
    Reply r = send(octetsMessage(SRPMessage_PR_hostCryptogram, Bytes(32, 0x5A)));
    EXPECT_EQ(r.result, -1);
    expectError(-1, "Internal error, host authentication failed");
}

TEST_F(AccessCodeFactor, StoredCodeIsUsedWithoutAnEvent)
{
    // A stored code is set before the operation starts, so the factor asks no question.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_STORED_PASSWORD, "2468"), 0);
    startOperation(1);
    ASSERT_NE(fullExchange("2468", kSalt), nullptr);
    EXPECT_TRUE(host.events.empty());
}

TEST_F(AccessCodeFactor, LongCodesAreCutAndAnUnsetAnswerIsTheEmptyCode)
{
    const std::string longCode(200, 'k');
    startOperation(1);
    host.codes = {longCode};
    // A code of 200 characters proves against a verifier made from its first 127.
    EXPECT_NE(fullExchange(longCode.substr(0, 127), kSalt), nullptr) << "only the first 127 characters count";

    // startOperation is called again without cleanup.
    startOperation(1);
    host.codes.clear();  // answered 1 without setting a code
    EXPECT_NE(fullExchange("", kSalt), nullptr);
}

TEST_F(AccessCodeFactor, HostAnswersWithoutACodeEndTheStep)
{
    struct Case {
        int answer;
        bool callback;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {-1, true, 605, "Timeout occurred while entering access code"},
        {0, true, 603, "User has cancelled the operation"},
        {0, false, 603, "User has cancelled the operation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // A null callback means hostCallback is never called, so no events are logged.
        vxtoken_setContextCallback(ctx, c.callback ? hostCallback : nullptr);
        host.events.clear();
        host.answers = {c.answer};
        startOperation(1);
        ASSERT_EQ(send(initMessage()).result, 0);
        // The code is asked when the host challenge arrives. A refused question ends the step
        // before B is used, and nothing is written.
        Reply r = send(hostChallengeMessage(kSalt, Bytes{0x42}));
        EXPECT_EQ(r.result, -1);
        EXPECT_TRUE(r.bytes.empty());
        expectError(c.code, c.text);
        EXPECT_EQ(host.events, c.callback ? std::vector<int>{3} : std::vector<int>{});
        EXPECT_FALSE(factor->hasPassword());
        EXPECT_FALSE(session().guiTimedOut()) << "the factor consumed the time-out flag";
    }
}

TEST_F(AccessCodeFactor, FactorWithoutACallbackReportsIt)
{
    // Built with a null callback, so requestPassword has no way to ask for a code and fails with
    // 500.
    SRPPassword orphan(nullptr, ctx);
    session().setHandler(1);
    unsigned long length = 0;
    ASSERT_EQ(orphan.init(&session(), nullptr, &length), 0);
    EXPECT_EQ(orphan.requestPassword(vxtoken::SRP_PASSWORD_ENTER), nullptr);
    EXPECT_EQ(orphan.getErrorCode(), 500);
    EXPECT_STREQ(orphan.getError(), "Internal error, no access code callback function is provided");
}

// ------------------------------------------------------- new verifiers

struct VerifierCase {
    const char *name;
    // An empty requestSalt sends the request without a salt, and the factor falls back to the host
    // challenge's salt.
    Bytes requestSalt;  // empty: the salt of the host challenge is used
};

class NewVerifier : public AccessCodeFactor, public ::testing::WithParamInterface<VerifierCase> {};

TEST_P(NewVerifier, ChangePasswordSendsTheNewVerifierUnderTheSessionKey)
{
    // Handler 15 keeps the proven code until the new verifier is requested, then asks for the new
    // code through event 4.
    startOperation(15);
    host.codes = {"old code", "new code"};
    auto srpHost = fullExchange("old code", kSalt);
    ASSERT_NE(srpHost, nullptr);
    EXPECT_TRUE(factor->hasPassword()) << "changePassword keeps the code until the verifier request";

    Reply r = send(octetsMessage(SRPMessage_PR_newVerifierRequest, GetParam().requestSalt));
    ASSERT_EQ(r.result, 0) << factor->getError();
    ASSERT_EQ(r.decoded->present, SRPMessage_PR_newVerifier);
    EXPECT_EQ(host.events, (std::vector<int>{3, 4}));
    EXPECT_TRUE(factor->hasPassword()) << "the new code stays until the operation ends";

    // The box decrypts under the SRP session key K. It holds a two-octet little-endian length L, a
    // four-octet little-endian CRC-32 of the verifier, the verifier, and 1 to 16 pad octets that
    // round the size up to a multiple of 16.
    const OCTET_STRING_t &box = r.decoded->choice.newVerifier;
    Bytes sealed(box.buf, box.buf + box.size);
    ASSERT_EQ(sealed.size() % 16, 0u);
    Bytes plain = aes256CbcZeroIvDecrypt(sealed, srpHost->getKey());

    const Bytes salt = GetParam().requestSalt.empty() ? kSalt : GetParam().requestSalt;
    const Bytes expected = verifierFor("new code", salt);
    const size_t L = plain[0] | plain[1] << 8;
    ASSERT_EQ(L, expected.size());
    const uint32_t crc = plain[2] | plain[3] << 8 | plain[4] << 16 | static_cast<uint32_t>(plain[5]) << 24;
    Bytes carried(plain.begin() + 6, plain.begin() + 6 + static_cast<long>(L));
    EXPECT_EQ(carried, expected);
    EXPECT_EQ(crc, referenceCrc32(expected));
    const size_t pad = plain.size() - 6 - L;
    EXPECT_GE(pad, 1u);
    EXPECT_LE(pad, 16u);
    EXPECT_EQ(factor->getSalt(), salt);

    // cleanup frees the new code that the operation kept.
    factor->cleanup(&session());
    EXPECT_FALSE(factor->hasPassword());
}

// The parameter's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(Salts, NewVerifier,
                         ::testing::Values(VerifierCase{"ChallengeSalt", {}},
                                           VerifierCase{"RequestSalt", text("fresh salt")}),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs body in a forked child whose HOME (and so its settings file) is a
// fresh folder: the settings are process-wide.
void withOwnHome(const std::function<void(const std::string &home)> &body)
{
    const halvane::test::TempDir folder("vxtoken-srp-home");
    const std::string &home = folder.path();
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    // The child changes HOME and runs body. Its failures reach the parent only through the exit
    // status.
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        body(home);
        // Flushed so the child's output appears before _exit, which skips the stream's normal
        // flush and the destructors the child inherited.
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the part in the child failed (output above)";
}

// Replaces the whole settings file, since ofstream truncates by default.
void writeSettings(const std::string &home, const std::string &lines) { std::ofstream(home + "/.vxtokenrc") << lines; }

CryptoPP::SecByteBlock keyOf(const char *digits)
{
    Bytes bytes = hex(digits);
    return CryptoPP::SecByteBlock(bytes.data(), bytes.size());
}

// 64 hex digits give 32 octets, the size of the AES-256 key the boxes are sealed with.
const char kOtherKeyHex[] = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// Opens a newVerifier box as the front end does: decrypts, then the length
// must fit the box with 1 to 16 pad octets and the CRC must match. The
// verifier, or nothing when any check fails.
std::optional<Bytes> openBox(const Reply &r, const CryptoPP::SecByteBlock &key)
{
    if (r.result != 0 || r.decoded->present != SRPMessage_PR_newVerifier)
        return std::nullopt;
    const OCTET_STRING_t &box = r.decoded->choice.newVerifier;
    Bytes sealed(box.buf, box.buf + box.size);
    if (sealed.empty() || sealed.size() % 16 != 0)
        return std::nullopt;
    Bytes plain = aes256CbcZeroIvDecrypt(sealed, key);
    const size_t L = plain[0] | plain[1] << 8;
    // L must be non-zero and leave 1 to 16 pad octets. For a 16-octet box with L 9, 16 - 6 - 9 = 1
    // pad octet, which passes. L 10 leaves none and fails.
    if (L == 0 || 6 + L >= plain.size() || plain.size() - 6 - L > 16)
        return std::nullopt;
    const uint32_t crc = plain[2] | plain[3] << 8 | plain[4] << 16 | static_cast<uint32_t>(plain[5]) << 24;
    Bytes verifier(plain.begin() + 6, plain.begin() + 6 + static_cast<long>(L));
    if (crc != referenceCrc32(verifier))
        return std::nullopt;
    return verifier;
}

TEST_F(AccessCodeFactor, FirstCodeWithoutAProofTravelsUnderTheConfiguredKey)
{
    withOwnHome([this](const std::string &home) {
        // With no host proof, the verifier box is sealed under a configured key, here the built-in
        // default.
        const CryptoPP::SecByteBlock builtIn = keyOf(vxtoken::UserConfig::defaultNewVerifierKeyHex);

        // setPassword with no exchange at all: the new code is asked once
        // and its verifier sealed under the built-in key.
        startOperation(14);
        // Handler 14 with no exchange: only event 4 is asked, and the code is freed after one use.
        host.codes = {"first code"};
        Reply first = send(octetsMessage(SRPMessage_PR_newVerifierRequest, text("salt one")));
        ASSERT_EQ(first.result, 0) << factor->getError();
        EXPECT_EQ(host.events, (std::vector<int>{4}));
        EXPECT_EQ(openBox(first, builtIn), verifierFor("first code", text("salt one")));
        EXPECT_FALSE(openBox(first, keyOf(kOtherKeyHex))) << "the box opens only under its key";
        EXPECT_FALSE(factor->hasPassword()) << "freed after one use";

        // The client proved the code but the host did not prove itself:
        // still the configured key.
        factor->cleanup(&session());
        startOperation(15);
        host.events.clear();
        host.codes = {"old code", "new code"};
        // The client's proof is accepted, but no hostCryptogram is sent, so K is never trusted and
        // the built-in key still applies.
        bool accepted = false;
        auto srpHost = prove("old code", kSalt, &accepted);
        ASSERT_TRUE(accepted);
        Reply early = send(octetsMessage(SRPMessage_PR_newVerifierRequest, {}));
        EXPECT_EQ(openBox(early, builtIn), verifierFor("new code", kSalt));
        EXPECT_FALSE(openBox(early, srpHost->getKey()));
        EXPECT_EQ(host.events, (std::vector<int>{3, 4}));

        // A proof accepted in an earlier session does not carry over.
        factor->cleanup(&session());
        startOperation(15);
        host.codes = {"old code"};
        ASSERT_NE(fullExchange("old code", kSalt), nullptr);
        factor->cleanup(&session());
        startOperation(14);
        host.codes = {"later code"};
        Reply later = send(octetsMessage(SRPMessage_PR_newVerifierRequest, {}));
        EXPECT_EQ(openBox(later, builtIn), verifierFor("later code", kSalt))
            << "the salt kept from the earlier session";

        // The setting replaces the key; an empty one means the built-in key.
        writeSettings(home, std::string("newVerifierKey=") + kOtherKeyHex + "\n");
        startOperation(14);
        host.codes = {"set code"};
        Reply configured = send(octetsMessage(SRPMessage_PR_newVerifierRequest, text("s2")));
        EXPECT_EQ(openBox(configured, keyOf(kOtherKeyHex)), verifierFor("set code", text("s2")));
        EXPECT_FALSE(openBox(configured, builtIn));

        // Hex digits in either case.
        std::string upper(kOtherKeyHex);
        // Upper-case hex digits give the same key.
        for (char &ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        writeSettings(home, "newVerifierKey=" + upper + "\n");
        startOperation(14);
        host.codes = {"set code"};
        Reply upperCase = send(octetsMessage(SRPMessage_PR_newVerifierRequest, text("s2")));
        EXPECT_EQ(openBox(upperCase, keyOf(kOtherKeyHex)), verifierFor("set code", text("s2")));

        // An empty newVerifierKey falls back to the built-in key, and other lines in the file do
        // not interfere.
        writeSettings(home, "useSsl=yes\nnewVerifierKey=\n");
        startOperation(14);
        host.codes = {"set code"};
        Reply empty = send(octetsMessage(SRPMessage_PR_newVerifierRequest, text("s3")));
        EXPECT_EQ(openBox(empty, builtIn), verifierFor("set code", text("s3")));
    });
}

TEST_F(AccessCodeFactor, BrokenKeySettingRefusesTheVerifierBeforeAsking)
{
    withOwnHome([this](const std::string &home) {
        const std::string good(kOtherKeyHex);
        for (const std::string &value :
             {std::string("abc"), good.substr(2), good + "00", std::string(64, 'g'), good.substr(0, 63) + " "}) {
            SCOPED_TRACE(value);
            writeSettings(home, "newVerifierKey=\"" + value + "\"\n");
            startOperation(14);
            host.events.clear();
            host.codes = {"never used"};
            Reply r = send(octetsMessage(SRPMessage_PR_newVerifierRequest, text("s")));
            EXPECT_EQ(r.result, -1);
            expectError(500, "Internal error, the new verifier key setting is not valid");
            // A broken key setting is refused before the user is asked for a new code.
            EXPECT_TRUE(host.events.empty()) << "the user was not asked for a code";
        }

        // Once the host has proven itself, K seals the verifier and the
        // setting plays no part.
        factor->cleanup(&session());
        startOperation(15);
        host.events.clear();
        host.codes = {"old code", "new code"};
        auto srpHost = fullExchange("old code", kSalt);
        ASSERT_NE(srpHost, nullptr);
        Reply r = send(octetsMessage(SRPMessage_PR_newVerifierRequest, {}));
        ASSERT_EQ(r.result, 0) << factor->getError();
        EXPECT_EQ(openBox(r, srpHost->getKey()), verifierFor("new code", kSalt));
    });
}

TEST_F(AccessCodeFactor, VerifierBoxLayoutAndPadding)
{
    CryptoPP::SecByteBlock key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<CryptoPP::byte>(i * 7 + 1);
    struct Case {
        size_t length;
        size_t plaintext;
        size_t pad;
    };
    // The plaintext is the smallest multiple of 16 greater than 6 + L. With L 0, 6 rounds up to
    // 16, leaving 10 pad octets. With L 10, 16 is already a multiple, so a full block of 16 pad
    // octets gives 32. With L 513, 519 rounds up to 528, leaving 9. With L 65535, 65541 rounds up
    // to 65552, leaving 11.
    const Case cases[] = {{0, 16, 10}, {9, 16, 1}, {10, 32, 16}, {506, 528, 16}, {513, 528, 9}, {65535, 65552, 11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        Bytes verifier(c.length);
        for (size_t i = 0; i < verifier.size(); ++i)
            verifier[i] = static_cast<uint8_t>(i * 31 + 3);
        EXPECT_EQ(vxtoken::newVerifierPlaintextLength(c.length), c.plaintext);
        Bytes sealed = vxtoken::sealNewVerifier(verifier, key);
        ASSERT_EQ(sealed.size(), c.plaintext);
        Bytes plain = aes256CbcZeroIvDecrypt(sealed, key);
        EXPECT_EQ(plain[0] | plain[1] << 8, static_cast<int>(c.length));
        EXPECT_EQ(plain[2] | plain[3] << 8 | plain[4] << 16 | static_cast<uint32_t>(plain[5]) << 24,
                  referenceCrc32(verifier));
        EXPECT_TRUE(std::equal(verifier.begin(), verifier.end(), plain.begin() + 6));
        EXPECT_EQ(plain.size() - 6 - c.length, c.pad);
    }
    // The pad is fresh each time, so equal verifiers give different boxes.
    Bytes v(100, 0x11);
    // The pad is fresh for each box, so under the same zero IV equal verifiers still give
    // different boxes.
    EXPECT_NE(vxtoken::sealNewVerifier(v, key), vxtoken::sealNewVerifier(v, key));

    // 65536 octets do not fit the two-octet length. A 16-octet key is not an AES-256 key.
    EXPECT_THROW(vxtoken::sealNewVerifier(Bytes(65536), key), std::invalid_argument);
    EXPECT_THROW(vxtoken::sealNewVerifier(v, CryptoPP::SecByteBlock(16)), std::invalid_argument);
}

TEST_F(AccessCodeFactor, Crc32IsTheZlibOne)
{
    // 0xCBF43926 is the standard CRC-32 check value for "123456789", and empty input gives 0.
    EXPECT_EQ(vxtoken::accessCodeCrc32(text("123456789")), 0xCBF43926u);
    EXPECT_EQ(vxtoken::accessCodeCrc32({}), 0u);
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 17);
    EXPECT_EQ(vxtoken::accessCodeCrc32(data), referenceCrc32(data));
}

// ------------------------------------------------------- recovery keys

TEST_F(AccessCodeFactor, RecoveryKeyKnownAnswers)
{
    // Vectors computed with an independent PBKDF2-HMAC-SHA-512 implementation.
    struct Case {
        const char *code;
        Bytes salt;
        int64_t iterations;
        Bytes key;
    };
    const Case cases[] = {
        {"password", text("salt"), 10000,
         hex("72629A41B076E588FBA8C71CA37FADC9ACDC8E7321B9CB4EA55FD0BF9FE8ED72"
             "DEF92B4C7DFF5242A0254945B945394CE4D6008E947BDC7593085CD1E2F6A375")},
        {"0042 access", hex("00ff10203040506070"), 10000,
         hex("9F:84:76:FB:A1:80:7E:03:33:FA:DF:60:48:AB:94:E3:58:39:DC:F1:A1:05:9F:7C:F1:0B:32:93:4E:E1:4A:48:"
             "9B:35:11:6F:34:89:F5:72:C6:3D:C1:3D:10:FE:1C:D0:5A:E4:66:1C:4B:76:F9:96:20:2D:30:14:E6:92:E9:DA:"
             "61:0F:46:22:BA:79:E4:5C:22:32:8B:6C:90:44:F5:22:63:83:00:13:37:83:4F:65:1E:E1:C6:A2:95:85:1C:0E:"
             "F9:7D:38:51")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Handler 23 asks for the current code with event 3. Four 0xEE guard octets after the key
        // catch any write past its length.
        startOperation(23);
        host.events.clear();
        host.codes = {c.code};
        Bytes out(c.key.size() + 4, 0xEE);
        ASSERT_TRUE(factor->getRecoveryKey(false, c.key.size(), c.iterations, c.salt.data(), c.salt.size(), out.data()))
            << factor->getError();
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.key.size())), c.key);
        EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE)) << "nothing written past the key";
        EXPECT_EQ(host.events, (std::vector<int>{3}));
        EXPECT_FALSE(factor->hasPassword());
    }
}

TEST_F(AccessCodeFactor, SetupRecoveryDerivesFromTheCodeProvenBefore)
{
    // Handler 22 keeps the proven code, so the recovery key is derived from it without a second
    // question.
    startOperation(22);
    host.codes = {"proven code"};
    ASSERT_NE(fullExchange("proven code", kSalt), nullptr);
    const Bytes salt = text("recovery salt");
    Bytes out(48);
    ASSERT_TRUE(factor->getRecoveryKey(true, out.size(), 12345, salt.data(), salt.size(), out.data()))
        << factor->getError();
    EXPECT_EQ(out, pbkdf2Sha512("proven code", salt, 12345, out.size()));
    EXPECT_EQ(host.events, (std::vector<int>{3})) << "no second question for the recovery key";

    // Without a code held, a recovery request under setupRecovery asks for a
    // new code (event 4), otherwise for the current one (event 3).
    factor->cleanup(&session());
    host.events.clear();
    host.codes = {"fresh"};
    ASSERT_TRUE(factor->getRecoveryKey(true, out.size(), 10000, salt.data(), salt.size(), out.data()));
    EXPECT_EQ(out, pbkdf2Sha512("fresh", salt, 10000, out.size()));
    EXPECT_EQ(host.events, (std::vector<int>{4}));
}

TEST_F(AccessCodeFactor, RecoveryRequestsOutOfBoundsAreRefusedBeforeAsking)
{
    struct Case {
        int64_t iterations;
        uint64_t keyLength;
        const char *text;
    };
    const char *iterationsText = "Internal error, recovery key iteration count out of range";
    // The count must lie between minRecoveryIterations (10000) and maxRecoveryIterations
    // (10000000). 2^32 + 10000 shows the whole 64-bit value is compared. A key length of 265 is
    // also refused.
    const Case cases[] = {
        {0, 32, iterationsText},
        {1, 32, iterationsText},
        {9999, 32, iterationsText},
        {-10000, 32, iterationsText},
        {10000001, 32, iterationsText},
        {(int64_t{1} << 32) + 10000, 32, iterationsText},  // low 32 bits alone would pass
        {INT64_MAX, 32, iterationsText},
        {10000, 265, "Internal error, recovery key length out of range"},
    };
    const Bytes salt = text("s");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.iterations);
        startOperation(23);
        Bytes out(300, 0xEE);
        EXPECT_FALSE(factor->getRecoveryKey(false, c.keyLength, c.iterations, salt.data(), salt.size(), out.data()));
        expectError(500, c.text);
        // A refused request leaves the output untouched.
        EXPECT_EQ(out, Bytes(300, 0xEE));
    }
    EXPECT_TRUE(host.events.empty()) << "the user is not asked for a request that is refused anyway";

    // The bounds themselves are allowed (the upper one is too slow for a test).
    host.codes = {"c"};
    Bytes out(32);
    // The lower bound itself is accepted and matches the reference derivation.
    EXPECT_TRUE(factor->getRecoveryKey(false, out.size(), vxtoken::minRecoveryIterations, salt.data(), salt.size(),
                                       out.data()));
    EXPECT_EQ(out, pbkdf2Sha512("c", salt, 10000, 32));
    EXPECT_EQ(vxtoken::maxRecoveryIterations, 10000000);
}

TEST_F(AccessCodeFactor, RecoveryKeyRefusedByTheHost)
{
    startOperation(23);
    // A time-out while asking for the code fails the recovery key with 605.
    host.answers = {-1};
    Bytes out(32);
    const Bytes salt = text("s");
    EXPECT_FALSE(factor->getRecoveryKey(false, out.size(), 10000, salt.data(), salt.size(), out.data()));
    expectError(605, "Timeout occurred while entering access code");
}

// ------------------------------------------------------------ failures

TEST_F(AccessCodeFactor, EngineErrorsEndTheStepWithoutEscaping)
{
    // An empty B, a zero B and B equal to N all reduce to zero modulo N. The engine's exception is
    // caught and reported as error -1 with its text, and the code is freed.
    const Bytes N(vxtoken::defN, vxtoken::defN + sizeof vxtoken::defN);
    for (const Bytes &B : {Bytes{}, Bytes{0x00}, N}) {
        SCOPED_TRACE(B.size());
        startOperation(1);
        host.codes = {"4711"};
        ASSERT_EQ(send(initMessage()).result, 0);
        Reply r;
        EXPECT_NO_THROW(r = send(hostChallengeMessage(kSalt, B)));
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(factor->getErrorCode(), -1) << "reported by the session as 500";
        EXPECT_STREQ(factor->getError(), "SRP exception: Zero host challenge");
        EXPECT_FALSE(factor->hasPassword()) << "the code does not outlive a failed step";
    }
}

TEST_F(AccessCodeFactor, OutOfOrderMessagesAreRefused)
{
    startOperation(1);
    // A host challenge before init is refused without asking for a code.
    Reply challengeFirst = send(hostChallengeMessage(kSalt, Bytes{0x42}));
    EXPECT_EQ(challengeFirst.result, -1);
    expectError(-1, "Internal error, unexpected message received");
    EXPECT_TRUE(host.events.empty()) << "no code is asked for an exchange that cannot go on";

    Reply proofFirst = send(octetsMessage(SRPMessage_PR_hostCryptogram, Bytes(32, 1)));
    EXPECT_EQ(proofFirst.result, -1);
    expectError(-1, "Internal error, host authentication failed");

    // A factor that never ran init refuses even the init message.
    SRPPassword fresh(vxtoken::srpPasswordCallback, ctx);
    unsigned long length = 64;
    Bytes reply(64);
    Bytes init = initMessage();
    EXPECT_EQ(fresh.handleMessage(init.data(), init.size(), reply.data(), &length), -1) << "no message before init";
}

TEST_F(AccessCodeFactor, MalformedAndUnexpectedMessages)
{
    struct Case {
        const char *name;
        Bytes message;
        const char *text;
    };
    // Octets that fail to decode give the decode error. Well-formed client-side alternatives and
    // "ok" decode but are refused as unexpected.
    const char *decode = "Internal error, failed to decode SRPMessage";
    const char *unexpected = "Internal error, unexpected message received";
    const Case cases[] = {
        {"empty", {}, decode},
        {"garbage", {0xFF, 0x13, 0x37}, decode},
        {"unknown tag 8", {0x88, 0x00}, decode},
        {"truncated", {0x86, 0x05, 0x01}, decode},
        {"clientChallenge", {0x81, 0x01, 0x05}, unexpected},
        {"clientCryptogram", octetsMessage(SRPMessage_PR_clientCryptogram, Bytes(32, 2)), unexpected},
        {"ok", {0x85, 0x00}, unexpected},
        {"newVerifier", octetsMessage(SRPMessage_PR_newVerifier, Bytes(16, 3)), unexpected},
    };
    startOperation(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = send(c.message);
        EXPECT_EQ(r.result, -1);
        expectError(-1, c.text);
    }
    // A null message with a non-zero length is treated as undecodable.
    EXPECT_EQ(factor->handleMessage(nullptr, 4, nullptr, nullptr), -1);
    expectError(-1, decode);

    // A reply that does not fit the session's buffer is not written.
    Reply tooSmall = send(initMessage(), 16);
    EXPECT_EQ(tooSmall.result, -1);
}

}  // namespace
