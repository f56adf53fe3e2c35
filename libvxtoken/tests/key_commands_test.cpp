// Key-management commands against the simulated key held in the test
// process: the shared command cases (also run over pcscd), and what only a
// key without transport shows: answers the simulator never gives, the
// transactions the commands hold, a key powered up afresh, and the context
// forms under the context mutex across threads.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <halvane/blocked_thread.h>

#include "ContextData.h"
#include "KeyCommands.h"
#include "TokenHandle.h"
#include "key_commands_cases.h"
#include "keysim_token.h"
#include "vxtoken/context.h"
#include "vxtoken/keys.h"
#include "vxtoken/operations.h"

namespace {

using namespace keycmdtest;

// The simulated key, with a hook that may rewrite the key's answers to
// model replies the simulator never gives.
class TamperingToken : public tokentest::KeysimToken {
public:
    using KeysimToken::KeysimToken;

    int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) override
    {
        size_t capacity = *replyLength;
        int result = KeysimToken::send_impl(apdu, length, reply, replyLength);
        if (result != 0 || !tamper)
            return result;
        auto *bytes = static_cast<unsigned char *>(reply);
        Bytes answer(bytes, bytes + *replyLength);
        tamper(sent.back(), answer);
        if (answer.size() > capacity)
            return tokentest::kInsufficientBuffer;
        memcpy(reply, answer.data(), answer.size());
        *replyLength = answer.size();
        return 0;
    }

    std::function<void(const Bytes &apdu, Bytes &answer)> tamper;
};

// The key in the test process: what it received is what the token sent.
class InProcessRig : public KeyRig {
public:
    InProcessRig() : key(tokentest::makeKey()), token(std::make_unique<TamperingToken>(key))
    {
        handle_.token = token.get();
    }
    ::testing::AssertionResult open()
    {
        if (token->connect(nullptr) != 0 || token->selectAID() != 0)
            return ::testing::AssertionFailure() << "the simulated key did not open";
        token->sent.clear();
        return ::testing::AssertionSuccess();
    }

    _TokenHandle *handle() override { return &handle_; }
    void addFault(int ins, int p1, uint16_t sw, int count) override
    {
        keysim::FaultRule rule;
        rule.ins = ins;
        rule.p1 = p1;
        rule.sw = sw;
        rule.remaining = count;
        key->engine().faults().add(rule);
    }
    void clearFaults() override { key->engine().faults().clear(); }
    void forget() override { token->sent.clear(); }
    std::vector<Received> received() override
    {
        std::vector<Received> out;
        for (const Bytes &apdu : token->sent) {
            if (apdu.size() >= 4)
                out.push_back({apdu[1], apdu[2], apdu[3], apdu.size()});
        }
        return out;
    }
    keysim::CardState card() override { return key->engine().card(); }

    std::shared_ptr<keysim::InProcessKey> key;
    std::unique_ptr<TamperingToken> token;

private:
    _TokenHandle handle_{};
};

class InProcessKeyCommandCases : public ::testing::TestWithParam<size_t> {};

TEST_P(InProcessKeyCommandCases, Run)
{
    InProcessRig rig;
    ASSERT_TRUE(rig.open());
    keyCommandCases()[GetParam()].run(rig);
}

INSTANTIATE_TEST_SUITE_P(InProcess, InProcessKeyCommandCases, ::testing::Range<size_t>(0, keyCommandCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(keyCommandCases()[info.param].name);
                         });

class KeyCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.open());
        key = rig.key;
        token = rig.token.get();
    }

    _TokenHandle *h() { return rig.handle(); }
    size_t countSent(unsigned char ins, int p1 = -1) { return rig.countReceived(ins, p1); }

    InProcessRig rig;
    std::shared_ptr<keysim::InProcessKey> key;
    TamperingToken *token = nullptr;
};

TEST_F(KeyCommands, HandleWithoutKeyIsRefused)
{
    unsigned char buffer[16];
    _TokenHandle empty{nullptr};
    EXPECT_EQ(vxtoken_getRandom(&empty, buffer, 8), kInvalidHandle);
    EXPECT_EQ(vxtoken_deleteBlob(static_cast<_TokenHandle *>(nullptr)), kInvalidHandle);
    EXPECT_EQ(vxtoken_deriveKey(static_cast<_TokenHandle *>(nullptr), buffer, 16, buffer, 8), kInvalidHandle);
}

