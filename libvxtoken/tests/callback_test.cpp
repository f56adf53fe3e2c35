// Events to the host: the callback contract, the description texts, the
// confirmation and notice callbacks, the password callback, and the factory
// of authentication factors with its key choice.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ContextCallbacks.h"
#include "ContextData.h"
#include "SRPPassword.h"
#include "TokenHandle.h"
#include "UserConfig.h"
#include "VadiDISession.h"
#include "context_test_support.h"
#include "vxtoken/context.h"

using ctxtest::FakeToken;
using ctxtest::ScopedTokenMaker;
using ctxtest::TokenTracker;

namespace {

// A scripted host: answers each event from a queue (default 1), records the
// events and what parameter 9 said during each, and may act during event 1.
struct EventHost {
    // Event numbers in the order the callback received them.
    std::vector<int> events;
    // The VXTOKEN_PARAM_OPERATION_DESCRIPTION text read during each event, or "<null>" when
    // getParam gave no buffer.
    std::vector<std::string> descriptions;
    // Answers are consumed from the front, one per event. When the queue is empty the callback
    // answers 1.
    std::vector<int> answers;
    // Runs inside the callback before the answer is returned. Tests use it to set parameters or
    // read them from another thread while the event is still in progress.
    std::function<void(VXTokenContext, VXTokenEvent_t)> during;
};
// A global is used because the C callback signature carries no user pointer. Fixtures and
// standalone tests point it at their host and reset it to null afterwards.
EventHost *g_eventHost;

int hostCallback(VXTokenContext ctx, VXTokenEvent_t event)
{
    g_eventHost->events.push_back(event);
    // The description comes back as a buffer the caller releases with vxtoken_freeBuffer, so it is
    // copied into a std::string first.
    char *text = reinterpret_cast<char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_DESCRIPTION));
    g_eventHost->descriptions.push_back(text ? text : "<null>");
    vxtoken_freeBuffer(text);
    if (g_eventHost->during)
        g_eventHost->during(ctx, event);
    if (g_eventHost->answers.empty())
        return 1;
    int answer = g_eventHost->answers.front();
    g_eventHost->answers.erase(g_eventHost->answers.begin());
    return answer;
}

// Each test gets a fresh context with hostCallback installed. TearDown releases that context, so a
// test that releases ctx itself must store a new one.
class Callbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_eventHost = &host;
        ctx = vxtoken_getContext();
        vxtoken_setContextCallback(ctx, hostCallback);
    }
    void TearDown() override
    {
        vxtoken_releaseContext(ctx);
        g_eventHost = nullptr;
    }
    // Reaches the session through the context data. It is only usable while ctx has not been
    // released.
    vxtoken::VadiDISession &session() { return *ctx.data->session; }
    // Asks the factory for factor type 1, which these tests treat as the key. Event 1 ("Select Key
    // to use") is raised when the factory needs the host to choose.
    vxtoken::TokenDevice *requestKey()
    {
        return static_cast<vxtoken::TokenDevice *>(vxtoken::authFactorsFactory(1, 1, ctx));
    }

    EventHost host;
    VXTokenContext ctx;
};

// ------------------------------------------------------ callback contract

TEST_F(Callbacks, AnswersPassThroughAndMinusOneMeansTimeOut)
{
    struct Case {
        int hostAnswer;
        int result;
        bool timedOut;
    };
    // Example: a host answer of -1 comes back as 0 with the session's time-out flag set. Every
    // other answer, including 42 and -2, is returned unchanged with no time-out.
    const Case cases[] = {{1, 1, false}, {0, 0, false}, {-1, 0, true}, {42, 42, false}, {-2, -2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hostAnswer);
        host.answers = {c.hostAnswer};
        EXPECT_EQ(vxtoken::callContextCallback(ctx, VXTOKEN_EVENT_ENTER_PASSWORD), c.result);
        EXPECT_EQ(session().guiTimedOut(), c.timedOut);
        EXPECT_FALSE(session().guiTimedOut()) << "reading the flag clears it";
        // currentEvent is back to 0 once the callback has returned.
        EXPECT_EQ(ctx.data->currentEvent.load(), 0);
    }
}

