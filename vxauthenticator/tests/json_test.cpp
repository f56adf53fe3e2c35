// The JSON model: decoding rules, the nesting limit, and the encoder's text.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "json/JSONArray.h"
#include "json/JSONBool.h"
#include "json/JSONNull.h"
#include "json/JSONNumber.h"
#include "json/JSONObject.h"
#include "json/JSONString.h"
#include "locale_guard.h"

namespace {

// rc starts at -1, the value decode returns on failure; value takes ownership of whatever decode
// stored, so an ASSERT that returns early does not leak it.
struct Decoded {
    long rc = -1;
    std::unique_ptr<JSONValue> value;
};

// raw starts null and is adopted whatever rc is, so a failed decode leaves value null.
Decoded decode(const std::string &text)
{
    std::istringstream in(text);
    JSONValue *raw = nullptr;
    Decoded d;
    d.rc = JSONValue::decode(&raw, &in);
    d.value.reset(raw);
    return d;
}

// Also checks that encode's return equals the number of bytes it wrote, so every encode in the
// file tests that count too.
std::string encode(const JSONValue &v)
{
    std::ostringstream out;
    const long n = v.encode(&out);
    EXPECT_EQ(n, static_cast<long>(out.str().size()));
    return out.str();
}

std::wstring stringOf(const Decoded &d)
{
    EXPECT_EQ(d.value->json_type, JSON_STRING);
    return static_cast<const JSONString &>(*d.value).value();
}

long double numberOf(const Decoded &d)
{
    EXPECT_EQ(d.value->json_type, JSON_NUMBER);
    return static_cast<const JSONNumber &>(*d.value).value();
}

// nested(3, '[', ']') gives "[[[]]]": depth opening characters, then depth closing ones.
std::string nested(int depth, char open, char close)
{
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

TEST(HostJsonDecode, FailsOnMalformedInput)
{
    const char *cases[] = {
        "",
        "   ",
        "{",
        "{,}",
        "{\"a\":1,}",
        "[1,]",
        "[,1]",
        "{\"a\" 1}",
        "{\"a\":1 \"b\":2}",
        "{a:1}",
        "[1 2]",
        "tru",
        "truE",
        "nul",
        "falsy",
        "-",
        "-x",
        "1e",
        "1ex",
        "12",
        "+1",
        ".5 ",
        "\"abc",
        "\"a\tb\"",
        "\"\\u12\"",
        "\"\\uxyzw\"",
        "\"\xf0\x9f\x98\x80\"",
        "\"\x80\"",
        "\"\xc3\"",
        "\"\xc3x\"",
        "\"\xe2\x82x\"",
        "x",
        "\"\\",
        "}",
    };
    for (const char *text : cases) {
        // The out pointer is preset to the sentinel 0x1, which is never dereferenced, so the next
        // check proves a failed decode stores nothing.
        JSONValue *raw = reinterpret_cast<JSONValue *>(0x1);
        std::istringstream in(text);
        EXPECT_EQ(JSONValue::decode(&raw, &in), -1) << "input: " << text;
        EXPECT_EQ(raw, reinterpret_cast<JSONValue *>(0x1)) << "nothing may be stored for: " << text;
    }
}

TEST(HostJsonDecode, NullArgumentsFail)
{
    std::istringstream in("{}");
    // A null out pointer and a null stream both give -1, and raw stays null in the second case.
    EXPECT_EQ(JSONValue::decode(nullptr, &in), -1);
    JSONValue *raw = nullptr;
    EXPECT_EQ(JSONValue::decode(&raw, nullptr), -1);
    EXPECT_EQ(raw, nullptr);
}

TEST(HostJsonDecode, EmptyContainersAndFirstKeyWins)
{
    // rc counts the value's own characters: " {} " gives 2 because surrounding blanks are not
    // counted, while "[ ]" gives 3 because the inner blank is.
    auto d = decode(" {} ");
    ASSERT_EQ(d.rc, 2);
    EXPECT_EQ(d.value->json_type, JSON_OBJECT);
    d = decode("[ ]");
    ASSERT_EQ(d.rc, 3);
    EXPECT_EQ(d.value->json_type, JSON_ARRAY);

    // With the key "k" given twice, the object keeps the first value and ends up with 2 members,
    // not 3.
    d = decode("{\"k\":\"first\",\"k\":\"second\",\"a\":[true,false,null]}");
    ASSERT_GT(d.rc, 0);
    const auto &object = static_cast<const JSONObject &>(*d.value);
    ASSERT_EQ(object.members().size(), 2u);
    ASSERT_NE(object.find(L"k"), nullptr);
    EXPECT_EQ(static_cast<const JSONString *>(object.find(L"k"))->value(), L"first");
    const auto *array = static_cast<const JSONArray *>(object.find(L"a"));
    ASSERT_EQ(array->values().size(), 3u);
    EXPECT_EQ(array->values()[0]->json_type, JSON_BOOL);
    EXPECT_TRUE(static_cast<const JSONBool &>(*array->values()[0]).value());
    EXPECT_FALSE(static_cast<const JSONBool &>(*array->values()[1]).value());
    EXPECT_EQ(array->values()[2]->json_type, JSON_NULL);
}

TEST(HostJsonDecode, CountsTheValueAndLeavesWhatFollows)
{
    // 6 is the length of "[1 ,2]": the two leading blanks are skipped uncounted, and "xyz" is left
    // in the stream.
    std::istringstream in("  [1 ,2]xyz");
    JSONValue *raw = nullptr;
    EXPECT_EQ(JSONValue::decode(&raw, &in), 6);
    std::unique_ptr<JSONValue> owned(raw);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "xyz");
}

TEST(HostJsonDecode, Strings)
{
    struct Case {
        const char *json;
        std::wstring text;
    } cases[] = {
        {"\"\\u00e9\"", std::wstring(1, wchar_t(0xE9))},
        {"\"\\uAC00\"", std::wstring(1, wchar_t(0xAC00))},
        {"\"\xea\xb0\x80\"", std::wstring(1, wchar_t(0xAC00))},
        {"\"\xc3\xa9\"", std::wstring(1, wchar_t(0xE9))},
        {"\"\xc0\x80\"", std::wstring(1, wchar_t(0))},  // overlong forms are taken
        {"\"\\t\"", L"\t"},
        {"\"a\\qb\"", L"ab"},  // an unknown escape vanishes
        {"\"\\\"\\/\\\\\\b\\f\\n\\r\"", L"\"/\\\b\f\n\r"},
        {"\"\\ud83d\\ude00\"", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
        {"\"\\u4x12Z\"", std::wstring(1, wchar_t(4)) + L"Z"},  // digits first, the rest of the four dropped
    };
    // Every case must decode with a positive count to exactly the wide text listed.
    for (const auto &c : cases) {
        auto d = decode(c.json);
        ASSERT_GT(d.rc, 0) << c.json;
        EXPECT_EQ(stringOf(d), c.text) << c.json;
    }
}

TEST(HostJsonDecode, Numbers)
{
    struct Case {
        const char *json;
        long double value;
    } cases[] = {
        {"0012 ", 12}, {"1.5e2 ", 150}, {"-0.25 ", -0.25L}, {"1E+2,", 100}, {"2e-1]", 0.2L}, {"3. ", 3},
    };
    for (const auto &c : cases) {
        auto d = decode(c.json);
        ASSERT_GT(d.rc, 0) << c.json;
        EXPECT_NEAR(static_cast<double>(numberOf(d)), static_cast<double>(c.value), 1e-12) << c.json;
    }
    // Values beyond a double's range read back as the finite values written.
    for (const char *json : {"12345678901279E308 ", "1.23457e+321 ", "-4e-320 "}) {
        // Each value must decode finite and non-zero, and encoding then decoding it must come back
        // within a ratio of 1e-5, since the encoder writes about six significant digits.
        auto big = decode(json);
        ASSERT_GT(big.rc, 0) << json;
        EXPECT_TRUE(std::isfinite(numberOf(big))) << json;
        EXPECT_NE(numberOf(big), 0) << json;
        auto again = decode(encode(*big.value) + " ");
        ASSERT_GT(again.rc, 0) << json;
        EXPECT_NEAR(static_cast<double>(numberOf(again) / numberOf(big)), 1.0, 1e-5) << json;
    }
    // A sign without exponent digits gives the exponent 0.
    auto d = decode("7e+ ");
    // The count is 3 for "7e+"; the trailing blank is not counted.
    ASSERT_EQ(d.rc, 3);
    EXPECT_EQ(numberOf(d), 7);
    // The number ends where a character does not fit, which is left unread.
    std::istringstream in("12x");
    JSONValue *raw = nullptr;
    // Calling the number decoder directly gives 2 for "12", and the 'x' that ended the number is
    // still the next character.
    EXPECT_EQ(JSONNumber::decode(&raw, &in), 2);
    std::unique_ptr<JSONValue> owned(raw);
    EXPECT_EQ(in.get(), 'x');
    // At the very end of the input a number fails; followed by a space it decodes.
    EXPECT_EQ(decode("12").rc, -1);
    // The same digits followed by a blank decode with a count of 2.
    EXPECT_EQ(decode("12 ").rc, 2);
}

TEST(HostJsonDecode, NestingLimitFailsCleanly)
{
    // Exactly kMaxDepth nested arrays decode; one more level makes the whole decode fail.
    EXPECT_GT(decode(nested(JSONValue::kMaxDepth, '[', ']')).rc, 0);
    EXPECT_EQ(decode(nested(JSONValue::kMaxDepth + 1, '[', ']')).rc, -1);
    // Builds kMaxDepth + 1 nested objects of the form {"a": ... 1 } so the depth limit is also
    // checked for objects.
    std::string objects;
    for (int i = 0; i <= JSONValue::kMaxDepth; ++i)
        objects += "{\"a\":";
    objects += "1 " + std::string(JSONValue::kMaxDepth + 1, '}');
    EXPECT_EQ(decode(objects).rc, -1);
    // Far beyond the limit, as a hostile frame would send it: no stack exhaustion.
    EXPECT_EQ(decode(nested(1000000, '[', ']')).rc, -1);
}

TEST(HostJsonEncode, WritesMembersInKeyOrderWithoutSpaces)
{
    // Members are appended as message, code, list, but encoded sorted by key; 1234567 comes out as
    // 1.23457e+06 and 0.00001 as 1e-05.
    JSONObject reply;
    reply.append(L"message", std::make_unique<JSONString>(L"Malformed"));
    reply.append(L"code", std::make_unique<JSONNumber>(502));
    auto array = std::make_unique<JSONArray>();
    array->append(std::make_unique<JSONBool>(true));
    array->append(std::make_unique<JSONNull>());
    array->append(std::make_unique<JSONNumber>(1234567));
    array->append(std::make_unique<JSONNumber>(0.00001));
    array->append(std::make_unique<JSONNumber>(-1.5));
    reply.append(L"list", std::move(array));
    EXPECT_EQ(encode(reply), "{\"code\":502,\"list\":[true,null,1.23457e+06,1e-05,-1.5],\"message\":\"Malformed\"}");
}

TEST(HostJsonEncode, AppendKeepsTheExistingMemberAndLeavesTheNewValueWithTheCaller)
{
    JSONObject object;
    // A second append under the same key returns false, keeps the first value, and leaves second
    // non-null, so the caller still owns it.
    EXPECT_TRUE(object.append(L"k", std::make_unique<JSONNumber>(1)));
    std::unique_ptr<JSONValue> second = std::make_unique<JSONNumber>(2);
    EXPECT_FALSE(object.append(L"k", std::move(second)));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(encode(object), "{\"k\":1}");
}

TEST(HostJsonEncode, NullStreamWritesNothing)
{
    // With a null stream each encoder writes nothing and returns 0.
    EXPECT_EQ(JSONString(L"x").encode(nullptr), 0);
    EXPECT_EQ(JSONObject().encode(nullptr), 0);
    EXPECT_EQ(putString(L"x", nullptr), 0);
}

TEST(HostJsonEncode, StringEscapesInAUtf8Locale)
{
    // Only this thread's LC_CTYPE changes; if the locale is missing, ok() is false and the test
    // stops here.
    ThreadLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    struct Case {
        std::wstring text;
        std::string json;
    } cases[] = {
        {L"a/b", "\"a\\/b\""},
        {L"\t\n\r\b\f\"\\", "\"\\t\\n\\r\\b\\f\\\"\\\\\""},
        {std::wstring(1, wchar_t(0x20AC)), "\"\xe2\x82\xac\""},
        {std::wstring(1, wchar_t(0x1F600)), "\"\xf0\x9f\x98\x80\""},
        {std::wstring(L"ab") + wchar_t(0) + L"cd", "\"ab\""},  // ends at the first character 0
        {std::wstring(1, wchar_t(1)), "\"\x01\""},
    };
    // putString returns the bytes written; '/' is written as \/ and a character 0 ends the text
    // early.
    for (const auto &c : cases) {
        std::ostringstream out;
        EXPECT_EQ(putString(c.text, &out), static_cast<long>(c.json.size()));
        EXPECT_EQ(out.str(), c.json);
    }
}

TEST(HostJsonEncode, UnrepresentableCharactersBecomeEscapes)
{
    ThreadLocale ascii("C");
    ASSERT_TRUE(ascii.ok());
    struct Case {
        wchar_t c;
        const char *json;
    } cases[] = {
        {wchar_t(0x20AC), "\"\\u20AC\""},
        {wchar_t(0xE9), "\"\\u00E9\""},
        {wchar_t(0x8001), "\"\\u8001\""},
        {wchar_t(0x1F600), "\"\\uF600\""},  // the low 16 bits
    };
    for (const auto &c : cases) {
        std::ostringstream out;
        putString(std::wstring(1, c.c), &out);
        EXPECT_EQ(out.str(), c.json) << std::hex << static_cast<long>(c.c);
    }
}

TEST(HostJsonRoundTrip, EscapedTabAndNonAsciiSurviveDecodeAndEncode)
{
    ThreadLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    // An escaped tab is written back as \t, and under UTF-8 the multibyte character is written
    // back as the same raw bytes.
    auto d = decode("{\"t\":\"a\\tb\",\"u\":\"\xea\xb0\x80\"}");
    ASSERT_GT(d.rc, 0);
    EXPECT_EQ(encode(*d.value), "{\"t\":\"a\\tb\",\"u\":\"\xea\xb0\x80\"}");
}

}  // namespace
