// The exported front-end calls where no front end answers: invalid contexts,
// a front end that cannot be reached (every operation call, both transports),
// user data without a session, the endpoint, the result, and the calls on the
// context's key.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <memory>

#include "VadiDISession.h"
#include "vadidi_program.h"
#include "vadidi_test_support.h"

namespace {

using namespace vadiditest;

// Flips only the lowest bit of the marker, so the data and the reference count still belong to a
// live context and only the marker check can tell the copy apart.
VXTokenContext wrongMarker()
{
    VXTokenContext ctx = vxtoken_getContext();
    ctx.magic ^= 1;
    return ctx;
}

TEST(InvalidContext, EveryCallRefusesIt)
{
    // Kept aside to show further down that releasing a context makes the same value unusable
    // afterwards.
    VXTokenContext live = vxtoken_getContext();
    VXTokenContext bad = wrongMarker();
    for (VXTokenContext ctx : {deadContext, bad}) {
        char buffer[8];
        void *data = buffer;
        size_t length = sizeof buffer;
        // Every entry point that returns a result must refuse in the same way: status -1, the
        // fixed message, and neither a ticket nor a session key.
        std::vector<VXTokenResult> results = {
            vxtoken_transferTicket(ctx, "Shop:1", nullptr),
            vxtoken_userCommands(ctx, nullptr),
            vxtoken_vadidiOperation(ctx, "auth", nullptr),
            vxtoken_vadidiOperationWithParam(ctx, "auth", "x", 1, nullptr),
            vxtoken_getUserData(ctx, "k", 1, &data, &length),
            vxtoken_setUserData(ctx, "k", 1, "v", 1),
        };
        for (VXTokenResult &r : results) {
            EXPECT_EQ(r.status, -1);
            EXPECT_STREQ(r.message, "Invalid VXToken context");
            EXPECT_EQ(r.ticket, nullptr);
            EXPECT_EQ(r.sessionKey, nullptr);
            EXPECT_EQ(r.sessionKeyLength, 0u);
            // Refused results are freed as well, so freeing must accept the shape a refusal
            // returns.
            vxtoken_freeResult(r);
        }
        EXPECT_EQ(vxtoken_startTransaction(ctx), -1);
        EXPECT_EQ(vxtoken_endTransaction(ctx), -1);
        unsigned char reply[8];
        size_t replyLength = sizeof reply;
        // The length 4 is passed explicitly because the literal starts with a zero byte, so strlen
        // would give 0.
        EXPECT_EQ(vxtoken_sendContextTokenAPDU(ctx, "\x00\xA4\x04\x00", 4, reply, &replyLength), -1);
        // These two calls return nothing, so this only shows that they tolerate an invalid
        // context.
        vxtoken_cancelContext(ctx);
        vxtoken_endContextSession(ctx);
    }
    // A released context is dead as well.
    vxtoken_releaseContext(live);
    // The struct value is unchanged, but after the release every call on it is refused.
    VXTokenResult r = vxtoken_userCommands(live, nullptr);
    EXPECT_EQ(r.status, -1);
    vxtoken_freeResult(r);
    // The flipped copy shares its data and reference count with a context from vxtoken_getContext,
    // so it is released with its marker restored to the valid value.
    vxtoken_releaseContext(VXTokenContext{bad.data, bad.refCount, VXTOKEN_CONTEXT_MAGIC});
}

// A value-initialised result has every pointer null and every length zero; the test passes as long
// as freeing it does not crash.
TEST(OperationResult, FreeingAZeroResultDoesNothing) { vxtoken_freeResult(VXTokenResult{}); }

TEST(UserDataWithoutSession, WithoutUserCommandsSessionNothingIsSent)
{
    Context ctx;
    Host host;
    // Seeded with "unset" so the check below can show that the failed read wrote nothing into the
    // caller's buffer.
    char buffer[8] = "unset";
    void *data = buffer;
    size_t length = sizeof buffer;
    // With no session opened by vxtoken_userCommands, both user-data calls answer 502 without
    // contacting anything.
    Result got(vxtoken_getUserData(ctx, "name", 4, &data, &length));
    EXPECT_EQ(got.status(), 502);
    EXPECT_EQ(got.message(), "Authentication required");
    EXPECT_STREQ(buffer, "unset");
    Result set(vxtoken_setUserData(ctx, "name", 4, "value", 5));
    EXPECT_EQ(set.status(), 502);
    EXPECT_EQ(set.message(), "Authentication required");
    // No events at all: neither call got far enough to ask the host for a key or a code.
    EXPECT_TRUE(host.events.empty());
}

TEST(OperationEndpoint, HostComesFromTheEnvironmentOrTheBuiltInName)
{
    // The environment changes happen in a child process, so the other tests in this process never
    // see them.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // An unset variable and an empty one both fall back to the built-in name; only a non-empty
        // value replaces it.
        unsetenv("VEXLOR_VADIDI");
        bool ok = strcmp(vxtoken::VadiDISession::frontEndHost(), vxtoken::kDefaultFrontEndHost) == 0;
        setenv("VEXLOR_VADIDI", "", 1);
        ok = ok && strcmp(vxtoken::VadiDISession::frontEndHost(), vxtoken::kDefaultFrontEndHost) == 0;
        setenv("VEXLOR_VADIDI", "frontend.example", 1);
        ok = ok && strcmp(vxtoken::VadiDISession::frontEndHost(), "frontend.example") == 0;
        // _exit keeps the child from returning into the test runner and running further tests; the
        // outcome travels back only in the exit code.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // The parent passes only if the child exited normally with code 0.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every operation call, when nothing answers on the port of the chosen
// transport: nothing listens at all, or only the other transport's port.
enum class Entry { Ticket, UserCommands, Named, NamedWithParam };

// name gives the test its name, entry picks the call, tls picks the transport, and
// otherPortListens starts a front end that listens only on the other transport's port.
struct UnreachableCase {
    const char *name;
    Entry entry;
    bool tls;
    bool otherPortListens;
};

// Makes gtest print a failing parameter by its name instead of as raw bytes.
void PrintTo(const UnreachableCase &c, std::ostream *os) { *os << c.name; }

class UnreachableFrontEnd : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(UnreachableFrontEnd, OperationEndsWith503AndEvent9)
{
    const UnreachableCase c = GetParam();
    runIsolated([&c](const std::string &) {
        std::unique_ptr<VadidiProgram> other;
        if (c.otherPortListens) {
            // When TLS is chosen, the TLS port of the extra program is switched off, so only the
            // plain port listens, and the reverse when plain HTTP is chosen.
            other =
                std::make_unique<VadidiProgram>(std::vector<std::string>{c.tls ? "--tls-port" : "--http-port", "off"});
            ASSERT_TRUE(other->ready());
        }
        // TLS is left as it is for the TLS cases; only the plain cases switch it off.
        if (!c.tls)
            vxtoken_setSsl(0);
        Context ctx;
        Host host;
        // The host is given a key, but the event check shows that the failure comes before the key
        // is ever asked for.
        host.key = makeKey(randomSerial());
        int on = 1;
        // With errors shown, the failure also reaches the host as an event carrying the status and
        // message checked below.
        vxtoken_setParam(ctx, VXTOKEN_PARAM_SHOW_ERRORS, &on);
        const unsigned char blob[] = {7, 8, 9};
        // Zero-initialised so that the result is defined even if no case of the switch matches.
        VXTokenResult raw{};
        switch (c.entry) {
        case Entry::Ticket:
            raw = vxtoken_transferTicket(ctx, "Shop:1", &host);
            break;
        case Entry::UserCommands:
            raw = vxtoken_userCommands(ctx, &host);
            break;
        case Entry::Named:
            raw = vxtoken_vadidiOperation(ctx, "changepassword", &host);
            break;
        case Entry::NamedWithParam:
            raw = vxtoken_vadidiOperationWithParam(ctx, "newkeyset", blob, sizeof blob, &host);
            break;
        }
        Result r(raw);
        EXPECT_EQ(r.status(), 503) << describe(r);
        EXPECT_EQ(r.message(), "Failed to connect to Vexlor network");
        // Only the ticket call hands the presented ticket back on failure; the other calls return
        // no ticket, which Result shows as "<null>".
        EXPECT_EQ(r.ticket(), c.entry == Entry::Ticket ? "Shop:1" : "<null>");
        EXPECT_EQ(r.value.sessionKey, nullptr);
        // Neither the key nor a code is asked for before the front end answers.
        EXPECT_EQ(host.events, std::vector<int>{VXTOKEN_EVENT_OPERATION_FAILED});
        EXPECT_EQ(host.failedStatus, 503);
        EXPECT_EQ(host.failedMessage, "Failed to connect to Vexlor network");
        if (other) {
            // The extra program's log must contain no connection line, so no connection attempt
            // was made on the wrong transport's port.
            EXPECT_EQ(other->log().find("connection on"), std::string::npos) << "nothing reached the other port:\n"
                                                                             << other->log();
        }

        // The context is not left half-used: the next call fails the same way.
        host.events.clear();
        // A different operation on the same context fails with the same status, showing that the
        // first failure left no state that changes the outcome.
        Result again(vxtoken_vadidiOperation(ctx, "newuser", &host));
        EXPECT_EQ(again.status(), 503) << describe(again);
    });
}

// Ten cases: each of the four calls on both transports, plus two ticket calls made while only the
// other transport's port listens.
INSTANTIATE_TEST_SUITE_P(Cases, UnreachableFrontEnd,
                         ::testing::Values(UnreachableCase{"TicketTls", Entry::Ticket, true, false},
                                           UnreachableCase{"TicketHttp", Entry::Ticket, false, false},
                                           UnreachableCase{"UserCommandsTls", Entry::UserCommands, true, false},
                                           UnreachableCase{"UserCommandsHttp", Entry::UserCommands, false, false},
                                           UnreachableCase{"NamedTls", Entry::Named, true, false},
                                           UnreachableCase{"NamedHttp", Entry::Named, false, false},
                                           UnreachableCase{"NamedWithParamTls", Entry::NamedWithParam, true, false},
                                           UnreachableCase{"NamedWithParamHttp", Entry::NamedWithParam, false, false},
                                           // TLS is never tried on the plain port, nor the reverse.
                                           UnreachableCase{"TlsWhileOnlyHttpListens", Entry::Ticket, true, true},
                                           UnreachableCase{"HttpWhileOnlyTlsListens", Entry::Ticket, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UnresolvableFrontEnd, NamedHostThatDoesNotResolve)
{
    runIsolated([](const std::string &) {
        // Names under .invalid are reserved and never resolve; errors are not switched on here,
        // and no event reaches the host.
        setenv("VEXLOR_VADIDI", "no-such-host.invalid", 1);
        Context ctx;
        Host host;
        Result r(vxtoken_vadidiOperation(ctx, "newuser", &host));
        EXPECT_EQ(r.status(), 503);
        EXPECT_TRUE(host.events.empty());
    });
}

// --- The context's key -----------------------------------------------------------

TEST(ContextKey, TransactionsNestOnTheKey)
{
    Context ctx;
    // With no key set on the context, both transaction calls fail.
    EXPECT_EQ(vxtoken_startTransaction(ctx), -1) << "no key";
    EXPECT_EQ(vxtoken_endTransaction(ctx), -1);

    // Created with new and handed to the context; it is not deleted here.
    auto *token = new tokentest::KeysimToken(tokentest::makeKey());
    token->connect(nullptr);
    vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, token);
    EXPECT_EQ(vxtoken_startTransaction(ctx), 0);
    // The nested start succeeds without reaching the card; a count of the starts decides which end
    // closes the card transaction.
    EXPECT_EQ(vxtoken_startTransaction(ctx), 0);
    EXPECT_EQ(token->cardStarts, 1) << "only the outermost reaches the card";
    EXPECT_EQ(vxtoken_endTransaction(ctx), 0);
    EXPECT_EQ(token->cardEnds, 0);
    EXPECT_EQ(vxtoken_endTransaction(ctx), 0);
    EXPECT_EQ(token->cardEnds, 1);
    // Ending the outermost transaction does not reset the card.
    EXPECT_FALSE(token->lastEndReset);
}

TEST(ContextKey, RawApduGoesToTheKeyUnchangedInItsOwnTransaction)
{
    Context ctx;
    unsigned char reply[300];
    size_t replyLength = sizeof reply;
    // A SELECT header (00 A4 04 00) with Lc 0x0A, followed by the ten bytes it announces: 15 bytes
    // in all.
    const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00,
                                    0x04, 0x91, 0x00, 0x00, 0x00, 0x01, 0x01};
    EXPECT_EQ(vxtoken_sendContextTokenAPDU(ctx, select, sizeof select, reply, &replyLength), -1) << "no key";

    auto *token = new tokentest::KeysimToken(tokentest::makeKey());
    token->connect(nullptr);
    vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, token);
    // The single call opens and closes a transaction of its own, which is why one card start and
    // one card end are counted.
    EXPECT_EQ(vxtoken_sendContextTokenAPDU(ctx, select, sizeof select, reply, &replyLength), 0);
    ASSERT_GE(replyLength, 2u);
    // The last two reply bytes are the status word; 90 00 means success.
    EXPECT_EQ(reply[replyLength - 2], 0x90);
    EXPECT_EQ(reply[replyLength - 1], 0x00);
    EXPECT_EQ(token->cardStarts, 1);
    EXPECT_EQ(token->cardEnds, 1);
    EXPECT_FALSE(token->lastEndReset);

    // The host's own APDUs are not the front end's: no allow-list here.
    const unsigned char keyList[] = {0x00, 0xF0, 0x30, 0x00};
    replyLength = sizeof reply;
    // The return value is not checked; what matters is that the key received this command byte for
    // byte.
    vxtoken_sendContextTokenAPDU(ctx, keyList, sizeof keyList, reply, &replyLength);
    ASSERT_EQ(token->sent.size(), 2u);
    EXPECT_EQ(token->sent[1], std::vector<unsigned char>(keyList, keyList + sizeof keyList));

    // A null reply buffer or a null length pointer makes the call fail with -1.
    EXPECT_EQ(vxtoken_sendContextTokenAPDU(ctx, select, sizeof select, nullptr, &replyLength), -1);
    EXPECT_EQ(vxtoken_sendContextTokenAPDU(ctx, select, sizeof select, reply, nullptr), -1);
}

}  // namespace
