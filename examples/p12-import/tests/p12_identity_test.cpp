// Reading the identity out of PKCS #12 files made by openssl at test time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/bn.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <halvane/program.h>

#include "p12_identity.h"

namespace {

using Bytes = std::vector<unsigned char>;
using p12import::ParseResult;

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class P12Identity : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces XXXXXX in place, so pattern then names the created directory. A failed
        // ASSERT in SetUp stops the test before it runs.
        char pattern[] = "/tmp/p12-identity-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // args is taken by value so the program path can be put in front of it. A failing ASSERT here
    // returns only from this helper, and its message carries openssl's output.
    void openssl(std::vector<std::string> args)
    {
        args.insert(args.begin(), OPENSSL_PROGRAM);
        std::string output;
        ASSERT_EQ(halvane::test::runProgram(args, "", &output), 0) << output;
    }

    // A self-signed certificate and its key (RSA unless keySpec says else),
    // exported as name.p12 under password "s3cret" with the friendly name.
    std::string makeP12(const std::string &name, const std::string &keySpec, const std::string &friendly,
                        bool withKey = true)
    {
        std::string key = dir + "/" + name + ".key", cert = dir + "/" + name + ".pem", p12 = dir + "/" + name + ".p12";
        // -nodes writes the key unencrypted, so the pkcs12 step can read it without a passphrase.
        std::vector<std::string> req{"req",  "-x509", "-newkey", keySpec,       "-nodes", "-keyout", key,
                                     "-out", cert,    "-subj",   "/CN=" + name, "-days",  "2"};
        // An "ec" key spec needs its curve, which is given as a key option.
        if (keySpec == "ec")
            req.insert(req.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
        openssl(req);
        std::vector<std::string> args{"pkcs12", "-export", "-in", cert, "-out", p12, "-passout", "pass:s3cret"};
        if (withKey) {
            args.insert(args.end(), {"-inkey", key});
        } else {
            // -nokeys exports only the certificate, which gives the input for the kNoIdentity
            // case.
            args.push_back("-nokeys");
        }
        // An empty friendly name leaves out -name, so the file carries no alias.
        if (!friendly.empty())
            args.insert(args.end(), {"-name", friendly});
        openssl(args);
        // A DER copy of the certificate, for comparing with identity.certificate.
        openssl({"x509", "-in", cert, "-outform", "DER", "-out", dir + "/" + name + ".der"});
        return p12;
    }

    std::string dir;
};

TEST_F(P12Identity, RsaIdentityComesOutWithItsCrtComponents)
{
    std::string p12 = makeP12("alice", "rsa:2048", "Alice Key");
    p12import::Identity identity;
    std::string message;
    ASSERT_EQ(p12import::parseIdentity(readFile(p12), "s3cret", &identity, &message), ParseResult::kOk) << message;
    EXPECT_EQ(identity.label, "Alice Key");
    EXPECT_EQ(identity.certificate, readFile(dir + "/alice.der"));
    // A 2048-bit modulus is 256 bytes, and its two factors together take the same 256 bytes.
    EXPECT_EQ(identity.n.size(), 256u);
    EXPECT_EQ(identity.p.size() + identity.q.size(), 256u);
    // The components belong together: p * q = n, and qInv * q = 1 (mod p).
    BN_CTX *ctx = BN_CTX_new();
    // Reads unsigned big-endian bytes into a new BIGNUM, the inverse of BN_bn2bin in the parser.
    auto bn = [](const p12import::SecretBytes &b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); };
    BIGNUM *n = bn(identity.n), *p = bn(identity.p), *q = bn(identity.q), *u = bn(identity.qInv);
    BIGNUM *product = BN_new(), *check = BN_new();
    ASSERT_TRUE(BN_mul(product, p, q, ctx));
    EXPECT_EQ(BN_cmp(product, n), 0);
    // qInv must be the inverse of q modulo p, so (qInv * q) mod p is 1.
    ASSERT_TRUE(BN_mod_mul(check, u, q, p, ctx));
    EXPECT_TRUE(BN_is_one(check));
    for (BIGNUM *x : {n, p, q, u, product, check})
        BN_free(x);
    BN_CTX_free(ctx);
    // Unsigned big-endian integers: no leading zero byte.
    for (const p12import::SecretBytes *part : {&identity.n, &identity.p, &identity.q, &identity.dP, &identity.e})
        EXPECT_NE(part->data()[0], 0);
}

TEST_F(P12Identity, FailuresAreTold)
{
    // bob's file has no friendly name. It serves the wrong-password case and the empty-label check
    // at the end.
    std::string rsa = makeP12("bob", "rsa:1024", "");
    std::string certOnly = makeP12("carol", "rsa:1024", "carol", false);
    std::string ec = makeP12("dave", "ec", "dave");
    Bytes garbage(200, 0x42);
    struct Case {
        const char *name;
        Bytes file;
        const char *password;
        ParseResult expected;
    } cases[] = {
        {"wrong password", readFile(rsa), "wrong", ParseResult::kWrongPassword},
        {"not PKCS #12", garbage, "s3cret", ParseResult::kNotPkcs12},
        {"empty file", {}, "s3cret", ParseResult::kNotPkcs12},
        {"certificate without key", readFile(certOnly), "s3cret", ParseResult::kNoIdentity},
        {"not RSA", readFile(ec), "s3cret", ParseResult::kNotRsa},
    };
    // Every failure must also fill message and leave the identity unwritten, so certificate stays
    // empty.
    for (const Case &c : cases) {
        p12import::Identity identity;
        std::string message;
        EXPECT_EQ(p12import::parseIdentity(c.file, c.password, &identity, &message), c.expected) << c.name;
        EXPECT_FALSE(message.empty()) << c.name;
        EXPECT_TRUE(identity.certificate.empty()) << c.name;
    }
    // Without a friendly name the label stays empty.
    p12import::Identity identity;
    std::string message;
    // With the right password the same file parses, and because no alias was set, the label stays
    // empty.
    ASSERT_EQ(p12import::parseIdentity(readFile(rsa), "s3cret", &identity, &message), ParseResult::kOk) << message;
    EXPECT_TRUE(identity.label.empty());
}

}  // namespace
