// The key-status record: states from the ATR and the key's information,
// the copied texts and ATR, and the three exported status calls.
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TokenDevice.h"
#include "TokenHandle.h"
#include "context_test_support.h"
#include "keysim_token.h"
#include "token_test_support.h"
#include "vxtoken/context.h"
#include "vxtoken/token.h"

namespace {

using ctxtest::ScopedTokenMaker;
using tokentest::Bytes;
using tokentest::KeysimToken;
using tokentest::makeKey;
using tokentest::ScriptedToken;

// The memset zeroes the padding too, so memcmp compares the whole record, padding included.
bool isAllZero(const VXTokenStatus &status)
{
    VXTokenStatus zero;
    memset(&zero, 0, sizeof zero);
    return memcmp(&status, &zero, sizeof zero) == 0;
}

// No ATR buffer and no length are passed, so only the returned record is checked.
VXTokenStatus statusOf(vxtoken::TokenDevice &key) { return key.computeStatus(nullptr, nullptr); }

TEST(TokenStatusStates, FromTheInformationFlags)
{
    struct Case {
        unsigned char flags;
        signed char aid81;
        int state;
    };
    // Read the table as follows: with bit 1 clear, bit 2 or 3 gives 8, and otherwise 3. With bit 1
    // set, bit 2 gives 6, or 7 if bit 3 is also set. With bit 1 set and bit 2 clear, aid81
    // decides: 2 gives 5, 1 gives 4, 0 or -1 gives 3. In these cases bit 0 and the high nibble
    // change nothing.
    const Case cases[] = {
        {0x00, 1, 3}, {0x01, 1, 3}, {0xF0, 1, 3},  // bits 1-3 clear
        {0x08, 1, 8}, {0x04, 1, 8}, {0x0C, 1, 8},  // bit 1 clear, bit 2 or 3 set
        {0x02, 2, 5}, {0x02, 1, 4}, {0x02, 0, 3}, {0x02, -1, 3}, {0x0A, 2, 5},
        {0x0B, 1, 4}, {0x06, 1, 6}, {0x07, 2, 6}, {0x0E, 1, 7},  {0x0F, 2, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " aid81 " << int(c.aid81));
        keysim::EngineConfig config;
        config.infoFlags = c.flags;
        config.aidValue81 = c.aid81;
        config.aidValue = 5;
        KeysimToken key(makeKey(config));
        ASSERT_EQ(key.connect(nullptr), 0);
        VXTokenStatus status = statusOf(key);
        EXPECT_EQ(status.state, c.state);
        // flags is a signed char, so 0xF0 is stored as -16 and the expected value is cast the same
        // way.
        EXPECT_EQ(status.flags, static_cast<signed char>(c.flags));
        EXPECT_EQ(status.aidValue, 5);
    }
}

TEST(TokenStatusStates, FromTheAtrWhenTheKeyCannotBeRead)
{
    struct Case {
        const char *what;
        Bytes atr;
        int state;
    };
    // State 2 needs the marker Vexlor followed by at least one more byte. A marker at the very
    // end, a cut marker, other text or no ATR all give 1.
    const Case cases[] = {
        {"maker's marker before the last byte", keysim::defaultAtr(), 2},
        {"marker alone plus one byte", {'V', 'e', 'x', 'l', 'o', 'r', 0x00}, 2},
        {"marker at the very end", {0x3B, 0x00, 'V', 'e', 'x', 'l', 'o', 'r'}, 1},
        {"too short", {'e', 'x', 'l', 'o', 'r', 0x00}, 1},
        {"network key", {'i', 'p', 't', 'o', 'k', 'e', 'n'}, 1},
        {"none", {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        keysim::EngineConfig config = tokentest::withMode(keysim::AppMode::None);
        config.atr = c.atr;
        KeysimToken key(makeKey(config));
        ASSERT_EQ(key.connect(nullptr), 0);
        VXTokenStatus status = statusOf(key);
        EXPECT_EQ(status.state, c.state);
        // Without the application nothing is read from the key: flags and aidValue are -1 and no
        // info text is copied.
        EXPECT_EQ(status.flags, -1);
        EXPECT_EQ(status.aidValue, -1);
        EXPECT_EQ(status.info10Length, 0);
        EXPECT_EQ(status.info18Length, 0);
    }
}

TEST(TokenStatusRecord, TextsAreCopiedAndCut)
{
    ScriptedToken key;
    // GET INFO data: entry 0x10 holding the 100 bytes 0..99, entry 0x18 holding 2.5, entry 0x12
    // holding 0x0E, then 90 00.
    Bytes info = {0x10, 100};
    for (int i = 0; i < 100; ++i)
        info.push_back(static_cast<unsigned char>(i));
    info.insert(info.end(), {0x18, 0x03, '2', '.', '5', 0x12, 0x01, 0x0E, 0x90, 0x00});
    // Answers go by the instruction byte: 0xEA is GET INFO, and every other command, SELECT here,
    // gets 80 01 07 90 00, whose 07 becomes aidValue.
    key.answerFor = [&info](const Bytes &apdu) { return apdu[1] == 0xEA ? info : Bytes{0x80, 0x01, 0x07, 0x90, 0x00}; };
    VXTokenStatus status = statusOf(key);
    // State 7 matches flags 0x0E in the flags table.
    EXPECT_EQ(status.state, 7);
    EXPECT_EQ(status.aidValue, 7);
    // The 100-byte info10 entry is cut to the record's 64 bytes, keeping the first 64 in order.
    ASSERT_EQ(status.info10Length, 64);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(status.info10[i], i);
    ASSERT_EQ(status.info18Length, 3);
    EXPECT_EQ(memcmp(status.info18, "2.5", 3), 0);
    // info18 is zero after its three copied bytes, and extraText, with no entry of its own, is all
    // zero.
    for (size_t i = 3; i < sizeof status.info18; ++i)
        ASSERT_EQ(status.info18[i], 0);
    for (char c : status.extraText)
        ASSERT_EQ(c, 0);
}

TEST(TokenStatusRecord, AtrIsCopiedWhenItFits)
{
    KeysimToken key(makeKey());
    ASSERT_EQ(key.connect(nullptr), 0);
    const Bytes atr = key.getAtr();
    ASSERT_EQ(atr.size(), 13u);

    unsigned char buffer[64];
    // 0xEE marks untouched bytes so that any write past the ATR shows. length goes in as the
    // buffer size and comes back as the number of bytes copied.
    memset(buffer, 0xEE, sizeof buffer);
    unsigned char *out = buffer;
    int length = sizeof buffer;
    EXPECT_EQ(key.computeStatus(&out, &length).state, 7);
    ASSERT_EQ(length, 13);
    EXPECT_EQ(Bytes(buffer, buffer + 13), atr);
    EXPECT_EQ(buffer[13], 0xEE);

    // Too small: nothing is copied (a cut ATR would read as another key's).
    memset(buffer, 0xEE, sizeof buffer);
    // 12 is one short of the 13-byte ATR, so nothing is written and length becomes 0.
    length = 12;
    key.computeStatus(&out, &length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], 0xEE);

    // A null buffer pointer, or no pointer at all, also yields length 0.
    unsigned char *none = nullptr;
    length = 64;
    key.computeStatus(&none, &length);
    EXPECT_EQ(length, 0);
    length = 64;
    key.computeStatus(nullptr, &length);
    EXPECT_EQ(length, 0);
    // The status is still computed without a length pointer.
    EXPECT_EQ(key.computeStatus(&out, nullptr).state, 7);
}

// ---------------------------------------------------------- exported calls

TEST(TokenStatusCalls, ByInfoOpensReadsAndCloses)
{
    std::atomic<int> destroyed{0};
    auto simulated = makeKey();
    std::vector<int> kinds;
    KeysimToken *made = nullptr;
    bool cardStartedAndEnded = false;
    ScopedTokenMaker maker([&](int kind) -> vxtoken::TokenDevice * {
        kinds.push_back(kind);
        made = new KeysimToken(simulated, &destroyed);
        return made;
    });
    // Seen inside the call: the transaction is open while the key is read.
    simulated->engine().setLogger([&](const std::string &) {
        if (made && made->cardStarts == 1 && made->cardEnds == 0)
            cardStartedAndEnded = true;
    });

    unsigned char buffer[64];
    unsigned char *out = buffer;
    int length = sizeof buffer;
    VXTokenStatus status = vxtoken_getTokenStatus(nullptr, &out, &length);
    EXPECT_EQ(status.state, 7);
    EXPECT_EQ(status.flags, 0x0E);
    EXPECT_EQ(length, 13);
    EXPECT_EQ(kinds, std::vector<int>{VXTOKEN_KIND_PCSC}) << "NULL info: the first PC/SC reader";
    EXPECT_EQ(destroyed, 1) << "the key object is closed after the call";
    EXPECT_TRUE(cardStartedAndEnded);
    // The logger's lambda refers to this test's locals, so it is removed before they go.
    simulated->engine().setLogger(nullptr);

    // With the key gone, the call still makes and deletes one key object, returns the all-zero
    // record and sets length to 0.
    simulated->remove();
    length = sizeof buffer;
    status = vxtoken_getTokenStatus(nullptr, &out, &length);
    EXPECT_TRUE(isAllZero(status)) << "no key: the all-zero record";
    EXPECT_EQ(length, 0);
    EXPECT_EQ(destroyed, 2);
}

TEST(TokenStatusCalls, ByHandleKeepsTheKeyOpen)
{
    // A null handle, or a handle without a key object, gives the all-zero record and zeroes
    // length.
    EXPECT_TRUE(isAllZero(vxtoken_getTokenStatusByHandle(nullptr, nullptr, nullptr)));
    _TokenHandle empty{nullptr};
    int length = 64;
    EXPECT_TRUE(isAllZero(vxtoken_getTokenStatusByHandle(&empty, nullptr, &length)));
    EXPECT_EQ(length, 0);

    std::atomic<int> destroyed{0};
    keysim::EngineConfig config;
    config.infoFlags = 0x02;
    config.aidValue81 = 2;
    auto *key = new KeysimToken(makeKey(config), &destroyed);
    ASSERT_EQ(key->connect(nullptr), 0);
    _TokenHandle handle{key};
    // The call's own start and end inside this transaction do not reach the card: one card start,
    // no card end, and depth back at 1 afterwards.
    key->startTransaction();  // a caller's own transaction around the call
    VXTokenStatus status = vxtoken_getTokenStatusByHandle(&handle, nullptr, nullptr);
    EXPECT_EQ(status.state, 5);
    EXPECT_EQ(key->cardStarts, 1);
    EXPECT_EQ(key->cardEnds, 0) << "the call's transaction nests inside the caller's";
    EXPECT_EQ(key->getTransactionDepth(), 1);
    // Ending the outer transaction without reset ends the card transaction once.
    key->endTransaction(false);
    EXPECT_EQ(key->cardEnds, 1);
    EXPECT_FALSE(key->lastEndReset);
    // Status by handle does not delete the key object; the test deletes it.
    EXPECT_EQ(destroyed, 0);
    delete key;
}

TEST(TokenStatusCalls, OfTheContextsKey)
{
    // An ended context and an all-null one both give state 1 and flags -1, with every other field
    // zero.
    for (VXTokenContext invalid : {deadContext, VXTokenContext{nullptr, nullptr, 0}}) {
        VXTokenStatus status = vxtoken_getContextTokenStatus(invalid);
        EXPECT_EQ(status.flags, -1);
        EXPECT_EQ(status.state, 1);
        status.flags = 0;
        status.state = 0;
        EXPECT_TRUE(isAllZero(status));
    }

    VXTokenContext ctx = vxtoken_getContext();
    VXTokenStatus status = vxtoken_getContextTokenStatus(ctx);
    EXPECT_EQ(status.flags, -1) << "no key yet";
    EXPECT_EQ(status.state, 1);

    auto *key = new KeysimToken(makeKey());
    ASSERT_EQ(key->connect(nullptr), 0);
    // The key is set directly as the context's key. The status call wraps its reads in one
    // transaction, started once and ended once.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, key), 0);
    status = vxtoken_getContextTokenStatus(ctx);
    EXPECT_EQ(status.state, 7);
    EXPECT_EQ(status.aidValue, 1);
    EXPECT_EQ(key->cardStarts, 1);
    EXPECT_EQ(key->cardEnds, 1);
    vxtoken_releaseContext(ctx);
}

}  // namespace