TEST_F(Callbacks, WithoutACallbackEveryEventIsDeclined)
{
    // With no callback installed, each of events 1 to 9 returns 0, and a declined event is not
    // counted as a time-out.
    vxtoken_setContextCallback(ctx, nullptr);
    for (int event = 1; event <= 9; ++event)
        EXPECT_EQ(vxtoken::callContextCallback(ctx, static_cast<VXTokenEvent_t>(event)), 0);
    EXPECT_FALSE(session().guiTimedOut());
}

TEST_F(Callbacks, DescriptionTexts)
{
    struct Case {
        int event;
        long handler;
        const char *ticket;
        const char *text;
    };
    // For event 2 with handler 1, the service name is the ticket's text before the first colon
    // with %20 turned into a space. "My%20Shop:p:2a" gives "Authentication with My Shop", and a
    // null ticket leaves the name empty. Handler 13 gives "deletetoken" and 17 gives "unknown".
    // Events 7 to 9 have no description.
    const Case cases[] = {
        {1, 0, nullptr, "Select Key to use"},
        {2, 1, "My%20Shop:p:2a", "Authentication with My Shop"},
        {2, 1, nullptr, "Authentication with "},
        {2, 13, "shop", "deletetoken"},
        {2, 17, nullptr, "unknown"},
        {3, 1, nullptr, "Enter password"},
        {4, 1, nullptr, "Enter password"},
        {5, 1, nullptr, "Enter recovery password"},
        {6, 1, nullptr, "Enter recovery password"},
        {7, 1, nullptr, "<null>"},
        {8, 1, nullptr, "<null>"},
        {9, 1, nullptr, "<null>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        session().setHandler(c.handler);
        session().setTicket(c.ticket);
        host.descriptions.clear();
        vxtoken::callContextCallback(ctx, static_cast<VXTokenEvent_t>(c.event));
        ASSERT_EQ(host.descriptions.size(), 1u);
        EXPECT_EQ(host.descriptions[0], c.text);
    }
    // Outside any event the description parameter reads as 0.
    EXPECT_EQ(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_DESCRIPTION), 0);
}

// The host's dialog thread reads the parameters while the operation's thread
// holds the context mutex and waits in the callback.
TEST_F(Callbacks, DialogThreadReadsParametersWhileTheOperationHoldsTheMutex)
{
    session().setHandler(1);
    session().setTicket("Bank%20X:1");
    std::string seenName, seenDescription;
    // The dialog thread is joined inside the callback, so its reads happen while this thread still
    // holds the lock taken by vxtoken_lockContext. If getParam waited for that lock, the join
    // would never return.
    host.during = [&](VXTokenContext c, VXTokenEvent_t) {
        std::thread dialog([&, c] {
            seenName = reinterpret_cast<const char *>(vxtoken_getParam(c, VXTOKEN_PARAM_SERVICE_NAME));
            char *text = reinterpret_cast<char *>(vxtoken_getParam(c, VXTOKEN_PARAM_OPERATION_DESCRIPTION));
            seenDescription = text ? text : "";
            vxtoken_freeBuffer(text);
        });
        dialog.join();
    };
    ASSERT_EQ(vxtoken_lockContext(ctx), 0);
    EXPECT_EQ(vxtoken::callContextCallback(ctx, VXTOKEN_EVENT_CONFIRM_SESSION), 1);
    vxtoken_unlockContext(ctx);
    // The service name parameter is the decoded first field of the ticket "Bank%20X:1".
    EXPECT_EQ(seenName, "Bank X");
    EXPECT_EQ(seenDescription, "Authentication with Bank X");
}

// ------------------------------------------------------- confirmation