// ------------------------------------------------------------ answers the simulator never gives

TEST_F(KeyCommands, SlotAnyAnsweredWithoutTheSlotGivesNoSlot)
{
    token->tamper = [](const Bytes &apdu, Bytes &answer) {
        if (apdu[1] == 0xF0 && apdu[2] == '1')
            answer = {0x90, 0x00};
    };
    EXPECT_EQ(vxtoken_generateKey(h(), VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_TYPE_SECRET_128, 128), kInsufficientBuffer);
}

TEST_F(KeyCommands, LookupAnsweredWithoutSlotIsNoMatch)
{
    generateUserKeys(h(), 0, 0);
    // A key that answers the lookup with 90 00 and no slot byte must not
    // make the import hand out slot 0, which holds another key.
    token->tamper = [](const Bytes &apdu, Bytes &answer) {
        if (apdu[1] == 0xF0 && apdu[2] == ':')
            answer = {0x90, 0x00};
    };
    const Bytes name = bytesOf("some name");
    EXPECT_EQ(vxtoken_getHandleByName(h(), name.data(), static_cast<unsigned char>(name.size())), kInsufficientBuffer);
    const Bytes value = patterned(16, 1);
    uint32_t slot = vxtoken_createKey(h(), 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(rig.slotValue(1), value);
}

TEST_F(KeyCommands, ShortAnswersAreRefused)
{
    generateUserKeys(h(), 0, 0);
    // Key information of fewer than 3 bytes, random bytes one short.
    token->tamper = [](const Bytes &apdu, Bytes &answer) {
        if (apdu[1] == 0xF0 && apdu[2] == '5')
            answer = {0x01, 0x00, 0x90, 0x00};
        if (apdu[1] == 0xF0 && apdu[2] == '@')
            answer.erase(answer.begin());
    };
    KeyInfo info{};
    EXPECT_EQ(vxtoken_getKeyInfo(h(), 0, &info), kInsufficientBuffer);
    unsigned char random[16];
    EXPECT_EQ(vxtoken_getRandom(h(), random, 16), kInsufficientBuffer);
}

TEST_F(KeyCommands, FullKeyThatListsNoKeyFailsCleanly)
{
    struct Case {
        const char *name;
        Bytes list;  // the data of the list reply
        uint32_t result;
    };
    const Case cases[] = {
        {"count 0", {0x00, 0x00}, kKeyFull},
        {"count 0 with a map", {0x00, 0x00, 0xFF, 0xFF}, kKeyFull},
        {"count 16, empty map", {0x00, 0x10, 0x00, 0x00}, kKeyFull},
        {"map longer than 16 bytes", Bytes(19, 0xFF), kKeyFull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The import is answered "full" without running.
        rig.addFault(0xF0, '6', 0x6A84, 1);
        token->tamper = [&](const Bytes &apdu, Bytes &answer) {
            if (apdu[1] == 0xF0 && apdu[2] == '0') {
                answer = c.list;
                answer.push_back(0x90);
                answer.push_back(0x00);
            }
        };
        token->sent.clear();
        const Bytes data = patterned(16, 0x01);
        unsigned char out[16];
        EXPECT_EQ(vxtoken_deriveKey(h(), data.data(), 16, out, 16), c.result);
        EXPECT_EQ(countSent(0xF0, '4'), 0u);
    }
    // The list command itself refuses a map it cannot hold.
    unsigned char list[16];
    token->tamper = [](const Bytes &apdu, Bytes &answer) {
        if (apdu[1] == 0xF0 && apdu[2] == '0')
            answer = {0x00, 0x10, 0x01, 0x02, 0x03, 0x90, 0x00};
    };
    EXPECT_EQ(vxtoken_getKeysList(h(), list, 2), kInsufficientBuffer);
    EXPECT_EQ(vxtoken_getKeysList(h(), list, 3), 16u);
}

// ------------------------------------------------------------ transactions and power

TEST_F(KeyCommands, MultiStepCommandsHoldOneTransaction)
{
    const Bytes value = patterned(16, 0x66);
    const int before = token->cardStarts;
    ASSERT_LT(vxtoken_createKey(h(), 4, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16), 16u);
    EXPECT_EQ(token->sent.size(), 4u);
    EXPECT_EQ(token->cardStarts, before + 1);
    EXPECT_EQ(token->cardEnds, token->cardStarts);
    EXPECT_FALSE(token->lastEndReset);
    EXPECT_EQ(token->getTransactionDepth(), 0);

    // The second import (the lookup alone) and a derivation likewise.
    const int second = token->cardStarts;
    ASSERT_LT(vxtoken_createKey(h(), 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, value.data(), 16), 16u);
    unsigned char out[16];
    ASSERT_EQ(vxtoken_deriveKey(h(), value.data(), 16, out, 16), 0u);
    EXPECT_EQ(token->cardStarts, second + 2);
    EXPECT_EQ(token->cardEnds, token->cardStarts);
    EXPECT_EQ(token->getTransactionDepth(), 0);
}

TEST_F(KeyCommands, KeyPoweredUpAfreshIsSelectedAgain)
{
    // After a power cycle no application is selected and the key answers
    // 6E00 until one is.
    key->remove();
    key->insert();
    unsigned char random[8];
    EXPECT_EQ(vxtoken_getRandom(h(), random, 8), 0u);
    EXPECT_EQ(countSent(0xA4), 1u);
}

// ------------------------------------------------------------ context forms

uint32_t contextRefCount(const VXTokenContext &ctx) { return std::atomic_ref<uint32_t>(*ctx.refCount).load(); }

class ContextKeyCommands : public KeyCommands {
protected:
    void SetUp() override
    {
        KeyCommands::SetUp();
        ctx = vxtoken_getContext();
        ASSERT_NE(ctx.data, nullptr);
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, h()), 0);
    }
    void TearDown() override { vxtoken_releaseContext(ctx); }

    VXTokenContext ctx{};
};

