// File keys wrapped and unwrapped on the simulated key, the settings that
// hold the two fixed key values, and path names encrypted under the path key
// (checked against openssl's own AES-ECB).
#include <gtest/gtest.h>

#include <platform/prefs.h>

#include "crypt.h"
#include "session.h"
#include "wiped_bytes_text.h"
#include <halvane/reader_rig.h>
#include "tarvo_peers.h"

using namespace tarvotest;

namespace {

using halvane::test::hexOf;

// The library started, with the key in a reader lent to its context as an
// authentication leaves it.
class KeyOnContext {
public:
    KeyOnContext()
    {
        EXPECT_TRUE(rig_.ready());
        EXPECT_EQ(tarvo_inittarvo(false), 0);
        auto &s = tarvo::session();
        s.hToken = vxtoken_openToken(nullptr);
        EXPECT_NE(s.hToken, nullptr);
        vxtoken_setParam(s.ctx, VXTOKEN_PARAM_TOKEN_HANDLE, s.hToken);
    }
    ~KeyOnContext()
    {
        auto &s = tarvo::session();
        vxtoken_setParam(s.ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr);
        vxtoken_closeToken(s.hToken);
        s.hToken = nullptr;
        vxtoken_releaseContext(s.ctx);
        s.ctx = VXTokenContext{};
        tarvo_cleanup();
    }
    pcsctest::ReaderRig &rig() { return rig_; }

private:
    pcsctest::ReaderRig rig_;
};

// In a child with a reader service of its own and a fresh home folder for
// the settings.
void withReaderAndHome(const std::function<void()> &body)
{
    pcsctest::runIsolated([&] {
        TempDir home;
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        body();
    });
}

TEST(TarvoFileKeys, WrapAndUnwrapOnTheKey)
{
    withReaderAndHome([] {
        KeyOnContext key;
        halvane::SecretBytes plain;
        std::string wrapped;
        ASSERT_EQ(tarvo::newFileKey(plain, wrapped), 0) << lastError();
        EXPECT_EQ(plain.size(), 16u);
        // Triple DES with padding: 16 bytes wrap to 24.
        EXPECT_EQ(wrapped.size(), 24u);
        EXPECT_NE(wrapped.substr(0, 16), asText(plain));
        halvane::SecretBytes unwrapped;
        ASSERT_EQ(tarvo_crypt(VXTOKEN_JOB_DECRYPT, unwrapped, 16, wrapped.data(), wrapped.size(), false), 0)
            << lastError();
        EXPECT_EQ(unwrapped, plain);
        // The key's random bytes differ per file key; the same key wraps the
        // same way again (the wrapping key is found again by its name).
        halvane::SecretBytes plain2, again;
        std::string wrapped2;
        ASSERT_EQ(tarvo::newFileKey(plain2, wrapped2), 0);
        EXPECT_NE(plain2, plain);
        ASSERT_EQ(tarvo_crypt(VXTOKEN_JOB_ENCRYPT, again, 0, asChars(plain), 16, false), 0);
        EXPECT_EQ(asText(again), wrapped);
        // A wrapped key that unwraps to more than 16 bytes does not fit.
        std::string longPlain(32, 'k');
        halvane::SecretBytes longWrapped, out;
        ASSERT_EQ(tarvo_crypt(VXTOKEN_JOB_ENCRYPT, longWrapped, 0, longPlain.data(), 32, false), 0);
        EXPECT_EQ(tarvo_crypt(VXTOKEN_JOB_DECRYPT, out, 16, asChars(longWrapped), longWrapped.size(), false),
                  TARVO_ETOKEN);
        EXPECT_EQ(lastError(), "Encryption error");
        // Bytes that are no wrapped key.
        const std::string junk(24, 'x');
        EXPECT_EQ(tarvo_crypt(VXTOKEN_JOB_DECRYPT, out, 16, junk.data(), junk.size(), false), TARVO_ETOKEN);
        // The key taken out: the key commands fail as "Token was removed".
        ASSERT_TRUE(key.rig().eject());
        EXPECT_EQ(tarvo_crypt(VXTOKEN_JOB_DECRYPT, out, 16, wrapped.data(), wrapped.size(), false), TARVO_ENOTOKEN);
        EXPECT_EQ(lastError(), "Token was removed");
        EXPECT_EQ(tarvo::newFileKey(plain, wrapped), TARVO_ENOTOKEN);
        EXPECT_EQ(lastError(), "Token was removed");
    });
}

TEST(TarvoFileKeys, WrappingValueComesFromTheSetting)
{
    withReaderAndHome([] {
        std::string value;
        // No setting: the built-in value, 20 bytes.
        ASSERT_TRUE(tarvo::wrappingKeyValue(value));
        EXPECT_EQ(value, tarvo::defaultWrappingKeyValue());
        ASSERT_TRUE(tarvo::pathKeyInput(value));
        EXPECT_EQ(value, tarvo::defaultPathKeyInput());
        EXPECT_EQ(value.size(), 20u);
        EXPECT_NE(tarvo::defaultWrappingKeyValue(), tarvo::defaultPathKeyInput());

        halvane::prefs::Domain domain(tarvo::kSettingsDomain);
        domain.setString(tarvo::kWrappingValueSetting, "00112233445566778899AABBCCDDEEFF00112233");
        domain.setString(tarvo::kPathKeyInputSetting, "not hex");
        ASSERT_TRUE(domain.synchronize());
        ASSERT_TRUE(tarvo::wrappingKeyValue(value));
        EXPECT_EQ(hexOf(value), "00112233445566778899aabbccddeeff00112233");
        EXPECT_FALSE(tarvo::pathKeyInput(value));

        // Another wrapping value wraps differently, and a bad setting fails
        // the key operation instead of falling back.
        KeyOnContext key;
        halvane::SecretBytes custom, standard, out;
        const std::string plain(16, 'p');
        ASSERT_EQ(tarvo_crypt(VXTOKEN_JOB_ENCRYPT, custom, 0, plain.data(), 16, false), 0) << lastError();
        domain.remove(tarvo::kWrappingValueSetting);
        ASSERT_TRUE(domain.synchronize());
        ASSERT_EQ(tarvo_crypt(VXTOKEN_JOB_ENCRYPT, standard, 0, plain.data(), 16, false), 0);
        EXPECT_NE(custom, standard);
        domain.setString(tarvo::kWrappingValueSetting, "0011");
        ASSERT_TRUE(domain.synchronize());
        EXPECT_EQ(tarvo_crypt(VXTOKEN_JOB_ENCRYPT, out, 0, plain.data(), 16, false), TARVO_ETOKEN);
    });
}

// openssl's AES-ECB with PKCS #7 padding over text under key (hex).
std::string opensslEcb(const std::string &keyHex, const std::string &text)
{
    TempDir dir;
    {
        std::ofstream in(dir / "in", std::ios::binary);
        in << text;
    }
    const std::string cipher = "-aes-" + std::to_string(keyHex.size() * 4) + "-ecb";
    std::string output;
    EXPECT_EQ(runProgram({"openssl", "enc", cipher, "-K", keyHex, "-in", dir / "in", "-out", dir / "out"}, "", &output),
              0)
        << output;
    std::ifstream out(dir / "out", std::ios::binary);
    std::stringstream s;
    s << out.rdbuf();
    return s.str();
}

TEST(TarvoPaths, EncryptedAsOpensslDoes)
{
    struct Case {
        std::string keyHex;
        std::string path;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "/photos/2026/summer.jpg"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "0123456789abcdef"},  // a whole block of padding
        {"000102030405060708090a0b0c0d0e0f1011121314151617", ""},
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "/v\xC3\xA4ult/d\xC3\xB6"
         "c"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "/a"},
    };
    for (const Case &c : cases) {
        tarvo::session().path_key =
            asBytes(std::string(reinterpret_cast<const char *>(hexBytes(c.keyHex).data()), c.keyHex.size() / 2));
        std::string encrypted;
        ASSERT_EQ(tarvo_encryptpath(c.path, encrypted), 0) << lastError();
        EXPECT_EQ(hexOf(encrypted), hexOf(opensslEcb(c.keyHex, c.path))) << c.path;
        EXPECT_EQ(encrypted.size(), c.path.size() - c.path.size() % 16 + 16);
        std::string decrypted;
        ASSERT_EQ(tarvo_decryptpath(encrypted, decrypted), 0);
        EXPECT_EQ(decrypted, c.path);
        // A truncated ciphertext does not decrypt.
        EXPECT_EQ(tarvo_decryptpath(encrypted.substr(0, encrypted.size() - 1), decrypted), TARVO_EBROKENDATA);
        EXPECT_EQ(lastError(), "Crypto operation failed");
    }
    tarvo::session().path_key.clear();
}

TEST(TarvoPaths, NeedAUsablePathKey)
{
    auto &s = tarvo::session();
    s.path_key.clear();
    std::string out;
    EXPECT_EQ(tarvo_encryptpath("/a", out), TARVO_EAUTH);
    EXPECT_EQ(lastError(), "Not authorized");
    EXPECT_EQ(tarvo_decryptpath("0123456789abcdef", out), TARVO_EAUTH);
    s.path_key = halvane::SecretBytes(20, 'k');  // no AES key length
    EXPECT_EQ(tarvo_encryptpath("/a", out), TARVO_EBROKENDATA);
    EXPECT_EQ(lastError(), "Crypto operation failed");
    s.path_key.clear();
}

}  // namespace