TEST_F(Callbacks, ConfirmationTable)
{
    struct Case {
        int keyChosenByEvent;
        int autoConfirm;
        int hostAnswer;
        int result;
        bool eventRaised;
    };
    // A key chosen through an event together with autoConfirm returns 1 without raising event 2,
    // even though the host would answer 0. In every other row event 2 is raised and its answer is
    // returned, with -1 returned as 0 and marked as a time-out.
    const Case cases[] = {
        {0, 1, 1, 1, true}, {0, 1, 0, 0, true}, {1, 1, 0, 1, false},
        {1, 0, 1, 1, true}, {1, 0, 0, 0, true}, {0, 0, -1, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.keyChosenByEvent << c.autoConfirm << c.hostAnswer);
        ctx.data->keyChosenByEvent = c.keyChosenByEvent;
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_AUTO_CONFIRM, &c.autoConfirm), 0);
        host.events.clear();
        host.answers = {c.hostAnswer};
        EXPECT_EQ(vxtoken::sessionConfirmationCb(ctx), c.result);
        EXPECT_EQ(host.events, c.eventRaised ? std::vector<int>{2} : std::vector<int>{});
        EXPECT_EQ(ctx.data->keyChosenByEvent.load(), 0) << "the confirmation reads and clears the flag";
        EXPECT_EQ(session().guiTimedOut(), c.hostAnswer == -1);
    }
}

TEST_F(Callbacks, ConfirmationNoticesRaiseEvents7And8)
{
    // A true notice raises event 7 and a false one raises event 8. The answers are ignored.
    host.answers = {0, 0};
    vxtoken::sessionConfirmationNotifyCb(ctx, true);
    vxtoken::sessionConfirmationNotifyCb(ctx, false);
    EXPECT_EQ(host.events, (std::vector<int>{7, 8}));
}

TEST_F(Callbacks, NoticeOnlyForAKeyWithADisplay)
{
    FakeToken plain, withDisplay;
    // Every APDU sent to withDisplay gets this scripted reply, which makes selectAID succeed and
    // hasDisplay report true.
    withDisplay.answerFor = [](const std::vector<unsigned char> &) {
        return std::vector<unsigned char>{0x1A, 0x01, 0x01, 0x90, 0x00};
    };
    ASSERT_EQ(withDisplay.selectAID(), 0);
    ASSERT_TRUE(withDisplay.hasDisplay());

    // The remembered factor for (1, 1) decides whether notices are sent. A key without a display
    // gets none.
    session().rememberFactor(1, 1, &plain);
    session().sendConfirmationNotification(true);
    EXPECT_TRUE(host.events.empty());

    session().rememberFactor(1, 1, &withDisplay);
    // An APDU that waits for the user's confirmation on the key is wrapped in
    // the notice; others are not.
    const unsigned char waits[] = {0x80, 0xD8, 0x25, 0x00};
    const unsigned char plainApdu[] = {0x80, 0xD8, 0x23, 0x00};
    unsigned char reply[8];
    size_t replyLength = sizeof reply;
    // Attaching the session lets the key's send reach the session's notice callbacks.
    withDisplay.attachSession(&session());
    EXPECT_EQ(withDisplay.send(plainApdu, sizeof plainApdu, reply, &replyLength), 0);
    EXPECT_TRUE(host.events.empty());
    replyLength = sizeof reply;
    EXPECT_EQ(withDisplay.send(waits, sizeof waits, reply, &replyLength), 0);
    // The waiting APDU is bracketed by event 7 before and event 8 after.
    EXPECT_EQ(host.events, (std::vector<int>{7, 8}));
    // The session must stop referring to the stack-allocated keys before they go out of scope.
    session().forgetFactor(1, 1);
}

// ------------------------------------------------------- access code

TEST_F(Callbacks, StoredCodeAnswersWithoutAnEvent)
{
    // Factor type 10 is the access-code factor. A stored password answers requestPassword
    // directly, with no event.
    auto *factor = static_cast<vxtoken::SRPPassword *>(vxtoken::authFactorsFactory(0, 10, ctx));
    ASSERT_NE(factor, nullptr);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_STORED_PASSWORD, "0000"), 0);
    EXPECT_STREQ(factor->requestPassword(vxtoken::SRP_PASSWORD_ENTER), "0000");
    EXPECT_TRUE(host.events.empty());
    factor->destroyPassword(true);
    // After destroyPassword(true) the stored code is still used: the password callback returns 1
    // without an event, and a new-password request again yields "0000".
    EXPECT_EQ(vxtoken::srpPasswordCallback(vxtoken::SRP_PASSWORD_NEW, ctx), 1);
    EXPECT_TRUE(host.events.empty());
    EXPECT_STREQ(factor->requestPassword(vxtoken::SRP_PASSWORD_NEW), "0000");
}

