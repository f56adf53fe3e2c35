// Which origins count as the key service's own: HTTPS as the calling host
// spells it, and one of the two host names exactly.
#include <ctype.h>
#include <wctype.h>

#include <gtest/gtest.h>

#include "vxsignin/privileged_hosts.h"

namespace {

using vxsignin::SigninHost;

// One table row: the host kind whose protocol spelling applies, the protocol and domain texts
// passed to isPrivilegedRequester, and the expected answer. The name also becomes the test's
// suffix.
struct OriginCase {
    const char *name;
    SigninHost host;
    std::string protocol;
    std::string domain;
    bool privileged;
};

// Lets gtest print a failing parameter by its name instead of a byte dump of the struct.
void PrintTo(const OriginCase &c, std::ostream *os) { *os << c.name; }

class PrivilegedRequester : public ::testing::TestWithParam<OriginCase> {};

TEST_P(PrivilegedRequester, NeedsHttpsAsTheHostSpellsItAndAnExactName)
{
    const OriginCase &c = GetParam();
    // The origin is passed as a braced pair, protocol first and domain second. Per the table, the
    // plug-in expects "https" and the native host "https:", so the same name under the other
    // host's spelling is refused.
    EXPECT_EQ(vxsignin::isPrivilegedRequester({c.protocol, c.domain}, c.host), c.privileged);
}

using namespace std::string_literals;
// The names are read from the library's own list rather than written out, so the table follows
// that list. The test at the end asserts that the list has exactly two distinct entries.
const std::string first(vxsignin::kPrivilegedHostNames[0]);
const std::string second(vxsignin::kPrivilegedHostNames[1]);

// Each char goes through unsigned char before toupper, because passing a negative char value to
// toupper is undefined behaviour.
std::string upperCase(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// This writes to text[0] unchecked, so callers must pass a non-empty string. Here it only receives
// a privileged name.
std::string firstLetterUpper(std::string text)
{
    text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// The final lambda names each instance after OriginCase::name, so every name must be unique and
// usable as a gtest identifier. The refused rows cover case changes, a trailing dot, a port,
// prefix and suffix extensions, and an appended NUL. The "\0"s literal keeps its length of one, so
// a comparison that stops at the first NUL would wrongly match.
INSTANTIATE_TEST_SUITE_P(
    Origins, PrivilegedRequester,
    ::testing::Values(OriginCase{"PluginFirstName", SigninHost::Plugin, "https", first, true},
                      OriginCase{"PluginSecondName", SigninHost::Plugin, "https", second, true},
                      OriginCase{"NativeFirstName", SigninHost::NativeHost, "https:", first, true},
                      OriginCase{"NativeSecondName", SigninHost::NativeHost, "https:", second, true},
                      // Each host's protocol text is its own.
                      OriginCase{"PluginWithColon", SigninHost::Plugin, "https:", first, false},
                      OriginCase{"NativeWithoutColon", SigninHost::NativeHost, "https", first, false},
                      OriginCase{"PlainHttp", SigninHost::Plugin, "http", first, false},
                      OriginCase{"PlainHttpNative", SigninHost::NativeHost, "http:", first, false},
                      OriginCase{"UpperCaseProtocol", SigninHost::Plugin, "HTTPS", first, false},
                      OriginCase{"OtherHost", SigninHost::Plugin, "https", "example.com", false},
                      OriginCase{"UpperCaseName", SigninHost::Plugin, "https", upperCase(first), false},
                      OriginCase{"OneCapital", SigninHost::NativeHost, "https:", firstLetterUpper(second), false},
                      OriginCase{"TrailingDot", SigninHost::Plugin, "https", first + ".", false},
                      OriginCase{"WithPort", SigninHost::Plugin, "https", first + ":443", false},
                      OriginCase{"SubdomainOfName", SigninHost::Plugin, "https", "evil." + first, false},
                      OriginCase{"NameAsPrefix", SigninHost::Plugin, "https", first + ".evil.example", false},
                      OriginCase{"EmbeddedNul", SigninHost::Plugin, "https", first + "\0"s, false},
                      OriginCase{"EmptyHost", SigninHost::Plugin, "https", "", false},
                      OriginCase{"EmptyProtocol", SigninHost::Plugin, "", first, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The suffix check keeps every listed name under the one service domain.
TEST(PrivilegedHostNames, AreTwoDistinctHostsOfTheServiceDomain)
{
    ASSERT_EQ(vxsignin::kPrivilegedHostNames.size(), 2u);
    EXPECT_NE(vxsignin::kPrivilegedHostNames[0], vxsignin::kPrivilegedHostNames[1]);
    for (std::string_view name : vxsignin::kPrivilegedHostNames)
        EXPECT_TRUE(name.ends_with(".vexlor.com")) << name;
}

TEST(PrivilegedHostNames, WideTextIsComparedCharacterForCharacter)
{
    EXPECT_TRUE(vxsignin::isPrivilegedHostName(std::wstring(first.begin(), first.end())));
    EXPECT_TRUE(vxsignin::isPrivilegedHostName(std::wstring(second.begin(), second.end())));
    std::wstring upper(first.begin(), first.end());
    upper[0] = static_cast<wchar_t>(towupper(upper[0]));
    EXPECT_FALSE(vxsignin::isPrivilegedHostName(upper));
    // Dropping the last character shows that a prefix of a name is not accepted.
    std::wstring shorter(first.begin(), first.end() - 1);
    EXPECT_FALSE(vxsignin::isPrivilegedHostName(shorter));
    std::wstring dotted = std::wstring(first.begin(), first.end()) + L".";
    EXPECT_FALSE(vxsignin::isPrivilegedHostName(dotted));
    // A wide character that only a narrowing cast would turn into the name's
    // letter must not match.
    std::wstring wide(first.begin(), first.end());
    // Each character is raised by 0x100, keeping its low byte. For example, a first letter of 0x61
    // becomes 0x161, which truncating to char would turn back into 0x61.
    wide[0] = static_cast<wchar_t>(0x100 + static_cast<unsigned char>(first[0]));
    EXPECT_FALSE(vxsignin::isPrivilegedHostName(wide));
    EXPECT_FALSE(vxsignin::isPrivilegedHostName(std::wstring()));
}

}  // namespace
