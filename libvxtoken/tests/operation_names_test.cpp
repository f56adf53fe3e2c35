// Every named front-end operation end to end, over TLS and over HTTP framing:
// the name reaches the front end as its handler, the questions come in the
// order the operation needs them, the operation ends with the front end's
// final status, and the library does what it does for that name afterwards
// (no ticket outside "auth", the key dropped after "deletecode" and
// "deletetoken" and replaced by "copytoken").
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vadidi_test_support.h"

namespace {

using namespace vadiditest;

// What the key's user holds at the front end before the operation.
enum class Before {
    Nothing,      // the key's user is not registered
    Code,         // registered with access code "1111" (and recovery code "R-1")
    RecoveryKey,  // ... and a recovery key set up on the key
    TicketOnKey,  // ... and the key holds a ticket from an earlier sign-in
};

struct NameCase {
    const char *name;
    long handler;
    Before before;
    // The codes the host gives: event 3, event 4.
    const char *code;
    const char *newCode;
    std::vector<int> events;
    // A line the front end logs when it has done the operation's work.
    const char *frontEndDid;
    bool keyDropped;  // the context has no key afterwards
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

const NameCase kCases[] = {
    {"auth", 1, Before::TicketOnKey, "1111", "", {VXTOKEN_EVENT_CONFIRM_SESSION}, "ticket registered", false},
    {"uploadcode", 2, Before::Code, "1111", "2222", {3, 4}, "new access code stored", false},
    {"createtoken", 3, Before::Nothing, "", "", {}, "user registered", false},
    {"newuser", 4, Before::Nothing, "", "", {}, "user registered", false},
    {"newmaster", 5, Before::Code, "1111", "", {3}, "access code proven", false},
    // The replaced key leaves the context with the replacement session.
    {"copytoken", 6, Before::Code, "1111", "", {3, 1}, "takes over", true},
    {"mastertoken", 7, Before::Code, "1111", "", {3}, "access code proven", false},
    {"normaltoken", 8, Before::Code, "1111", "", {3}, "access code proven", false},
    {"deletecode", 9, Before::Code, "1111", "", {3}, "access code removed", true},
    {"deletetoken", 13, Before::Code, "1111", "", {3}, "user removed", true},
    {"setpassword", 14, Before::Code, "1111", "2222", {3, 4}, "new access code stored", false},
    {"changepassword", 15, Before::Code, "1111", "2222", {3, 4}, "new access code stored", false},
    // The recovery code is proven like an access code (event 3).
    {"resetpassword", 16, Before::Code, "R-1", "2222", {3, 4}, "new access code stored", false},
    {"upgradecode", 18, Before::Code, "1111", "2222", {3, 4}, "new access code stored", false},
    {"createmastertoken", 19, Before::Code, "1111", "", {3}, "access code proven", false},
    {"newkeyset", 21, Before::Code, "1111", "", {3}, "access code proven", false},
    // The new recovery code is asked as a new code and also derives the key.
    {"setuprecovery", 22, Before::Code, "1111", "R-2", {3, 4}, "recovery key set on the key", false},
    // Recovery code proven, then asked again (as an existing code) for the
    // recovery key, then the new access code.
    {"employrecovery", 23, Before::RecoveryKey, "R-1", "2222", {3, 3, 4}, "new access code stored", false},
    {"addkeyset", 24, Before::Code, "1111", "", {3}, "access code proven", false},
};

struct Transported {
    NameCase c;
    bool tls;
};

void PrintTo(const Transported &t, std::ostream *os) { *os << t.c.name << (t.tls ? " over TLS" : " over HTTP"); }

class EveryOperationName : public ::testing::TestWithParam<Transported> {};

TEST_P(EveryOperationName, EndsWithTheFrontEndsStatus)
{
    const NameCase c = GetParam().c;
    const bool tls = GetParam().tls;
    runIsolated([&c, tls](const std::string &) {
        FrontEnd frontEnd;
        ASSERT_TRUE(frontEnd.ready());
        if (!tls)
            vxtoken_setSsl(0);
        const std::string serial = randomSerial();
        if (c.before != Before::Nothing)
            frontEnd.enroll(serial, "1111", std::string("R-1"));

        Context ctx;
        Host host;
        host.putKey(ctx, makeKey(serial));
        host.replacements = {makeKey(randomSerial())};
        if (c.before == Before::RecoveryKey) {
            host.code = "1111";
            host.newCode = "R-1";
            Result setup(vxtoken_vadidiOperation(ctx, "setuprecovery", &host));
            ASSERT_EQ(setup.status(), 200) << describe(setup);
        }
        if (c.before == Before::TicketOnKey) {
            Result earlier(vxtoken_transferTicket(ctx, "Shop:0000003a", &host));
            ASSERT_EQ(earlier.status(), 200) << describe(earlier);
        }
        host.events.clear();
        host.code = c.code;
        host.newCode = c.newCode;

        Result r(vxtoken_vadidiOperation(ctx, c.name, &host));
        EXPECT_EQ(r.status(), 200) << describe(r) << "\n" << frontEnd.log();
        EXPECT_EQ(r.message(), "OK");
        EXPECT_EQ(host.events, c.events);
        EXPECT_NE(frontEnd.log().find(std::string(c.name) + ": operation starts"), std::string::npos)
            << "the front end took the handler for " << c.name << ":\n"
            << frontEnd.log();
        EXPECT_NE(frontEnd.log().find(c.frontEndDid), std::string::npos) << frontEnd.log();
        EXPECT_NE(frontEnd.log().find(tls ? "connection on the TLS port" : "connection on the HTTP port"),
                  std::string::npos);
        EXPECT_STREQ(reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_NAME)), c.name);
        if (c.handler == 1) {
            // Read from the key after the front end's success: the new ticket.
            EXPECT_EQ(r.ticket().rfind("Shop:0000003a:", 0), 0u) << r.ticket();
        } else {
            EXPECT_EQ(r.ticket(), "<null>") << "only auth has a ticket";
        }
        EXPECT_EQ(vxtoken_isContextTokenValid(ctx), c.keyDropped ? 0 : 1);
    });
}

std::vector<Transported> allCases()
{
    std::vector<Transported> out;
    for (bool tls : {true, false})
        for (const NameCase &c : kCases)
            out.push_back({c, tls});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Names, EveryOperationName, ::testing::ValuesIn(allCases()), [](const auto &info) {
    return std::string(info.param.c.name) + (info.param.tls ? "Tls" : "Http");
});

// The table above holds every name the library knows, and only those.
TEST(EveryOperationNameTable, CoversTheLibrarysNames)
{
    const char *names[] = {"auth",        "uploadcode",     "createtoken",    "newuser",     "newmaster",
                           "copytoken",   "mastertoken",    "normaltoken",    "deletecode",  "deletetoken",
                           "setpassword", "changepassword", "resetpassword",  "upgradecode", "createmastertoken",
                           "newkeyset",   "setuprecovery",  "employrecovery", "addkeyset"};
    ASSERT_EQ(std::size(names), std::size(kCases));
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_STREQ(kCases[i].name, names[i]);
        EXPECT_EQ(vxtoken::VadiDISession::getHandlerNumber(names[i]), kCases[i].handler) << names[i];
    }
}

}  // namespace