TEST_F(Callbacks, PasswordTypesMapToEvents)
{
    ASSERT_NE(vxtoken::authFactorsFactory(0, 10, ctx), nullptr);
    // Each answer is returned unchanged. The four password types raise events 3 to 6, and type 4
    // is not mapped: it returns 0 without raising an event.
    host.answers = {5, 6, 7, 8};
    EXPECT_EQ(vxtoken::srpPasswordCallback(vxtoken::SRP_PASSWORD_ENTER, ctx), 5);
    EXPECT_EQ(vxtoken::srpPasswordCallback(vxtoken::SRP_PASSWORD_NEW, ctx), 6);
    EXPECT_EQ(vxtoken::srpPasswordCallback(vxtoken::SRP_PASSWORD_ENTER_RECOVERY, ctx), 7);
    EXPECT_EQ(vxtoken::srpPasswordCallback(vxtoken::SRP_PASSWORD_NEW_RECOVERY, ctx), 8);
    EXPECT_EQ(vxtoken::srpPasswordCallback(static_cast<vxtoken::SRPPasswordType>(4), ctx), 0);
    EXPECT_EQ(host.events, (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(host.descriptions,
              (std::vector<std::string>{"Enter password", "Enter password", "Enter recovery password",
                                        "Enter recovery password"}));
}

TEST_F(Callbacks, FactorAsksTheHostAndReportsRefusalAndTimeOut)
{
    auto *factor = static_cast<vxtoken::SRPPassword *>(vxtoken::authFactorsFactory(0, 10, ctx));
    ASSERT_NE(factor, nullptr);
    unsigned long length = 99;
    session().setHandler(1);
    // With handler 1, init succeeds and sets the output length to 0, overwriting the 99 passed in.
    ASSERT_EQ(factor->init(&session(), nullptr, &length), 0);
    EXPECT_EQ(length, 0u);

    // The host sets VXTOKEN_PARAM_PASSWORD during the event, and requestPassword returns that
    // code.
    host.during = [](VXTokenContext c, VXTokenEvent_t) { vxtoken_setParam(c, VXTOKEN_PARAM_PASSWORD, "4321"); };
    EXPECT_STREQ(factor->requestPassword(vxtoken::SRP_PASSWORD_ENTER), "4321");
    factor->destroyPassword(false);
    EXPECT_FALSE(factor->hasPassword()) << "a single-use code is freed after use";

    host.during = nullptr;
    host.answers = {0};
    EXPECT_EQ(factor->requestPassword(vxtoken::SRP_PASSWORD_ENTER), nullptr);
    EXPECT_EQ(factor->getErrorCode(), 603);
    EXPECT_STREQ(factor->getError(), "User has cancelled the operation");

    host.answers = {-1};
    EXPECT_EQ(factor->requestPassword(vxtoken::SRP_PASSWORD_ENTER), nullptr);
    EXPECT_EQ(factor->getErrorCode(), 605);
    EXPECT_STREQ(factor->getError(), "Timeout occurred while entering access code");

    host.answers = {1};  // answered without a code: the empty code
    EXPECT_STREQ(factor->requestPassword(vxtoken::SRP_PASSWORD_ENTER), "");
}

TEST_F(Callbacks, MultiPasswordOperationsKeepTheCode)
{
    auto *factor = static_cast<vxtoken::SRPPassword *>(vxtoken::authFactorsFactory(0, 10, ctx));
    ASSERT_NE(factor, nullptr);
    // With handler 15 the code survives destroyPassword(false). Only cleanup frees it.
    session().setHandler(15);
    unsigned long length = 0;
    factor->init(&session(), nullptr, &length);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, "abcd"), 0);
    factor->destroyPassword(false);
    EXPECT_TRUE(factor->hasPassword());
    factor->cleanup(&session());
    EXPECT_FALSE(factor->hasPassword());
}

// ------------------------------------------------------- the factory