TEST_F(ContextKeyCommands, ParameterErrorKeepsTheReferenceCount)
{
    unsigned char out[8];
    unsigned long outLength = sizeof out;
    const Bytes data = patterned(8, 2);
    EXPECT_EQ(vxtoken_cipherProcess(ctx, static_cast<JobType>(4), data.data(), 8, out, &outLength, 1),
              kInvalidParameter);
    EXPECT_EQ(contextRefCount(ctx), 1u);
}

TEST_F(ContextKeyCommands, InvalidContextsAndKeysAreRefused)
{
    unsigned char random[8];
    VXTokenContext wrong = ctx;
    wrong.magic ^= 1;
    EXPECT_EQ(vxtoken_getRandom(wrong, random, 8), kInvalidHandle);
    EXPECT_EQ(vxtoken_getRandom(deadContext, random, 8), kInvalidHandle);

    // Removed key: refused, nothing sent, the reference count unchanged.
    key->remove();
    token->sent.clear();
    EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), kInvalidHandle);
    EXPECT_EQ(vxtoken_deleteBlob(ctx), kInvalidHandle);
    EXPECT_TRUE(token->sent.empty());
    EXPECT_EQ(contextRefCount(ctx), 1u);
    key->insert();
    EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), 0u);

    // No key at all.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr), 0);
    EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), kInvalidHandle);
    EXPECT_EQ(contextRefCount(ctx), 1u);
}

