// The SRP-6a engine of the access-code proof: the group, known answers
// computed here from the exchange's formulas, the encodings the front end
// expects, the checks on hostile peer values and the error paths.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <crypto++/cryptlib.h>
#include <crypto++/integer.h>
#include <crypto++/nbtheory.h>
#include <crypto++/sha.h>

#include <halvane/hex_text.h>

#include "SRPError.h"
#include "SRPGroup.h"
#include "SRPHost.h"
#include "SRPUser.h"

namespace {

using CryptoPP::Integer;
using Bytes = std::vector<uint8_t>;
using vxtoken::SRPError;
using vxtoken::SRPHost;
using vxtoken::SRPUser;

// ---- Reference arithmetic, written here from the exchange's definition and
// independent of the engine's own helpers. ----

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in the order given, with no separators or length prefixes, so the hash inputs
// below match the exchange's plain concatenation; an empty list gives an empty vector.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns the 32-octet SHA-256 digest of the whole buffer, which is the H of every formula in
// reference().
Bytes sha256(const Bytes &data)
{
    Bytes digest(CryptoPP::SHA256::DIGESTSIZE);
    CryptoPP::SHA256().CalculateDigest(digest.data(), data.data(), data.size());
    return digest;
}

// Minimal unsigned big-endian octets; zero is one 0x00 octet.
Bytes minimal(const Integer &n)
{
    // Reads octets from the most significant down, so 0x1234 has ByteCount 2 and gives {0x12,
    // 0x34}; zero has ByteCount 0, the loop never runs, and the empty check turns it into {0x00}.
    Bytes out;
    for (size_t i = n.ByteCount(); i > 0; --i)
        out.push_back(n.GetByte(i - 1));
    if (out.empty())
        out.push_back(0);
    return out;
}

// Contents of a DER INTEGER for a number that is not negative.
Bytes der(const Integer &n)
{
    // Puts a 0x00 in front when the top bit of the first octet is set, so the value cannot read as
    // negative: 0x80 becomes {0x00, 0x80}, while zero stays {0x00}.
    Bytes out = minimal(n);
    if (out[0] & 0x80)
        out.insert(out.begin(), 0x00);
    return out;
}

Integer number(const Bytes &octets)
{
    // Folds big-endian octets into a number, so {0x01, 0x00} gives 256; an empty vector gives
    // zero, and leading zero octets do not change the value.
    Integer n = Integer::Zero();
    for (uint8_t octet : octets)
        n = n * 256 + Integer(static_cast<long>(octet));
    return n;
}

// A fixed-width big-endian form, as the private exponents are drawn.
Bytes fixedWidth(const Integer &n, size_t width)
{
    // GetByte(i) is the i-th least significant octet, so short values get leading zeros (1000 in
    // 32 octets is 30 zeros, then 0x03, 0xE8) and octets above width are dropped.
    Bytes out(width, 0);
    for (size_t i = 0; i < width; ++i)
        out[width - 1 - i] = n.GetByte(i);
    return out;
}

Integer modexp(const Integer &base, const Integer &exponent, const Integer &modulus)
{
    return CryptoPP::ModularExponentiation(base, exponent, modulus);
}

using halvane::test::hexBytes;

const Integer &groupN()
{
    // Built once from the engine's own modulus octets on first use; a function-local static is
    // initialised only once even when threads call this together.
    static const Integer N = number(Bytes(vxtoken::defN, vxtoken::defN + sizeof vxtoken::defN));
    return N;
}

// The generator as a number; the group test checks that it equals the engine's defG.
const Integer g2(2L);

// Serves exactly the octets it was given, so a test fixes the private
// exponents; running dry is a test failure.
class FixedRandom : public CryptoPP::RandomNumberGenerator {
public:
    // Copies the octets into a queue; the default empty queue makes any draw a test failure.
    explicit FixedRandom(const Bytes &octets = {}) : octets_(octets.begin(), octets.end()) {}
    void push(const Bytes &octets) { octets_.insert(octets_.end(), octets.begin(), octets.end()); }
    // Hands out octets front first, in the order they were pushed; when the queue is empty it
    // records a non-fatal failure and writes zero, so the engine keeps running and the test
    // reports the shortfall.
    void GenerateBlock(CryptoPP::byte *output, size_t size) override
    {
        for (size_t i = 0; i < size; ++i) {
            if (octets_.empty()) {
                ADD_FAILURE() << "fixed random source ran dry";
                output[i] = 0;
                continue;
            }
            output[i] = octets_.front();
            octets_.pop_front();
        }
    }
    // Tests expect zero here after the exchange, which shows the engine drew exactly the octets it
    // was given: 32 for a 256-bit exponent.
    size_t left() const { return octets_.size(); }

private:
    std::deque<uint8_t> octets_;
};

// Everything one exchange should produce, from the formulas alone.
struct Expected {
    Integer x, v, A, B, u, k, S;
    Bytes K, M1, M2;
};

// x = H(s | P) leaves the user name out; k = H(N | g) hashes g as the single octet 0x02 with no
// padding; u = H(A | B) uses minimal encodings. B is reduced mod N after k*v + g^b is added.
Expected reference(const Bytes &I, const Bytes &P, const Bytes &s, const Integer &a, const Integer &b)
{
    const Integer &N = groupN();
    Expected e;
    e.x = number(sha256(cat({s, P})));
    e.v = modexp(g2, e.x, N);
    e.A = modexp(g2, a, N);
    e.k = number(sha256(cat({minimal(N), Bytes{0x02}})));
    e.B = (e.k * e.v + modexp(g2, b, N)) % N;
    e.u = number(sha256(cat({minimal(e.A), minimal(e.B)})));

    // The client's and the host's way to S must meet.
    Integer base = (e.B - e.k * modexp(g2, e.x, N)) % N;
    if (base.IsNegative())
        base += N;
    // Client side: (B - k*g^x)^(a + u*x).
    e.S = modexp(base, a + e.u * e.x, N);
    // Host side: (A * v^u)^b. Both sides agree only if the formulas above are consistent, and that
    // is checked here.
    const Integer hostS = modexp((e.A * modexp(e.v, e.u, N)) % N, b, N);
    EXPECT_EQ(e.S, hostS) << "reference arithmetic disagrees with itself";

    // K hashes the minimal octets of S, not a form padded to 512 octets.
    e.K = sha256(minimal(e.S));
    // H(N) XOR H(g), octet by octet; both digests are 32 octets long.
    Bytes hNxorHg = sha256(minimal(N));
    const Bytes hg = sha256(Bytes{0x02});
    for (size_t i = 0; i < hNxorHg.size(); ++i)
        hNxorHg[i] ^= hg[i];
    e.M1 = sha256(cat({hNxorHg, I, s, minimal(e.A), minimal(e.B), e.K}));
    e.M2 = sha256(cat({minimal(e.A), e.M1, e.K}));
    return e;
}

// Copies the key block so it can be compared with the reference K.
Bytes toBytes(const CryptoPP::SecByteBlock &block) { return Bytes(block.begin(), block.end()); }

// Fails when the call returns normally; an exception of any other type escapes and gtest reports
// it as an error.
template <typename F> void expectSRPError(F &&call, const char *text)
{
    try {
        call();
        ADD_FAILURE() << "no SRPError, expected \"" << text << "\"";
    } catch (const SRPError &e) {
        EXPECT_STREQ(e.what(), text);
    }
}

// ---- The group ----

TEST(SRPGroup, ModulusIsA4096BitSafePrimeAndTwoGeneratesItsLargeSubgroup)
{
    const Integer &N = groupN();
    // 512 octets is 4096 bits, and with the first octet at least 0x80 the bit count is exactly
    // 4096.
    ASSERT_EQ(sizeof vxtoken::defN, 512u);
    EXPECT_GE(vxtoken::defN[0], 0x80);
    EXPECT_EQ(N.BitCount(), 4096u);
    EXPECT_EQ(vxtoken::defaultModulus(), N);
    EXPECT_EQ(vxtoken::defG, 2u);

    // q = (N - 1) / 2; N is a safe prime when N and q are both prime.
    const Integer q = (N - 1) >> 1;
    EXPECT_TRUE(CryptoPP::IsPrime(N));
    EXPECT_TRUE(CryptoPP::IsPrime(q));
    // 2 is a square modulo N (N = 7 mod 8), so its order is the prime q and
    // every power of it stays in the subgroup of order q.
    EXPECT_EQ(N % Integer(8L), Integer(7L));
    // 2^q = 1 shows that the order of 2 divides the prime q, and since 2 is not 1 the order is
    // exactly q.
    EXPECT_EQ(modexp(g2, q, N), Integer::One());
}

// ---- Known answers ----

struct KnownAnswerCase {
    const char *label;
    std::string user;
    std::string password;
    std::string saltHex;
    // The private exponents are fed to the engine through FixedRandom as 32 octets each.
    Integer a;
    Integer b;
};

std::vector<KnownAnswerCase> knownAnswerCases()
{
    // Each constant has 64 hex digits, which is 32 octets: exactly one 256-bit draw.
    const Integer a1("0x8f3ad2c41e0b7765a9d3f00c15be6e2294c7a1d3b8e5f6071928a3b4c5d6e7f8");
    const Integer b1("0x1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a");
    const Integer b2("0xfedcba98765432100123456789abcdeffedcba98765432100123456789abcdef");
    return {
        {"user name and code", "alice", "correct horse", "5eed0fa1c0ffee00112233445566778899", a1, b1},
        // The access-code factor passes an empty user name.
        {"empty user name", "", "1234", "a5a5a5a5deadbeef", a1, b2},
        // x = H(s) for an empty code.
        {"empty code", "", "", "0102030405060708090a0b0c0d0e0f10", b1, a1},
        {"empty salt", "bob", "pw", "", b2, b1},
        // A = 2^1000: 126 octets led by 0x01, far shorter than N.
        {"short A", "", "1234", "00ff", Integer(1000L), b1},
        // A = 2^1007: first octet 0x80, handed out with a 0x00 in front.
        {"A with top bit", "", "1234", "00ff", Integer(1007L), b1},
        // A = 2^4095: 512 octets with the top bit set, 513 handed out.
        {"full-width A with top bit", "", "1234", "00ff", Integer(4095L), b2},
        {"a of zero", "", "1234", "00ff", Integer::Zero(), b2},
    };
}

TEST(SRPKnownAnswer, EveryValueMatchesTheFormulas)
{
    for (const KnownAnswerCase &c : knownAnswerCases()) {
        SCOPED_TRACE(c.label);
        const Bytes I = text(c.user), P = text(c.password), s = hexBytes(c.saltHex);
        const Expected e = reference(I, P, s, c.a, c.b);

        // 32 octets per side, because the client and host below ask for 256-bit exponents.
        FixedRandom clientRandom(fixedWidth(c.a, 32));
        FixedRandom hostRandom(fixedWidth(c.b, 32));
        SRPUser client(groupN(), g2, 256, clientRandom);

        // The verifier is made before any challenge, and its octets must be the DER contents of
        // g^x.
        const Bytes v = client.createVerifier(P, s);
        EXPECT_EQ(v, der(e.v));
        EXPECT_EQ(number(v), modexp(g2, e.x, groupN()));

        const Bytes A = client.getChallenge();
        EXPECT_EQ(A, der(e.A));

        // The host is given the client's A and the verifier exactly as handed out, with the 0x00
        // prefix where one was added.
        SRPHost host(I, A, s, v, groupN(), g2, 256, hostRandom);
        const Bytes B = host.getChallenge();
        EXPECT_EQ(B, der(e.B));
        EXPECT_EQ(clientRandom.left(), 0u);
        EXPECT_EQ(hostRandom.left(), 0u);

        // The client proves with the same identity, code and salt that built the verifier, so M1
        // and K must match the reference.
        const Bytes M1 = client.getAuthCryptogram(I, P, s, B);
        EXPECT_EQ(M1, e.M1);
        ASSERT_TRUE(host.authenticate(M1));
        EXPECT_EQ(toBytes(host.getKey()), e.K);

        const Bytes M2 = host.getAuthCryptogram();
        EXPECT_EQ(M2, e.M2);
        ASSERT_TRUE(client.authenticate(M2));
        EXPECT_EQ(toBytes(client.getKey()), e.K);
    }
}

TEST(SRPKnownAnswer, PublicValuesAreHandedOutAsDerIntegerContents)
{
    struct Case {
        long a;
        size_t length;
        uint8_t first;
        uint8_t second;
    };
    // 2^1000 has 1001 bits, so 126 octets with bit 1000 alone in the top octet (0x01); 2^1007 puts
    // 0x80 on top, so 0x00 is prefixed and 127 octets result; 2^4095 gives 513; a = 0 makes A = 1,
    // one octet 0x01.
    const Case cases[] = {
        {1000, 126, 0x01, 0x00},
        {1007, 127, 0x00, 0x80},
        {4095, 513, 0x00, 0x80},
        {0, 1, 0x01, 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a);
        FixedRandom random(fixedWidth(Integer(c.a), 32));
        SRPUser client(groupN(), g2, 256, random);
        const Bytes A = client.getChallenge();
        ASSERT_EQ(A.size(), c.length);
        EXPECT_EQ(A[0], c.first);
        // Only the a = 0 case is a single octet, and it has no second octet to check.
        if (A.size() > 1) {
            EXPECT_EQ(A[1], c.second);
        }
    }
}

TEST(SRPKnownAnswer, LeadingZeroOctetsOfPeerValuesChangeNothing)
{
    // Uses the empty-user-name case, the form the access-code factor uses.
    const KnownAnswerCase c = knownAnswerCases()[1];
    const Bytes I = text(c.user), P = text(c.password), s = hexBytes(c.saltHex);
    const Expected e = reference(I, P, s, c.a, c.b);
    const Bytes B = der(e.B), A = der(e.A), v = der(e.v);

    // Each pad length must change neither the numbers nor the proofs, because the engine reads the
    // octets as big-endian numbers.
    for (size_t zeros : {1u, 3u, 40u}) {
        SCOPED_TRACE(zeros);
        const Bytes pad(zeros, 0x00);

        FixedRandom clientRandom(fixedWidth(c.a, 32));
        SRPUser client(groupN(), g2, 256, clientRandom);
        // The client must draw a before it can prove; the returned A is already known from the
        // reference.
        client.getChallenge();
        EXPECT_EQ(client.getAuthCryptogram(I, P, s, cat({pad, B})), e.M1);

        FixedRandom hostRandom(fixedWidth(c.b, 32));
        SRPHost host(I, cat({pad, A}), s, cat({pad, v}), groupN(), g2, 256, hostRandom);
        // The host hands out B in its own minimal DER form whatever padding it was given.
        EXPECT_EQ(host.getChallenge(), B);
        EXPECT_TRUE(host.authenticate(e.M1));
        EXPECT_EQ(host.getAuthCryptogram(), e.M2);
    }
}

TEST(SRPKnownAnswer, ExponentsHaveExactlyTheAskedNumberOfBits)
{
    // 12 bits take two octets, the top four bits of the first cleared.
    FixedRandom random(Bytes{0xFF, 0xFF});
    // The two drawn octets 0xFF 0xFF, cut to 12 bits, give the exponent 0xFFF = 4095.
    SRPUser client(groupN(), g2, 12, random);
    EXPECT_EQ(client.getChallenge(), der(modexp(g2, Integer(0xFFFL), groupN())));
    EXPECT_EQ(random.left(), 0u);
}

// ---- Exchanges with random exponents ----

struct Exchange {
    // Members are initialised in declaration order, so the client exists before A is taken from
    // it; the identity is empty, as for the access-code factor.
    Bytes I = {}, s = text("salt-0123456789");
    SRPUser client{groupN(), g2, 256};
    Bytes A = client.getChallenge();
    Bytes v;
    // The host is held by pointer because it can only be built once v exists, and v is made in the
    // constructor body.
    std::unique_ptr<SRPHost> host;
    Bytes B;

