// Signing, decryption, key-pair generation and random numbers through the
// outside hosts that use the module: OpenSC's pkcs11-tool and OpenSSL with
// the PKCS#11 engine, every signature checked by openssl.
#include <gtest/gtest.h>

#include <string>

#include "crypto_support.h"
#include "login_rig.h"

namespace {

using namespace cryptotest;
using logintest::kPin;
using logintest::LoginRig;

// A pkcs11-tool command line that loads this module, with the given arguments after it.
std::vector<std::string> tool(std::vector<std::string> args)
{
    std::vector<std::string> argv{"pkcs11-tool", "--module", CRYPTOKI_MODULE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(CryptoHosts, PkcsToolGeneratesSignsDecryptsAndDrawsRandomBytes)
{
    logintest::runWithRig([](LoginRig &rig) {
        const TempFolder scratch;
        const std::string folder = scratch.path();
        std::string out;

        // Makes the pair through the tool. On failure the rig's logs are printed with the tool's
        // output.
        ASSERT_EQ(rig.runTool(tool({"--login", "--pin", kPin, "--keypairgen", "--key-type", "rsa:2048", "--id", "0a0b",
                                    "--label", "signer"}),
                              &out),
                  0)
            << out << rig.logs();

        // A session of the test's own, to find the pair the tool made and read its public key.
        CK_SESSION_HANDLE s = rig.openAndLogin();
        CK_OBJECT_HANDLE privateKey, publicKey;
        ASSERT_TRUE(findPair(rig, s, {0x0a, 0x0b}, &privateKey, &publicKey));
        Bytes bits = attribute(rig.module().list(), s, publicKey, CKA_MODULUS_BITS);
        // CKA_MODULUS_BITS must have the full width of a CK_ULONG.
        ASSERT_EQ(bits.size(), sizeof(CK_ULONG));
        EXPECT_EQ(*reinterpret_cast<CK_ULONG *>(bits.data()), 2048u);
        std::string pem = publicKeyPem(rig, s, publicKey, folder);
        ASSERT_FALSE(pem.empty());

        // More than one process command's worth of data.
        std::string data = folder + "/data";
        // content[i] = i × 7 mod 256, e.g. i = 37 gives 259, so 3.
        Bytes content(1000);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<unsigned char>(i * 7);
        writeFile(data, content);

        // SHA-1 with RSA, hashed on the key.
        ASSERT_EQ(rig.runTool(tool({"--login", "--pin", kPin, "-s", "-m", "SHA1-RSA-PKCS", "--id", "0a0b", "-i", data,
                                    "-o", folder + "/sig1"}),
                              &out),
                  0)
            << out << rig.logs();
        // 256 bytes, the size of a 2048-bit modulus.
        EXPECT_EQ(readBytes(folder + "/sig1").size(), 256u);
        EXPECT_EQ(rig.runTool({"openssl", "dgst", "-sha1", "-verify", pem, "-signature", folder + "/sig1", data}, &out),
                  0)
            << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

        // Raw PKCS #1 v1.5 over a SHA-256 DigestInfo the host made.
        Bytes info = digestInfo(rig, "sha256", data, folder);
        // A SHA-256 DigestInfo is a 19-byte prefix plus the 32-byte hash.
        ASSERT_EQ(info.size(), 51u);
        writeFile(folder + "/info", info);
        ASSERT_EQ(rig.runTool(tool({"--login", "--pin", kPin, "-s", "-m", "RSA-PKCS", "--id", "0a0b", "-i",
                                    folder + "/info", "-o", folder + "/sig2"}),
                              &out),
                  0)
            << out << rig.logs();
        // Verified against the data itself, so the raw signature over the DigestInfo must equal an
        // ordinary SHA-256 RSA signature.
        EXPECT_EQ(
            rig.runTool({"openssl", "dgst", "-sha256", "-verify", pem, "-signature", folder + "/sig2", data}, &out), 0)
            << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

        // Decryption of what openssl encrypted to the public key.
        Bytes secret{'a', ' ', 's', 'e', 'c', 'r', 'e', 't', ' ', 'f',
                     'o', 'r', ' ', 't', 'h', 'e', ' ', 'k', 'e', 'y'};
        writeFile(folder + "/plain", secret);
        // pkeyutl uses PKCS #1 v1.5 padding by default, which matches the RSA-PKCS decryption
        // below.
        ASSERT_EQ(rig.runTool({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", folder + "/plain",
                               "-out", folder + "/enc"},
                              &out),
                  0)
            << out;
        ASSERT_EQ(rig.runTool(tool({"--login", "--pin", kPin, "--decrypt", "-m", "RSA-PKCS", "--id", "0a0b", "-i",
                                    folder + "/enc", "-o", folder + "/dec"}),
                              &out),
                  0)
            << out << rig.logs();
        EXPECT_EQ(readBytes(folder + "/dec"), secret);

        // 600 random bytes, asked of the key as 254, 254 and 92.
        ASSERT_EQ(rig.runTool(tool({"--generate-random", "600", "-o", folder + "/random"}), &out), 0) << out;
        Bytes random = readBytes(folder + "/random");
        EXPECT_EQ(random.size(), 600u);
        // Guards only against an all-zero result, not a measure of randomness.
        EXPECT_NE(random, Bytes(600, 0));
        std::string log = rig.key().keyLog();
        // Counts the random requests the key logged; at least two of the first size and one of the
        // last are needed.
        EXPECT_GE(countInLog(log, "RANDOM 00F040FE"), 2) << log;
        EXPECT_GE(countInLog(log, "RANDOM 00F0405C"), 1);
    });
}

TEST(CryptoHosts, OpenSslSignsThroughTheEngineOnOurModule)
{
    // Fixed path of the engine; the test is skipped when it is absent.
    const char *engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    if (!std::filesystem::exists(engine))
        GTEST_SKIP() << "the PKCS#11 engine of OpenSSL is not installed";
    logintest::runWithRig([engine](LoginRig &rig) {
        const TempFolder scratch;
        const std::string folder = scratch.path();
        std::string out;
        ASSERT_EQ(rig.runTool(tool({"--login", "--pin", kPin, "--keypairgen", "--key-type", "rsa:2048", "--id", "e1",
                                    "--label", "engine-key"}),
                              &out),
                  0)
            << out << rig.logs();
        CK_SESSION_HANDLE s = rig.openAndLogin();
        CK_OBJECT_HANDLE privateKey, publicKey;
        ASSERT_TRUE(findPair(rig, s, {0xe1}, &privateKey, &publicKey));
        std::string pem = publicKeyPem(rig, s, publicKey, folder);
        ASSERT_FALSE(pem.empty());

        std::string conf = folder + "/openssl.cnf";
        // Loads the pkcs11 engine from that path with this module as its module.
        std::ofstream(conf) << "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                            << "[pkcs11]\nengine_id = pkcs11\ndynamic_path = " << engine << "\n"
                            << "MODULE_PATH = " << CRYPTOKI_MODULE << "\ninit = 0\n";
        std::string data = folder + "/data";
        // 3000 bytes of one repeated value.
        writeFile(data, Bytes(3000, 0x5c));
        // The rig's environment plus OPENSSL_CONF, so openssl reads the configuration written
        // above.
        std::vector<std::string> env = rig.hostEnv();
        env.push_back("OPENSSL_CONF=" + conf);
        // openssl exits without finalising the module (it unloads the
        // engine after the module's own teardown): the exit must be clean.
        EXPECT_EQ(cktest::runHost({"/usr/bin/openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
                                   "-sign", std::string("pkcs11:object=engine-key;type=private?pin-value=") + kPin,
                                   "-out", folder + "/sig", data},
                                  env, &out),
                  0)
            << out << rig.logs();
        // Asserted before verifying, as a missing or short file means the engine did not sign.
        ASSERT_EQ(readBytes(folder + "/sig").size(), 256u) << out << rig.logs();
        EXPECT_EQ(
            rig.runTool({"openssl", "dgst", "-sha256", "-verify", pem, "-signature", folder + "/sig", data}, &out), 0)
            << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    });
}

}  // namespace