TEST_F(Callbacks, FactoryMakesOneAccessCodeFactorPerContext)
{
    // The first argument does not matter for type 10: calls with 3 and 9 return the same object.
    // Types 7 and 0 give null, and none of these calls raise events.
    vxtoken::AuthFactor *first = vxtoken::authFactorsFactory(3, 10, ctx);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getFactorType(), 10);
    EXPECT_EQ(vxtoken::authFactorsFactory(9, 10, ctx), first);
    EXPECT_EQ(vxtoken::authFactorsFactory(1, 7, ctx), nullptr);
    EXPECT_EQ(vxtoken::authFactorsFactory(1, 0, ctx), nullptr);
    EXPECT_TRUE(host.events.empty());
}

TEST_F(Callbacks, ValidCurrentKeyIsUsedWithoutAnEvent)
{
    auto *key = new FakeToken();
    // A key the factory accepts as valid is returned as it is. No event is raised and
    // keyChosenByEvent stays 0.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, key), 0);
    EXPECT_EQ(requestKey(), key);
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(ctx.data->keyChosenByEvent.load(), 0);
}

TEST_F(Callbacks, InvalidOwnedKeyIsDroppedAndTheHostAsked)
{
    TokenTracker tracker;
    // The second FakeToken argument is the validity the key reports; 0 makes this current key
    // unusable.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, new FakeToken(&tracker, 0)), 0);
    auto *chosen = new FakeToken(&tracker);
    // The hook sets the chosen key only during event 1, the key selection event.
    host.during = [chosen](VXTokenContext c, VXTokenEvent_t event) {
        if (event == VXTOKEN_EVENT_SELECT_TOKEN)
            vxtoken_setParam(c, VXTOKEN_PARAM_TOKEN, chosen);
    };
    EXPECT_EQ(requestKey(), chosen);
    // Setting a new key or dropping the invalid one deletes the owned key, so exactly one of the
    // two tracked keys is destroyed.
    EXPECT_EQ(tracker.destroyed, 1) << "the dead owned key was not deleted";
    EXPECT_EQ(host.events, std::vector<int>{1});
    EXPECT_EQ(host.descriptions, std::vector<std::string>{"Select Key to use"});
    EXPECT_EQ(ctx.data->keyChosenByEvent.load(), 1);
    EXPECT_EQ(ctx.data->askKeyOnce.load(), 0) << "the first key request clears askKeyOnce";
    EXPECT_EQ(ctx.data->token.load(), chosen);
}

TEST_F(Callbacks, InvalidBorrowedKeyStaysReferenced)
{
    TokenTracker tracker;
    FakeToken borrowed(&tracker, 0);
    // A key set through a handle is borrowed. It lives on the stack and the context must never
    // delete it.
    _TokenHandle handle{&borrowed};
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, &handle), 0);
    host.answers = {1};
    // The host answers but leaves the dead borrowed key in place: it is
    // returned, but not counted as chosen.
    EXPECT_EQ(requestKey(), &borrowed);
    EXPECT_EQ(ctx.data->keyChosenByEvent.load(), 0);
    EXPECT_EQ(tracker.destroyed, 0);
}

TEST_F(Callbacks, DeclinedOrEmptyKeyRequest)
{
    struct Case {
        int answer;
        bool setKey;
        bool timedOut;
    };
    // Rows: a declined request (0) with a key set still returns null; -1 returns null and marks a
    // time-out; answering 1 without setting a key also returns null. keyChosenByEvent stays 0 in
    // every row.
    const Case cases[] = {{0, true, false}, {-1, true, true}, {1, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        TokenTracker tracker;
        host.answers = {c.answer};
        host.during = [&](VXTokenContext cx, VXTokenEvent_t) {
            if (c.setKey)
                vxtoken_setParam(cx, VXTOKEN_PARAM_TOKEN, new FakeToken(&tracker));
        };
        EXPECT_EQ(requestKey(), nullptr);
        EXPECT_EQ(session().guiTimedOut(), c.timedOut);
        EXPECT_EQ(ctx.data->keyChosenByEvent.load(), 0);
        // Clearing the token parameter deletes any owned key set during the event, so made and
        // destroyed counts match.
        vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, nullptr);
        EXPECT_EQ(tracker.destroyed, tracker.made);
    }
}

