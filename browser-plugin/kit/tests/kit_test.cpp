// The kit's own parsing and conversions, without a browser.
#include <gtest/gtest.h>

#include "FB/URI.h"
#include "FB/variant.h"

namespace {

// One parsing case: the input text and every field and origin it must give.
struct UriCase {
    std::string text;
    std::string protocol, login, domain;
    uint16_t port;
    std::string path, fragment, origin;
};

// Lets gtest name a failing case by its input text.
void PrintTo(const UriCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class UriParsing : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriParsing, SplitsWithoutDecodingOrFolding)
{
    const UriCase &c = GetParam();
    FB::URI uri = FB::URI::fromString(c.text);
    EXPECT_EQ(uri.protocol, c.protocol);
    EXPECT_EQ(uri.login, c.login);
    EXPECT_EQ(uri.domain, c.domain);
    EXPECT_EQ(uri.port, c.port);
    EXPECT_EQ(uri.path, c.path);
    EXPECT_EQ(uri.fragment, c.fragment);
    EXPECT_EQ(uri.origin(), c.origin);
}

// The cases cover a URL without a path getting "/", login and port split off, a login that holds
// another host name, a bracketed IPv6 host with a port, a non-numeric port left in the domain, a
// relative path with a query and no protocol, and the empty string.
INSTANTIATE_TEST_SUITE_P(
    Locations, UriParsing,
    ::testing::Values(
        UriCase{"https://keys.vexlor.com/signin", "https", "", "keys.vexlor.com", 0, "/signin", "",
                "https://keys.vexlor.com"},
        UriCase{"https://keys.vexlor.com", "https", "", "keys.vexlor.com", 0, "/", "", "https://keys.vexlor.com"},
        UriCase{"http://user:pw@Keys.Vexlor.com.:8443/a/b?x=1#top", "http", "user:pw", "Keys.Vexlor.com.", 8443, "/a/b",
                "top", "http://Keys.Vexlor.com.:8443"},
        // A login that names another host does not change the domain.
        UriCase{"https://keys.vexlor.com@evil.example/", "https", "keys.vexlor.com", "evil.example", 0, "/", "",
                "https://evil.example"},
        UriCase{"https://[::1]:444/x", "https", "", "[::1]", 444, "/x", "", "https://[::1]:444"},
        UriCase{"https://host:notaport/", "https", "", "host:notaport", 0, "/", "", "https://host:notaport"},
        UriCase{"/relative/path?q", "", "", "", 0, "/relative/path", "", ""}, UriCase{"", "", "", "", 0, "", "", ""}));

// The later a=2 replaces a=1, b= and c both map to empty values, and the '?' inside the fragment
// is not read as a query.
TEST(UriQuery, KeepsEveryValue)
{
    FB::URI uri = FB::URI::fromString("https://h/p?a=1&b=&c&a=2#f?x=y");
    EXPECT_EQ(uri.query_data.at("a"), "2");
    EXPECT_EQ(uri.query_data.at("b"), "");
    EXPECT_EQ(uri.query_data.count("c"), 1u);
    EXPECT_EQ(uri.query_data.count("x"), 0u);
    EXPECT_EQ(uri.fragment, "f?x=y");
}

TEST(Conversion, TextOfScriptValues)
{
    EXPECT_EQ(FB::convertToText(std::string("abc")), "abc");
    EXPECT_EQ(FB::convertToText(int32_t(-7)), "-7");
    // A whole double reads without a fractional part.
    EXPECT_EQ(FB::convertToText(5.0), "5");
    EXPECT_EQ(FB::convertToText(0.5), "0.5");
    EXPECT_EQ(FB::convertToText(true), "true");
    EXPECT_EQ(FB::convertToText(FB::null_t{}), std::nullopt);
    EXPECT_EQ(FB::convertToText(FB::variant{}), std::nullopt);
    EXPECT_EQ(FB::convertToText(FB::JSObjectPtr{}), std::nullopt);
}

TEST(Conversion, TypedArguments)
{
    // Index 2 is null and indexes 3 and 5 are past the end, so the strict helpers throw where
    // optionalStringArgument returns nullopt; the integer 3 reads as the text "3".
    FB::VariantList args{std::string("t"), int32_t(3), FB::null_t{}};
    EXPECT_EQ(FB::stringArgument(args, 0), "t");
    EXPECT_EQ(FB::stringArgument(args, 1), "3");
    EXPECT_THROW(FB::stringArgument(args, 2), FB::invalid_arguments);
    EXPECT_THROW(FB::stringArgument(args, 3), FB::invalid_arguments);
    EXPECT_THROW(FB::objectArgument(args, 0), FB::invalid_arguments);
    EXPECT_EQ(FB::optionalStringArgument(args, 2), std::nullopt);
    EXPECT_EQ(FB::optionalStringArgument(args, 5), std::nullopt);
    EXPECT_EQ(FB::optionalStringArgument(args, 0), "t");
}

}  // namespace
