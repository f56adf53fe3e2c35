// A first access code end to end: a key's user registered without a code
// sets one with "setpassword", with no code to prove, so the new verifier
// travels under the new-verifier key that the library reads from its
// settings and the front end holds as well. The setting changes the key; a
// front end with another key cannot read the verifier and keeps no code.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vadidi_program.h"
#include "vadidi_test_support.h"

namespace {

using namespace vadiditest;

const char kOtherKey[] = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// The front end's view of the key's user ("code=yes" once a code is set).
std::string userLine(const std::string &stateDir, const std::string &serial)
{
    std::string users;
    runProgram({VADIDI_PROGRAM, "--state", stateDir, "users"}, "", &users);
    size_t at = users.find(serial);
    return at == std::string::npos ? "" : users.substr(at, users.find('\n', at) - at);
}

void writeSettings(const std::string &home, const std::string &lines) { std::ofstream(home + "/.vxtokenrc") << lines; }

class FirstAccessCode : public ::testing::TestWithParam<bool> {};

TEST_P(FirstAccessCode, IsSetWithoutAProofAndServesTheNextSignIn)
{
    const bool tls = GetParam();
    runIsolated([tls](const std::string &) {
        FrontEnd frontEnd;
        ASSERT_TRUE(frontEnd.ready());
        if (!tls)
            vxtoken_setSsl(0);
        const std::string serial = randomSerial();
        Context ctx;
        Host host;
        host.putKey(ctx, makeKey(serial));

        Result registered(vxtoken_vadidiOperation(ctx, "newuser", &host));
        ASSERT_EQ(registered.status(), 200) << describe(registered);
        EXPECT_NE(userLine(frontEnd.stateDir(), serial).find("code=no"), std::string::npos);

        // Only the new code is asked for: there is none to prove.
        host.newCode = "First-1357";
        Result first(vxtoken_vadidiOperation(ctx, "setpassword", &host));
        EXPECT_EQ(first.status(), 200) << describe(first) << "\n" << frontEnd.log();
        EXPECT_EQ(host.events, std::vector<int>{VXTOKEN_EVENT_NEW_PASSWORD});
        EXPECT_NE(frontEnd.log().find("new verifier opened under the new-verifier key"), std::string::npos)
            << frontEnd.log();
        EXPECT_NE(userLine(frontEnd.stateDir(), serial).find("code=yes"), std::string::npos);

        // The code is the user's now.
        host.events.clear();
        host.code = "First-1357";
        Result auth(vxtoken_transferTicket(ctx, "Shop:p:00000040", &host));
        EXPECT_EQ(auth.status(), 200) << describe(auth);
        host.code = "wrong";
        Result wrong(vxtoken_transferTicket(ctx, "Shop:p:00000041", &host));
        EXPECT_EQ(wrong.status(), 402) << describe(wrong);

        // From now on a new code needs the current one, and travels under the
        // proof's session key.
        host.events.clear();
        host.code = "First-1357";
        host.newCode = "Second-2468";
        Result change(vxtoken_vadidiOperation(ctx, "setpassword", &host));
        EXPECT_EQ(change.status(), 200) << describe(change);
        EXPECT_EQ(host.events, (std::vector<int>{VXTOKEN_EVENT_ENTER_PASSWORD, VXTOKEN_EVENT_NEW_PASSWORD}));
        EXPECT_NE(frontEnd.log().find("new verifier opened under the session key"), std::string::npos);
        host.code = "Second-2468";
        Result again(vxtoken_transferTicket(ctx, "Shop:p:00000042", &host));
        EXPECT_EQ(again.status(), 200) << describe(again);
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, FirstAccessCode, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Tls" : "Http"; });

struct KeyCase {
    const char *name;
    const char *setting;   // the library's "newVerifierKey", or NULL for none
    const char *frontEnd;  // vadidi's --new-verifier-key, or NULL for its default
    int status;
    const char *text;
    std::vector<int> events;
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class NewVerifierKeySetting : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NewVerifierKeySetting, MustMatchTheFrontEndsKey)
{
    const KeyCase c = GetParam();
    runIsolated([&c](const std::string &home) {
        std::vector<std::string> args;
        if (c.frontEnd)
            args = {"--new-verifier-key", c.frontEnd};
        VadidiProgram frontEnd(args);
        ASSERT_TRUE(frontEnd.ready());
        if (c.setting)
            writeSettings(home, std::string("newVerifierKey=") + c.setting + "\n");
        const std::string serial = randomSerial();
        Context ctx;
        Host host;
        host.putKey(ctx, makeKey(serial));
        Result registered(vxtoken_vadidiOperation(ctx, "newuser", &host));
        ASSERT_EQ(registered.status(), 200) << describe(registered);

        host.newCode = "First-1357";
        Result r(vxtoken_vadidiOperation(ctx, "setpassword", &host));
        EXPECT_EQ(r.status(), c.status) << describe(r) << "\n" << frontEnd.log();
        EXPECT_EQ(r.message(), c.text);
        EXPECT_EQ(host.events, c.events);
        const std::string user = userLine(frontEnd.stateDir(), serial);
        EXPECT_NE(user.find(c.status == 200 ? "code=yes" : "code=no"), std::string::npos) << user;
        if (c.status == 200) {
            host.code = "First-1357";
            Result auth(vxtoken_transferTicket(ctx, "Shop:p:00000043", &host));
            EXPECT_EQ(auth.status(), 200) << describe(auth);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewVerifierKeySetting,
    ::testing::Values(KeyCase{"BothDefault", nullptr, nullptr, 200, "OK", {VXTOKEN_EVENT_NEW_PASSWORD}},
                      KeyCase{"EmptySettingIsTheDefault", "", nullptr, 200, "OK", {VXTOKEN_EVENT_NEW_PASSWORD}},
                      KeyCase{"BothChanged", kOtherKey, kOtherKey, 200, "OK", {VXTOKEN_EVENT_NEW_PASSWORD}},
                      KeyCase{"OnlyTheSettingChanged",
                              kOtherKey,
                              nullptr,
                              500,
                              "New code could not be read",
                              {VXTOKEN_EVENT_NEW_PASSWORD}},
                      KeyCase{"OnlyTheFrontEndChanged",
                              nullptr,
                              kOtherKey,
                              500,
                              "New code could not be read",
                              {VXTOKEN_EVENT_NEW_PASSWORD}},
                      // Nothing is asked when the key cannot be had.
                      KeyCase{"BrokenSetting",
                              "not-a-key",
                              nullptr,
                              500,
                              "Internal error, the new verifier key setting is not valid",
                              {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