TEST_F(Callbacks, ReplacementAlwaysAsksAndTheSessionTakesTheNewKey)
{
    TokenTracker tracker;
    auto *current = new FakeToken(&tracker);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN, current), 0);
    // addTokenReplace turns the next key request into a replacement. The event is raised even
    // though the current key is valid, and the hook sees TOKEN_REPLACE and TOKEN_REPLACE_COUNT as
    // 1.
    session().addTokenReplace();

    auto *replacement = new FakeToken(&tracker);
    host.during = [replacement](VXTokenContext c, VXTokenEvent_t) {
        EXPECT_EQ(vxtoken_getParam(c, VXTOKEN_PARAM_TOKEN_REPLACE), 1);
        EXPECT_EQ(vxtoken_getParam(c, VXTOKEN_PARAM_TOKEN_REPLACE_COUNT), 1);
        vxtoken_setParam(c, VXTOKEN_PARAM_TOKEN, replacement);
    };
    EXPECT_EQ(requestKey(), replacement);
    EXPECT_EQ(host.events, std::vector<int>{1}) << "a valid current key does not spare the event";
    EXPECT_EQ(tracker.destroyed, 1) << "the previous owned key goes when the host sets another";
    // The replacement key passes from the context to the session: the context's token and
    // ownsToken are cleared, and the session owns it.
    EXPECT_EQ(ctx.data->token.load(), nullptr) << "the context stops referencing the replacement key";
    EXPECT_EQ(ctx.data->ownsToken.load(), 0);
    EXPECT_TRUE(session().ownsToken(replacement));

    // A handle's key is handed over without ownership.
    FakeToken handleKey(&tracker);
    _TokenHandle handle{&handleKey};
    host.during = [&handle](VXTokenContext c, VXTokenEvent_t) {
        vxtoken_setParam(c, VXTOKEN_PARAM_TOKEN_HANDLE, &handle);
    };
    session().addTokenReplace();
    EXPECT_EQ(requestKey(), &handleKey);
    EXPECT_FALSE(session().ownsToken(&handleKey));
    EXPECT_EQ(ctx.data->token.load(), nullptr);

    // Releasing the context deletes the first key and the session's replacement, two in all. A
    // fresh context is stored so that TearDown has one to release.
    vxtoken_releaseContext(ctx);
    EXPECT_EQ(tracker.destroyed, 2) << "the replacement key must be deleted exactly once";
    ctx = vxtoken_getContext();
}

// The saved default key ("defaultToken" setting) needs a HOME of its own.

struct DefaultKeyCase {
    // what labels the case; valid, selectOk and connectResult configure the key the maker returns;
    // expectDefault says whether the factory should return it.
    const char *what;
    int valid;
    bool selectOk;
    int connectResult;
    bool expectDefault;
};

TEST(CallbacksDefaultKey, SavedDefaultKeyChoice)
{
    const DefaultKeyCase cases[] = {
        {"usable", 1, true, 0, true},
        {"not answering", 0, true, 0, false},
        {"no key application", 1, false, 0, false},
        {"cannot connect", 1, true, -1, false},
    };
    for (const DefaultKeyCase &c : cases) {
        SCOPED_TRACE(c.what);
        ctxtest::runWithOwnHome([&c](const std::string &) {
            TokenTracker tracker;
            std::vector<int> kinds;
            // The maker records each kind requested and returns a FakeToken configured from the
            // current case.
            ScopedTokenMaker maker([&](int kind) {
                kinds.push_back(kind);
                auto *key = new FakeToken(&tracker, c.valid);
                key->connectResult = c.connectResult;
                key->answerFor = c.selectOk ? ctxtest::selectOk : ctxtest::noApplication;
                return key;
            });
            vxtoken::UserConfig::getInstance()->setVar("defaultToken", "IP:10.1.2.3:26003");

            EventHost host;
            g_eventHost = &host;
            VXTokenContext ctx = vxtoken_getContext();
            vxtoken_setContextCallback(ctx, hostCallback);
            host.answers = {0};
            // Clearing askKeyOnce lets the first request try the saved key instead of asking the
            // host.
            ctx.data->askKeyOnce = 0;  // as after the start of an "auth" operation
            auto *key = static_cast<vxtoken::TokenDevice *>(vxtoken::authFactorsFactory(1, 1, ctx));
            EXPECT_EQ(kinds, std::vector<int>{VXTOKEN_KIND_NETWORK});
            if (c.expectDefault) {
                ASSERT_NE(key, nullptr);
                EXPECT_TRUE(host.events.empty());
                EXPECT_EQ(ctx.data->token.load(), nullptr) << "the default key is not made the current key";
                // The default key is held by the session rather than set as the context's current
                // key.
                EXPECT_TRUE(ctx.data->session->ownsToken(key));
                EXPECT_EQ(static_cast<FakeToken *>(key)->connectedTo, "IPKey@10.1.2.3:26003");
            } else {
                EXPECT_EQ(key, nullptr);
                EXPECT_EQ(host.events, std::vector<int>{1}) << "falls back to asking the host";
                EXPECT_EQ(tracker.destroyed, 1) << "the failed default key leaks";
            }
            vxtoken_releaseContext(ctx);
            // After the context is released, every key the maker built has been destroyed.
            EXPECT_EQ(tracker.destroyed, tracker.made);
            g_eventHost = nullptr;
        });
    }
}