    // The code becomes the verifier's password; each test proves with this code or with a
    // deliberately different one.
    explicit Exchange(const std::string &code)
    {
        v = client.createVerifier(text(code), s);
        host = std::make_unique<SRPHost>(I, A, s, v, groupN(), g2, 256);
        B = host->getChallenge();
    }
};

TEST(SRPExchange, RightCodeProvesBothSidesAndAgreesOnTheKey)
{
    Exchange x("4711");
    const Bytes M1 = x.client.getAuthCryptogram(x.I, text("4711"), x.s, x.B);
    ASSERT_EQ(M1.size(), 32u);
    ASSERT_TRUE(x.host->authenticate(M1));
    EXPECT_TRUE(x.host->isUserAuthenticated());
    ASSERT_TRUE(x.client.authenticate(x.host->getAuthCryptogram()));
    EXPECT_TRUE(x.client.isHostAuthenticated());
    EXPECT_EQ(x.client.getKey().size(), 32u);
    EXPECT_EQ(toBytes(x.client.getKey()), toBytes(x.host->getKey()));
}

TEST(SRPExchange, WrongCodeIsRefusedAndNoKeyIsReleased)
{
    Exchange x("4711");
    const Bytes M1 = x.client.getAuthCryptogram(x.I, text("4712"), x.s, x.B);
    EXPECT_FALSE(x.host->authenticate(M1));
    EXPECT_FALSE(x.host->isUserAuthenticated());
    expectSRPError([&] { x.host->getAuthCryptogram(); },
                   "SRP exception: getAuthCryptogram called before user authentication.");
    expectSRPError([&] { x.host->getKey(); }, "SRP exception: getKey called prior to user authorization.");

    // A host that cannot compute K cannot prove itself either.
    Bytes forged = sha256(M1);
    EXPECT_FALSE(x.client.authenticate(forged));
    expectSRPError([&] { x.client.getKey(); }, "SRP exception: getKey called prior to host authorization.");
}

TEST(SRPExchange, AnyFlippedBitOfAProofIsRefused)
{
    Exchange x("4711");
    const Bytes M1 = x.client.getAuthCryptogram(x.I, text("4711"), x.s, x.B);
    for (size_t bit : {0u, 7u, 128u, 255u}) {
        Bytes bad = M1;
        // Flips bit number bit: octet bit / 8, position bit % 8, so 255 flips the top bit of the
        // last octet.
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(x.host->authenticate(bad)) << bit;
    }
    ASSERT_TRUE(x.host->authenticate(M1));
    const Bytes M2 = x.host->getAuthCryptogram();
    for (size_t bit : {0u, 100u, 255u}) {
        Bytes bad = M2;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(x.client.authenticate(bad)) << bit;
    }
    // Refused proofs leave the client unproven without spoiling it, because the correct M2 still
    // passes afterwards.
    EXPECT_FALSE(x.client.isHostAuthenticated());
    EXPECT_TRUE(x.client.authenticate(M2));
}

TEST(SRPExchange, ANewChallengeKeepsTheKeyAndTheProvenHost)
{
    Exchange x("4711");
    ASSERT_TRUE(x.host->authenticate(x.client.getAuthCryptogram(x.I, text("4711"), x.s, x.B)));
    ASSERT_TRUE(x.client.authenticate(x.host->getAuthCryptogram()));
    const Bytes K = toBytes(x.client.getKey());

    // A fresh a is drawn, so the new A differs, while the proven host and K stay.
    const Bytes A2 = x.client.getChallenge();
    EXPECT_NE(A2, x.A);
    EXPECT_TRUE(x.client.isHostAuthenticated());
    EXPECT_EQ(toBytes(x.client.getKey()), K);
}

TEST(SRPExchange, ExchangesOnSeveralThreadsAtOnce)
{
    // int rather than vector<bool>, so that each thread writes its own element and no two threads
    // share bits of one word.
    std::vector<int> ok(4, 0);
    std::vector<Bytes> keys(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ok.size(); ++i) {
        threads.emplace_back([i, &ok, &keys] {
            Exchange x("code" + std::to_string(i));
            const Bytes M1 = x.client.getAuthCryptogram(x.I, text("code" + std::to_string(i)), x.s, x.B);
            // Short-circuit: the host's proof is only made and checked once the host has accepted
            // M1.
            ok[i] = x.host->authenticate(M1) && x.client.authenticate(x.host->getAuthCryptogram());
            if (ok[i])
                keys[i] = toBytes(x.client.getKey());
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 4);
    // Four different keys show that each exchange drew its own exponents.
    EXPECT_EQ(std::set<Bytes>(keys.begin(), keys.end()).size(), 4u);
}

// ---- Hostile peer values ----

TEST(SRPHostileValues, HostRefusesClientValuesThatAreMultiplesOfN)
{
    const Integer &N = groupN();
    const Bytes v = der(modexp(g2, Integer(12345L), N));
    // Every case is 0 mod N: empty and all-zero octets, N, 2N, 7N and N behind two zero octets.
    const Bytes cases[] = {
        Bytes{}, Bytes{0x00}, Bytes{0x00, 0x00}, der(N), der(N * 2), der(N * 7), cat({Bytes{0x00, 0x00}, der(N)})};
    for (const Bytes &A : cases) {
        SCOPED_TRACE(A.size());
        expectSRPError([&] { SRPHost(Bytes{}, A, text("s"), v, N, g2, 256); }, "SRP exception: Zero user challenge");
    }
    // A value just off a multiple is an ordinary (if useless) challenge.
    EXPECT_NO_THROW(SRPHost(Bytes{}, der(N + 1), text("s"), v, N, g2, 256));
}

TEST(SRPHostileValues, HostRefusesAVerifierThatIsAMultipleOfN)
{
    const Integer &N = groupN();
    const Bytes A = der(modexp(g2, Integer(999L), N));
    // The verifier is checked the same way: empty, 0x00 and N all reduce to zero.
    for (const Bytes &v : {Bytes{}, Bytes{0x00}, der(N)}) {
        SCOPED_TRACE(v.size());
        expectSRPError([&] { SRPHost(Bytes{}, A, text("s"), v, N, g2, 256); }, "SRP exception: Zero verifier");
    }
}

TEST(SRPHostileValues, ClientRefusesHostValuesThatAreMultiplesOfN)
{
    const Integer &N = groupN();
    SRPUser client(N, g2, 256);
    client.getChallenge();
    for (const Bytes &B :
         {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x00, 0x00}, der(N), der(N * 2), cat({Bytes{0x00}, der(N * 3)})}) {
        SCOPED_TRACE(B.size());
        expectSRPError([&] { client.getAuthCryptogram(Bytes{}, text("1234"), text("s"), B); },
                       "SRP exception: Zero host challenge");
    }
}

TEST(SRPHostileValues, ARefusedHostValueLeavesTheExchangeAsItWas)
{
    Exchange x("4711");
    const Bytes M1 = x.client.getAuthCryptogram(x.I, text("4711"), x.s, x.B);
    ASSERT_TRUE(x.host->authenticate(M1));
    const Bytes M2 = x.host->getAuthCryptogram();
    ASSERT_TRUE(x.client.authenticate(M2));
    const Bytes K = toBytes(x.client.getKey());

    // der(N) is 0 mod N; the refusal must leave the K already accepted in place.
    expectSRPError([&] { x.client.getAuthCryptogram(x.I, text("4711"), x.s, der(groupN())); },
                   "SRP exception: Zero host challenge");
    EXPECT_EQ(toBytes(x.client.getKey()), K);
    // M1 and K are those of the accepted exchange still.
    EXPECT_TRUE(x.client.authenticate(M2));
}

TEST(SRPHostileValues, ProofsMustBeExactlyThirtyTwoOctets)
{
    Exchange x("4711");
    const Bytes M1 = x.client.getAuthCryptogram(x.I, text("4711"), x.s, x.B);
    // One octet short, one long, and empty: each must be refused whatever its contents.
    const Bytes M1short(M1.begin(), M1.end() - 1);
    const Bytes M1long = cat({M1, Bytes{0x00}});
    EXPECT_FALSE(x.host->authenticate(M1short));
    EXPECT_FALSE(x.host->authenticate(M1long));
    EXPECT_FALSE(x.host->authenticate(Bytes{}));
    EXPECT_FALSE(x.host->isUserAuthenticated());
    ASSERT_TRUE(x.host->authenticate(M1));

    const Bytes M2 = x.host->getAuthCryptogram();
    ASSERT_EQ(M2.size(), 32u);
    EXPECT_FALSE(x.client.authenticate(Bytes(M2.begin(), M2.end() - 1)));
    EXPECT_FALSE(x.client.authenticate(cat({M2, Bytes{0x5a}})));
    EXPECT_FALSE(x.client.authenticate(Bytes{}));
    EXPECT_FALSE(x.client.isHostAuthenticated());
    EXPECT_TRUE(x.client.authenticate(M2));
}

// ---- Calls out of order ----

TEST(SRPCallOrder, ClientRefusesToProveBeforeItHasAChallenge)
{
    SRPUser client(groupN(), g2, 256);
    const Bytes B = der(modexp(g2, Integer(4242L), groupN()));
    expectSRPError([&] { client.getAuthCryptogram(Bytes{}, text("1234"), text("s"), B); },
                   "SRP exception: getAuthCryptogram called before getChallenge.");
    expectSRPError([&] { client.getKey(); }, "SRP exception: getKey called prior to host authorization.");
}

TEST(SRPCallOrder, ClientAcceptsNoHostProofBeforeItsOwnProof)
{
    SRPUser client(groupN(), g2, 256);
    const Bytes A = client.getChallenge();
    // H(A | M1 | K) with nothing yet in M1 and K.
    EXPECT_FALSE(client.authenticate(sha256(minimal(number(A)))));
    EXPECT_FALSE(client.isHostAuthenticated());
    expectSRPError([&] { client.getKey(); }, "SRP exception: getKey called prior to host authorization.");
}

TEST(SRPCallOrder, HostRefusesToCheckAProofBeforeItsChallenge)
{
    SRPUser client(groupN(), g2, 256);
    const Bytes A = client.getChallenge();
    const Bytes v = client.createVerifier(text("1234"), text("s"));
    SRPHost host(Bytes{}, A, text("s"), v, groupN(), g2, 256);
    // With no b, S would be 1 for everyone.
    const Bytes forged(32, 0x11);
    // The proof is refused before any comparison, and the user stays unauthenticated.
    expectSRPError([&] { host.authenticate(forged); }, "SRP exception: authenticate called before getChallenge.");
    EXPECT_FALSE(host.isUserAuthenticated());
}

TEST(SRPError, IsARuntimeErrorCarryingItsText)
{
    const SRPError e("SRP exception: Zero host challenge");
    // Binding to a std::runtime_error reference compiles only if SRPError derives from it
    // publicly, and what() must return the text passed in.
    const std::runtime_error &base = e;
    EXPECT_STREQ(base.what(), "SRP exception: Zero host challenge");
}

}  // namespace
