/*
 * Tests that SecretText copies caller text into a buffer of its own, stopping at a terminator or a
 * length bound, and that it keeps holding nothing (get() null, has() false) apart from holding
 * empty text. Each test calls assign or clear, then checks has() and get(). The cases cover
 * bounded copies from unterminated heap buffers, null and clear() returning it to holding nothing,
 * and assigning from a pointer into its own current text.
 */
#include "platform/secret_text.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

using halvane::SecretText;

namespace {

// A heap copy of exactly the given bytes, with no terminator after them, so
// that the sanitizer reports any read past the end.
std::unique_ptr<char[]> unterminated(const std::string &bytes)
{
    // No byte is reserved for a terminator, so the zero-bound case hands assign three bytes it
    // must not read.
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

TEST(SecretText, CopiesUpToTheTerminatorOrTheBoundWithoutReadingPastIt)
{
    // Each case gives the source bytes, the bound passed to assign, and the text expected back;
    // with bound 5 over "12\0" "34" the copy stops at the terminator, giving "12".
    struct Case {
        const char *name;
        std::string bytes;
        size_t maxLength;
        std::string expected;
    } cases[] = {
        {"whole counted text", "1234", 4, "1234"},
        {"bound shorter than the text", "123456", 3, "123"},
        {"terminator inside the bound",
         std::string("12\0"
                     "34",
                     5),
         5, "12"},
        {"zero bound", "abc", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto input = unterminated(c.bytes);
        SecretText text;
        ASSERT_TRUE(text.assign(input.get(), c.maxLength));
        ASSERT_TRUE(text.has());
        // Terminated at the copied length whatever the source held after it.
        EXPECT_EQ(std::string(text.get()), c.expected);
        EXPECT_NE(text.get(), input.get()) << "a copy, not the caller's buffer";
    }
}

TEST(SecretText, TerminatedTextWithoutBoundAndEmptyTextAreHeld)
{
    SecretText text;
    EXPECT_FALSE(text.has());
    EXPECT_EQ(text.get(), nullptr);

    ASSERT_TRUE(text.assign("2468"));
    EXPECT_STREQ(text.get(), "2468");

    // An empty code is a code (distinct from none).
    ASSERT_TRUE(text.assign(""));
    EXPECT_TRUE(text.has());
    EXPECT_STREQ(text.get(), "");
}

TEST(SecretText, NullOrClearLeavesNoneAndItCanBeFilledAgain)
{
    SecretText text;
    ASSERT_TRUE(text.assign("1357"));
    // Null still returns true, but afterwards nothing is held.
    ASSERT_TRUE(text.assign(nullptr));
    EXPECT_FALSE(text.has());
    EXPECT_EQ(text.get(), nullptr);

    ASSERT_TRUE(text.assign("1357"));
    text.clear();
    EXPECT_FALSE(text.has());
    EXPECT_EQ(text.get(), nullptr);
    // Clearing a holder that is already empty is allowed.
    text.clear();
    EXPECT_FALSE(text.has());

    ASSERT_TRUE(text.assign("9753", 2));
    EXPECT_STREQ(text.get(), "97");
}

TEST(SecretText, TakesItsOwnTextWithoutReadingWhatItWiped)
{
    SecretText text;
    ASSERT_TRUE(text.assign("secret-code"));
    // The source is the holder's own buffer, so assign must copy it before wiping what it held.
    ASSERT_TRUE(text.assign(text.get()));
    EXPECT_STREQ(text.get(), "secret-code");
    // Offset 7 of "secret-code" is "code", and bound 2 gives "co".
    ASSERT_TRUE(text.assign(text.get() + 7, 2));
    EXPECT_STREQ(text.get(), "co");
}

}  // namespace
