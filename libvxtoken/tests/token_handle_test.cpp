// Key handles and the context's current key: open, close, validity, and
// who deletes each key object.
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ContextData.h"
#include "TokenDevice.h"
#include "TokenHandle.h"
#include "context_test_support.h"
#include "keysim_token.h"
#include "vxtoken/context.h"
#include "vxtoken/token.h"
#include "vxtoken/tokeninfo.h"

namespace {

using ctxtest::ScopedTokenMaker;
using tokentest::KeysimToken;
using tokentest::makeKey;

// Makes every key object over one simulated key, counting them.
struct Maker {
    // The factory lambda captures this to reach the members. scope is declared last, so it is
    // built after them and removed before them.
    explicit Maker(std::shared_ptr<keysim::InProcessKey> key)
        : simulated(std::move(key)), scope([this](int kind) -> vxtoken::TokenDevice * {
              kinds.push_back(kind);
              // Every object shares the one simulated key and the destroyed counter, so removing
              // the key affects every handle.
              last = new KeysimToken(simulated, &destroyed);
              ++made;
              return last;
          })
    {}
    std::shared_ptr<keysim::InProcessKey> simulated;
    std::vector<int> kinds;
    KeysimToken *last = nullptr;
    int made = 0;
    // This counter is handed to each key object made, and the tests read it as the number deleted.
    std::atomic<int> destroyed{0};
    ScopedTokenMaker scope;
};

TEST(TokenHandles, OpenSelectsValidityFollowsTheKeyAndCloseDeletes)
{
    Maker maker(makeKey());
    TokenInfo *info = vxtoken_tokenInfoFromString("PCSC:Virtual PCD 00 00");
    ASSERT_NE(info, nullptr);
    _TokenHandle *handle = vxtoken_openToken(info);
    // The info is freed right after opening, and the handle is still used afterwards.
    vxtoken_freeTokenInfo(info);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(handle->token, maker.last);
    EXPECT_FALSE(maker.last->connectedToNull);
    EXPECT_FALSE(maker.last->getSelectReply().empty()) << "the key application is selected on open";
    EXPECT_EQ(vxtoken_isTokenValid(handle), 1);
    // Removing the key turns validity to 0 while the handle itself stays open.
    maker.simulated->remove();
    EXPECT_EQ(vxtoken_isTokenValid(handle), 0);
    vxtoken_closeToken(handle);
    EXPECT_EQ(maker.destroyed, 1);
    // Closing a null handle is accepted.
    vxtoken_closeToken(nullptr);
}

TEST(TokenHandles, NullInfoMeansTheFirstPcscReader)
{
    Maker maker(makeKey());
    _TokenHandle *handle = vxtoken_openToken(nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(maker.kinds, std::vector<int>{VXTOKEN_KIND_PCSC});
    // A null info reaches connect as null.
    EXPECT_TRUE(maker.last->connectedToNull);
    vxtoken_closeToken(handle);
}

TEST(TokenHandles, FailedOpenLeavesNothingBehind)
{
    {
        Maker noApplication(makeKey(tokentest::withMode(keysim::AppMode::None)));
        EXPECT_EQ(vxtoken_openToken(nullptr), nullptr);
        // The key object was made, failed to open and was deleted, so made and destroyed are both
        // 1.
        EXPECT_EQ(noApplication.made, 1);
        EXPECT_EQ(noApplication.destroyed, 1);
    }
    {
        Maker gone(makeKey());
        gone.simulated->remove();
        EXPECT_EQ(vxtoken_openToken(nullptr), nullptr);
        EXPECT_EQ(gone.destroyed, 1);
    }
    {
        // When the factory gives no key object, open returns null for both a null info and an
        // arbitrary hand-built one.
        ScopedTokenMaker unknown([](int) -> vxtoken::TokenDevice * { return nullptr; });
        EXPECT_EQ(vxtoken_openToken(nullptr), nullptr);
        TokenInfo odd = {const_cast<char *>("x"), 7, nullptr};
        EXPECT_EQ(vxtoken_openToken(&odd), nullptr);
    }
}

TEST(TokenHandles, ValidityOfNullHandles)
{
    EXPECT_EQ(vxtoken_isTokenValid(nullptr), -1);
    // A handle without a key object gives -1, unlike the 0 given for a removed key.
    _TokenHandle empty{nullptr};
    EXPECT_EQ(vxtoken_isTokenValid(&empty), -1);
}

TEST(ContextToken, ValidityWithoutAndWithAKey)
{
    // A dead context and a live context with no key both give 0.
    EXPECT_EQ(vxtoken_isContextTokenValid(deadContext), 0);
    VXTokenContext ctx = vxtoken_getContext();
    EXPECT_EQ(vxtoken_isContextTokenValid(ctx), 0) << "no key";

    Maker maker(makeKey());
    _TokenHandle *handle = vxtoken_openToken(nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, handle), 0);
    EXPECT_EQ(vxtoken_isContextTokenValid(ctx), 1);
    maker.simulated->remove();
    EXPECT_EQ(vxtoken_isContextTokenValid(ctx), 0);
    // The context drops its lent key before the handle that deletes it is closed.
    vxtoken_closeContextToken(ctx);
    vxtoken_releaseContext(ctx);
    vxtoken_closeToken(handle);
}

// One owner per key object: the context deletes what it owns, never what a
// handle lent it.
TEST(ContextToken, CloseDeletesOnlyWhatTheContextOwns)
{
    Maker maker(makeKey());
    VXTokenContext ctx = vxtoken_getContext();

    _TokenHandle *handle = vxtoken_openToken(nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, handle), 0);
    vxtoken_closeContextToken(ctx);
    EXPECT_EQ(ctx.data->token.load(), nullptr);
    EXPECT_EQ(maker.destroyed, 0) << "a lent key stays its handle's";
    EXPECT_EQ(vxtoken_isTokenValid(handle), 1);

    // Giving the context an info makes it open a key object of its own, the second one made.
    TokenInfo *info = vxtoken_tokenInfoFromString("PCSC:reader");
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info), 0);
    vxtoken_freeTokenInfo(info);
    EXPECT_EQ(vxtoken_isContextTokenValid(ctx), 1);
    vxtoken_closeContextToken(ctx);
    EXPECT_EQ(ctx.data->token.load(), nullptr);
    EXPECT_EQ(maker.destroyed, 1) << "the key the context made is deleted";

    // The handle's key lent again, then the context released.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, handle), 0);
    vxtoken_releaseContext(ctx);
    EXPECT_EQ(maker.destroyed, 1);
    vxtoken_closeToken(handle);
    EXPECT_EQ(maker.destroyed, 2);
    EXPECT_EQ(maker.made, 2);

    // Closing a dead context's key is accepted.
    vxtoken_closeContextToken(deadContext);
}

}  // namespace