TEST(CallbacksDefaultKey, AskKeyOnceAndNoDefaultTokenSkipTheSavedKey)
{
    ctxtest::runWithOwnHome([](const std::string &) {
        TokenTracker tracker;
        ScopedTokenMaker maker([&](int) {
            auto *key = new FakeToken(&tracker);
            key->answerFor = ctxtest::selectOk;
            return key;
        });
        vxtoken::UserConfig::getInstance()->setVar("defaultToken", "PCSC:Reader 0");
        EventHost host;
        g_eventHost = &host;
        VXTokenContext ctx = vxtoken_getContext();
        vxtoken_setContextCallback(ctx, hostCallback);

        // A fresh context asks first (clearing askKeyOnce), then uses the default.
        host.answers = {0};
        EXPECT_EQ(vxtoken::authFactorsFactory(1, 1, ctx), nullptr);
        EXPECT_EQ(host.events, std::vector<int>{1});
        EXPECT_EQ(tracker.made, 0);
        EXPECT_EQ(ctx.data->askKeyOnce.load(), 0);
        vxtoken::AuthFactor *key = vxtoken::authFactorsFactory(1, 1, ctx);
        EXPECT_NE(key, nullptr);
        EXPECT_EQ(host.events.size(), 1u);
        EXPECT_EQ(tracker.made, 1);

        // With parameter 12 the saved key is never used.
        int one = 1;
        // VXTOKEN_PARAM_NO_DEFAULT_TOKEN makes the request ask the host again, and no further key
        // is made.
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_NO_DEFAULT_TOKEN, &one), 0);
        host.answers = {0};
        EXPECT_EQ(vxtoken::authFactorsFactory(1, 1, ctx), nullptr);
        EXPECT_EQ(host.events.size(), 2u);
        EXPECT_EQ(tracker.made, 1);

        // The session lets go of the default keys it took when it cleans up.
        ctx.data->session->releaseAdoptedTokens();
        EXPECT_EQ(tracker.destroyed, 1);
        vxtoken_releaseContext(ctx);
        g_eventHost = nullptr;
    });
}

TEST(CallbacksDefaultKey, UnparsableSettingFallsBackToTheHost)
{
    ctxtest::runWithOwnHome([](const std::string &) {
        TokenTracker tracker;
        ScopedTokenMaker maker([&](int) { return new FakeToken(&tracker); });
        // A setting with no port cannot be parsed. No key is made and the host is asked with event
        // 1.
        vxtoken::UserConfig::getInstance()->setVar("defaultToken", "IP:hostwithoutport");
        EventHost host;
        g_eventHost = &host;
        VXTokenContext ctx = vxtoken_getContext();
        vxtoken_setContextCallback(ctx, hostCallback);
        ctx.data->askKeyOnce = 0;
        host.answers = {0};
        EXPECT_EQ(vxtoken::authFactorsFactory(1, 1, ctx), nullptr);
        EXPECT_EQ(host.events, std::vector<int>{1});
        EXPECT_EQ(tracker.made, 0);
        vxtoken_releaseContext(ctx);
        g_eventHost = nullptr;
    });
}

}  // namespace