// Inside a card transaction the key's presence is asked once, however many
// commands run; outside one, before every command. A key taken out inside
// a transaction is refused as it is outside one, and the next transaction
// asks again.
TEST_F(ContextKeyCommands, PresenceIsAskedOncePerTransaction)
{
    unsigned char random[8];
    token->validityChecks = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(vxtoken_getRandom(ctx, random, 8), 0u);
    EXPECT_EQ(token->validityChecks.load(), 3);

    ASSERT_EQ(vxtoken_startTransaction(ctx), 0);
    token->validityChecks = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(vxtoken_getRandom(ctx, random, 8), 0u);
    EXPECT_EQ(token->validityChecks.load(), 1);

    key->remove();
    EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), kInvalidHandle);
    token->sent.clear();
    EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), kInvalidHandle);
    EXPECT_TRUE(token->sent.empty());
    key->insert();
    ASSERT_EQ(vxtoken_endTransaction(ctx), 0);

    ASSERT_EQ(vxtoken_startTransaction(ctx), 0);
    token->validityChecks = 0;
    EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), 0u);
    EXPECT_EQ(vxtoken_getRandom(ctx, random, 8), 0u);
    EXPECT_EQ(token->validityChecks.load(), 1);
    ASSERT_EQ(vxtoken_endTransaction(ctx), 0);
    EXPECT_EQ(contextRefCount(ctx), 1u);
}

TEST_F(ContextKeyCommands, DeadContextIsRefused)
{
    VXTokenContext other = vxtoken_getContext();
    ASSERT_EQ(vxtoken_setParam(other, VXTOKEN_PARAM_TOKEN_HANDLE, h()), 0);
    unsigned char random[8];
    EXPECT_EQ(vxtoken_getRandom(other, random, 8), 0u);
    vxtoken_releaseContext(other);
    token->sent.clear();
    EXPECT_EQ(vxtoken_getRandom(other, random, 8), kInvalidHandle);
    EXPECT_TRUE(token->sent.empty());
    EXPECT_EQ(contextRefCount(other), 0u);
}

TEST_F(ContextKeyCommands, AnotherThreadsCommandWaitsForTheHolder)
{
    ASSERT_EQ(vxtoken_lockContext(ctx), 0);
    token->sent.clear();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> result{1};
    std::atomic<pid_t> otherThread{0};
    std::thread other([&] {
        otherThread = halvane::test::currentThread();
        unsigned char random[8];
        result = vxtoken_getRandom(ctx, random, 8);
        done = true;
    });
    // The command has tried to take the context's mutex and sleeps on it.
    while (otherThread.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(halvane::test::waitUntilBlockedOn(otherThread.load(), ctx.data->lock))
        << "the command ran while another thread held the context";
    EXPECT_FALSE(done.load()) << "the command ran while another thread held the context";
    EXPECT_TRUE(token->sent.empty());
    EXPECT_EQ(vxtoken_unlockContext(ctx), 0);
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(token->sent.size(), 1u);
}

TEST_F(ContextKeyCommands, CommandsOfTwoThreadsDoNotInterleave)
{
    // A select followed by a process on one thread, another thread's
    // select in between would change the key in use: batched under the
    // context lock, each thread's pair sees its own key.
    const Bytes keyA = patterned(16, 0x01), keyB = patterned(16, 0x81), iv = patterned(8, 3), data = patterned(8, 4);
    uint32_t slotA = vxtoken_createKey(ctx, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, keyA.data(), 16);
    uint32_t slotB = vxtoken_createKey(ctx, 255, VXTOKEN_KEY_TYPE_SECRET_128, 128, keyB.data(), 16);
    ASSERT_LT(slotA, 16u);
    ASSERT_LT(slotB, 16u);
    auto worker = [&](uint32_t slot, const Bytes &expectedKey, std::atomic<int> *failures) {
        for (int i = 0; i < 25; ++i) {
            vxtoken_lockContext(ctx);
            unsigned char out[16];
            unsigned long outLength = sizeof out;
            uint32_t r =
                vxtoken_cipherSelect(ctx, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_ECB, nullptr, 0);
            if (r == 0)
                r = vxtoken_cipherProcess(ctx, VXTOKEN_JOB_ENCRYPT, data.data(), 8, out, &outLength, 1);
            vxtoken_unlockContext(ctx);
            if (r != 0 || Bytes(out, out + outLength) != des3(VXTOKEN_CIPHER_DES3_ECB, true, expectedKey, {}, data))
                ++*failures;
        }
    };
    std::atomic<int> failures{0};
    std::thread a(worker, slotA, keyA, &failures);
    std::thread b(worker, slotB, keyB, &failures);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
