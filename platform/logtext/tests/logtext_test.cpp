/*
 * Checks the three logtext helpers: escaping of control bytes and that escaping twice changes
 * nothing, capping by byte count with the trailing count, the UTF-8 boundary rule of the cut, and
 * the cap-then-escape order of outsideText.
 */
#include "platform/logtext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logtext = halvane::logtext;

namespace {

TEST(LogText, ControlCharactersBecomeHexEscapesAndEverythingElseStays)
{
    struct Case {
        std::string in, out;
    };
    // Each case is run once and then again on its own output, so every expected value must itself
    // come back unchanged from escapeControls; the NUL case gives an explicit length of 6 because
    // the literal would otherwise end at the NUL.
    const std::vector<Case> cases = {
        {"version 3.5.0", "version 3.5.0"},
        {"3.5.0;https://x/p.deb\n2024-01-01 E dashboard forged",
         "3.5.0;https://x/p.deb\\x0a2024-01-01 E dashboard forged"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {std::string("a\0b\x7f\x1f ", 6), "a\\x00b\\x7f\\x1f "},
        {"Pr\xc3\xbc"
         "fung \\x0a",
         "Pr\xc3\xbc"
         "fung \\x0a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(logtext::escapeControls(c.in), c.out);
        EXPECT_EQ(logtext::escapeControls(logtext::escapeControls(c.in)), c.out);
    }
}

TEST(LogText, LongTextIsCutAtTheLimitWithTheCountLeftOut)
{
    const std::string text(5000, 'v');
    EXPECT_EQ(logtext::capped(text, 10), std::string(10, 'v') + " ... (4990 more bytes)");
    EXPECT_EQ(logtext::capped(text),
              std::string(logtext::kOutsideTextLimit, 'v') + " ... (" +
                  std::to_string(5000 - logtext::kOutsideTextLimit) + " more bytes)");
    EXPECT_EQ(logtext::capped(text, 5000), text);
    // With limit 0 nothing is shown, but the empty text still comes back as it is because its size
    // does not exceed the limit.
    EXPECT_EQ(logtext::capped("", 0), "");
    EXPECT_EQ(logtext::capped("ab", 0), " ... (2 more bytes)");
}

// Bytes are a=0, é=1..2, €=3..5, 𝄞=6..9, z=10; at limit 9 the cut lands on byte 9, a continuation
// byte, and steps back over three continuations to 6, so the 4-byte sequence is left out and
// 11-6=5 more bytes are reported.
TEST(LogText, TheCutNeverSplitsAUtf8Sequence)
{
    // "a" then one sequence of each length: é (2 bytes), € (3), 𝄞 (4).
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"
                             "z";
    struct Case {
        size_t limit;
        std::string shown;
    } cases[] = {
        {1, "a"},
        {2, "a"},
        {3, "a\xc3\xa9"},
        {4, "a\xc3\xa9"},
        {5, "a\xc3\xa9"},
        {6, "a\xc3\xa9\xe2\x82\xac"},
        {7, "a\xc3\xa9\xe2\x82\xac"},
        {9, "a\xc3\xa9\xe2\x82\xac"},
        {10, "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(logtext::capped(text, c.limit),
                  c.shown + " ... (" + std::to_string(text.size() - c.shown.size()) + " more bytes)");
    }
}

TEST(LogText, OutsideTextIsCappedByItsOwnBytesThenEscaped)
{
    // The limit counts the text's bytes, not the escapes written for them.
    const std::string lines(3000, '\n');
    const std::string logged = logtext::outsideText(lines);
    std::string expected;
    // The 1024 newlines kept by the cap each become the four characters \x0a, so the logged text
    // is far longer than the limit.
    for (size_t i = 0; i < logtext::kOutsideTextLimit; ++i)
        expected += "\\x0a";
    expected += " ... (" + std::to_string(3000 - logtext::kOutsideTextLimit) + " more bytes)";
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(logged.find('\n'), std::string::npos);
}

}  // namespace
