// Key-management commands on a context whose key is a network key (the
// keysim program on the shared loopback): the check that the key is still
// there, made before every context command, must leave the key application's
// state alone, so a cipher selected by one command is still the one the next
// command processes with.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IPToken.h"
#include "halvane/control_socket.h"
#include "TokenHandle.h"
#include "key_commands_cases.h"
#include "netkey_test_support.h"
#include "vxtoken/context.h"
#include "vxtoken/keys.h"

namespace {

using keycmdtest::Bytes;
using keycmdtest::des3;
using keycmdtest::kInvalidHandle;
using keycmdtest::patterned;

constexpr unsigned char kSelect = 0xA4;
constexpr unsigned char kGetInfo = 0xEA;

// The library's network key, keeping a record of every APDU it sends.
class RecordingNetworkKey : public vxtoken::IPToken {
public:
    int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            const auto *bytes = static_cast<const unsigned char *>(apdu);
            sent.emplace_back(bytes, bytes + length);
        }
        return IPToken::send_impl(apdu, length, reply, replyLength);
    }
    // The INS bytes sent since the last call, in order.
    std::vector<unsigned char> takeSent()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<unsigned char> ins;
        for (const Bytes &apdu : sent)
            ins.push_back(apdu.size() > 1 ? apdu[1] : 0);
        sent.clear();
        return ins;
    }

private:
    std::mutex lock;
    std::vector<Bytes> sent;
};

// One line on keysim's control socket; its answer.
std::string control(const std::string &path, const std::string &line) { return halvane::test::controlLine(path, line); }

uint32_t referencesOf(const VXTokenContext &ctx) { return std::atomic_ref<uint32_t>(*ctx.refCount).load(); }

// The keysim program as a network key, opened as the library opens one
// (connect, then SELECT), and lent to a fresh context.
class NetworkKeyContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(key.ready());
        TokenInfo *info = netkeytest::networkInfo("127.0.0.1", key.netPort());
        ASSERT_NE(info, nullptr);
        const int connected = token->connect(info);
        vxtoken_freeTokenInfo(info);
        ASSERT_EQ(connected, 0) << token->getError();
        ASSERT_EQ(token->selectAID(), 0) << token->getError();
        handle.token = token.get();
        ctx = vxtoken_getContext();
        ASSERT_NE(ctx.data, nullptr);
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, &handle), 0);
        token->takeSent();
    }
    void TearDown() override
    {
        if (ctx.data)
            vxtoken_releaseContext(ctx);
    }

    // A 16-byte secret key imported through the context; its slot.
    uint32_t importKey(const Bytes &value)
    {
        return vxtoken_createKey(ctx, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(),
                                 static_cast<unsigned char>(value.size()));
    }

    netkeytest::TempDir dir;
    netkeytest::Keysim key{{"--net", "127.0.0.1:0", "--control", dir / "ctl"}};
    std::unique_ptr<RecordingNetworkKey> token = std::make_unique<RecordingNetworkKey>();
    _TokenHandle handle{};
    VXTokenContext ctx{};
};

TEST_F(NetworkKeyContext, SelectedCipherServesTheFollowingProcessCommands)
{
    const Bytes value = patterned(16, 0x21), iv = patterned(8, 0x05), data = patterned(16, 0x40);
    const uint32_t slot = importKey(value);
    ASSERT_LT(slot, 16u);

    // One operation over two commands: a part, then the final part. Each
    // context command checks the key first; none of those checks may end
    // the operation the select started.
    ASSERT_EQ(vxtoken_cipherSelect(ctx, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_CBC, iv.data(), 8), 0u);
    unsigned char first[16], last[16];
    unsigned long firstLength = sizeof first, lastLength = sizeof last;
    ASSERT_EQ(vxtoken_cipherProcess(ctx, VXTOKEN_JOB_ENCRYPT, data.data(), 8, first, &firstLength, 0), 0u);
    ASSERT_EQ(vxtoken_cipherProcess(ctx, VXTOKEN_JOB_ENCRYPT, data.data() + 8, 8, last, &lastLength, 1), 0u);
    Bytes encrypted(first, first + firstLength);
    encrypted.insert(encrypted.end(), last, last + lastLength);
    EXPECT_EQ(encrypted, des3(VXTOKEN_CIPHER_DES3_CBC, true, value, iv, data));

    // The same pair for a decryption, with padding, as the storage library
    // runs it for its keys.
    const Bytes padded = des3(VXTOKEN_CIPHER_DES3_CBC_PAD, true, value, iv, data);
    ASSERT_EQ(vxtoken_cipherSelect(ctx, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_CBC_PAD, iv.data(), 8),
              0u);
    unsigned char plain[32];
    unsigned long plainLength = sizeof plain;
    ASSERT_EQ(vxtoken_cipherProcess(ctx, VXTOKEN_JOB_DECRYPT, padded.data(), static_cast<unsigned char>(padded.size()),
                                    plain, &plainLength, 1),
              0u);
    EXPECT_EQ(Bytes(plain, plain + plainLength), data);
}

TEST_F(NetworkKeyContext, CheckAsksTheKeyWithoutSelectingAgain)
{
    unsigned char random[8];
    ASSERT_EQ(vxtoken_getRandom(ctx, random, sizeof random), 0u);
    // The check (GET INFO), then the command itself: no SELECT.
    EXPECT_EQ(token->takeSent(), (std::vector<unsigned char>{kGetInfo, 0xF0}));

    // A key that lost its selection (reset) answers GET INFO with an error;
    // the application is selected again and the command runs.
    ASSERT_EQ(control(dir / "ctl", "reset").rfind("ok", 0), 0u);
    ASSERT_EQ(vxtoken_getRandom(ctx, random, sizeof random), 0u);
    EXPECT_EQ(token->takeSent(), (std::vector<unsigned char>{kGetInfo, kSelect, kGetInfo, 0xF0}));
    ASSERT_EQ(vxtoken_getRandom(ctx, random, sizeof random), 0u);
    EXPECT_EQ(token->takeSent(), (std::vector<unsigned char>{kGetInfo, 0xF0}));
}

TEST_F(NetworkKeyContext, KeyThatWentAwayIsRefused)
{
    unsigned char random[8];
    ASSERT_EQ(vxtoken_getRandom(ctx, random, sizeof random), 0u);
    token->takeSent();
    key.stop();
    EXPECT_EQ(vxtoken_getRandom(ctx, random, sizeof random), kInvalidHandle);
    EXPECT_EQ(token->isValid(), 0);
    // Only the checks went out; the refused command itself was never sent.
    for (unsigned char ins : token->takeSent())
        EXPECT_NE(ins, 0xF0);
    EXPECT_EQ(referencesOf(ctx), 1u);
}

}  // namespace
