// Start-up and clean-up of the library, its token-library context and the
// event callback that answers the token library with the application's
// access code.
#include <gtest/gtest.h>

#include <chrono>

#include "session.h"
#include "tarvo_test_support.h"

using namespace tarvotest;

namespace {

// What the access-code function was asked; the -1 starting values mark a field that no call has
// set.
struct Asked {
    int calls = 0;
    int kind = -1;
    int lengthOnEntry = -1;
};

// One scripted answer, passed as user data: the code text to copy out, the length to report (which
// need not match the text), the value to return, and the record of the call.
struct Answer {
    std::string code;
    int length;
    int result;
    Asked asked;
};

// Access-code function for tarvo_set_password_function: it records the call, fills 257 bytes of
// the buffer with 'Z' so only the reported length can mark where the code ends, copies at most 257
// bytes of the code over them, and hands back the scripted length and result unchanged.
int answerWith(int kind, char *buffer, int *length, void *userData)
{
    auto *a = static_cast<Answer *>(userData);
    ++a->asked.calls;
    a->asked.kind = kind;
    a->asked.lengthOnEntry = *length;
    std::memset(buffer, 'Z', 257);  // whatever the function leaves behind the code
    std::memcpy(buffer, a->code.data(), std::min<size_t>(a->code.size(), 257));
    *length = a->length;
    return a->result;
}

class TarvoSession : public ::testing::Test {
protected:
    // Each test ends with no access-code function and the library cleaned up, so no later call
    // reaches an Answer that lived on a finished test's stack.
    void TearDown() override
    {
        tarvo_set_password_function(nullptr, nullptr);
        tarvo_cleanup();
    }
};

TEST_F(TarvoSession, StartTakesAContextAndRegistersTheCallback)
{
    ASSERT_EQ(tarvo_inittarvo(false), 0);
    auto *ctx = static_cast<VXTokenContext *>(tarvo_get_vxtoken_ctx());
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->refCount, nullptr);
    EXPECT_EQ(vxtoken_getParam(*ctx, VXTOKEN_PARAM_CALLBACK), reinterpret_cast<intptr_t>(&tarvo_vxtokenCallback));
    // A copy, so the data pointer can still be compared after the restart rewrites the same
    // context object.
    const VXTokenContext first = *ctx;
    // A second start takes a fresh context.
    ASSERT_EQ(tarvo_inittarvo(true), 0);
    EXPECT_NE(ctx->data, first.data);
    EXPECT_EQ(vxtoken_getParam(*ctx, VXTOKEN_PARAM_CALLBACK), reinterpret_cast<intptr_t>(&tarvo_vxtokenCallback));
    EXPECT_EQ(tarvo_cleanup(), 0);
    EXPECT_EQ(tarvo::session().Initialized, false);
}

TEST_F(TarvoSession, SecondStartClosesTheConnection)
{
    ASSERT_EQ(tarvo_inittarvo(false), 0);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // One end of a local socket pair stands in for the library's server connection, so no server
    // is needed for it to count as connected.
    tarvo::state().sockfd = fds[0];
    ASSERT_EQ(tarvo_connected(), 1);
    ASSERT_EQ(tarvo_inittarvo(false), 0);
    EXPECT_EQ(tarvo_connected(), 0);
    // The peer sees the connection end.
    char c;
    // recv returning 0 is end of stream, which shows the second start closed fds[0].
    EXPECT_EQ(::recv(fds[1], &c, 1, 0), 0);
    ::close(fds[1]);
}

TEST_F(TarvoSession, ConfirmsSessionsAndIgnoresOtherEvents)
{
    ASSERT_EQ(tarvo_inittarvo(false), 0);
    const VXTokenContext ctx = *static_cast<VXTokenContext *>(tarvo_get_vxtoken_ctx());
    EXPECT_EQ(tarvo_vxtokenCallback(ctx, VXTOKEN_EVENT_CONFIRM_SESSION), 1);
    for (VXTokenEvent_t e :
         {VXTOKEN_EVENT_SELECT_TOKEN, VXTOKEN_EVENT_NEW_PASSWORD, VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD,
          VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD, VXTOKEN_EVENT_CONFIRMATION_SHOWN, VXTOKEN_EVENT_CONFIRMATION_HIDDEN,
          VXTOKEN_EVENT_OPERATION_FAILED})
        EXPECT_EQ(tarvo_vxtokenCallback(ctx, e), 0) << e;
    // No access-code function: the access code is declined.
    EXPECT_EQ(tarvo_vxtokenCallback(ctx, VXTOKEN_EVENT_ENTER_PASSWORD), 0);
}

TEST_F(TarvoSession, AccessCodeEventAsksTheFunction)
{
    ASSERT_EQ(tarvo_inittarvo(false), 0);
    const VXTokenContext ctx = *static_cast<VXTokenContext *>(tarvo_get_vxtoken_ctx());
    Answer refuse{"1234", 4, 0, {}};
    tarvo_set_password_function(answerWith, &refuse);
    EXPECT_EQ(tarvo_vxtokenCallback(ctx, VXTOKEN_EVENT_ENTER_PASSWORD), 0);
    EXPECT_EQ(refuse.asked.calls, 1);
    Answer give{"1234", 4, 7, {}};
    tarvo_set_password_function(answerWith, &give);
    EXPECT_EQ(tarvo_vxtokenCallback(ctx, VXTOKEN_EVENT_ENTER_PASSWORD), 7);
    EXPECT_EQ(give.asked.kind, 0);
    EXPECT_EQ(give.asked.lengthOnEntry, 257);
}

TEST(TarvoPassword, CodeIsCutAtItsLengthAndAt256Bytes)
{
    struct Case {
        int length;
        size_t expected;
    };
    const std::string longCode(300, 'a');
    // With a 300-byte code, reported lengths from 0 to 256 are kept as they are, while 300 and -5
    // both end the text at 256 bytes.
    for (const Case &c : {Case{4, 4}, Case{0, 0}, Case{255, 255}, Case{256, 256}, Case{300, 256}, Case{-5, 256}}) {
        Answer a{longCode, c.length, 1, {}};
        tarvo_set_password_function(answerWith, &a);
        tarvo::PasswordBuffer buffer;
        EXPECT_EQ(tarvo::askPassword(buffer), 1);
        EXPECT_EQ(std::strlen(buffer.text()), c.expected) << c.length;
    }
    // Without any access-code function, askPassword returns 0.
    tarvo_set_password_function(nullptr, nullptr);
    tarvo::PasswordBuffer buffer;
    EXPECT_EQ(tarvo::askPassword(buffer), 0);
}

TEST(TarvoQueries, BlockSizeNeedsNoStart) { EXPECT_EQ(tarvo_blocksize(), 16u); }

TEST(TarvoQueries, NoKeyWithoutAnyReader)
{
    // Run in a child process so the changed environment variable does not reach other tests.
    inChild([] {
        // A smart-card service that is not there: no reader, no key.
        TempDir dir;
        ::setenv("PCSCLITE_CSOCK_NAME", (dir / "no-pcscd.comm").c_str(), 1);
        // The lookup must fail quickly rather than wait on a service that never answers; five
        // seconds is the bound.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tarvo_gettokenstatus(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    });
}

}  // namespace
