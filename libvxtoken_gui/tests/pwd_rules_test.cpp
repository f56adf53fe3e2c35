// The access-code rule, its two checkers, the code generator and the policy
// switch.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <set>
#include <ostream>
#include <string>

#include "pwd/PwdRules.h"

using namespace VEXLOR;

namespace {

// One row of the checker table: the test name, the code to check (null is allowed), and the status
// PWDChecker must return for it.
struct CheckCase {
    const char *name;
    const char *code;
    int status;
};

// Test names say enough; print the case by its name.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class PwdCheckerTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PwdCheckerTable, StatusAndRuleAgree)
{
    // Each row checks both entry points, so checkPwd must be true exactly when the status equals
    // kPwdOk and false for every other status.
    const CheckCase &c = GetParam();
    EXPECT_EQ(PWDChecker(c.code), c.status);
    EXPECT_EQ(checkPwd(c.code), c.status == kPwdOk);
}

// The fourth argument names each generated test after its row, so row names must stay unique and
// be valid identifier text.
INSTANTIATE_TEST_SUITE_P(
    Codes, PwdCheckerTable,
    ::testing::Values(CheckCase{"EightLowerCase", "abcdefgh", 0}, CheckCase{"EightDigits", "01234567", 0},
                      CheckCase{"MixedLong", "AbCdEf0123456789xyz", 0}, CheckCase{"SevenLetters", "abcdefg", 48},
                      CheckCase{"Empty", "", 48}, CheckCase{"Null", nullptr, 48},
                      CheckCase{"BlankInside", "abcd efgh", 49}, CheckCase{"Punctuation", "abcdefg!", 49},
                      // Reported before the length.
                      CheckCase{"ShortWithSymbol", "ab!", 49}, CheckCase{"ControlChar", "abcd\tefgh", 49},
                      CheckCase{"LatinOneLetter",
                                "abcd\xc3\xa9"
                                "fgh",
                                49},
                      CheckCase{"HighByteOnly", "\x80", 49}, CheckCase{"Underscore", "abcd_efgh", 49}),
    [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

// Walks up to the terminator and needs each character to appear in kPwdAlphabet; an empty string
// passes.
bool onlyAlphabet(const char *code)
{
    for (const char *p = code; *p; ++p) {
        if (!strchr(kPwdAlphabet, *p))
            return false;
    }
    return true;
}

TEST(PwdGenerator, NineByteBufferGivesEightAcceptableCharactersWithoutV)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char buffer[9];
        // Filling with 'v' first means any byte the generator skipped, including a missing
        // terminator, shows up in the length or 'v' checks below.
        memset(buffer, 'v', sizeof buffer);
        ASSERT_EQ(generatePwd(buffer, sizeof buffer), buffer);
        ASSERT_EQ(strlen(buffer), 8u);
        EXPECT_TRUE(checkPwd(buffer)) << buffer;
        EXPECT_TRUE(onlyAlphabet(buffer)) << buffer;
        EXPECT_EQ(strpbrk(buffer, "vV"), nullptr) << buffer;
        seen.insert(buffer);
    }
    // 60^8 codes: repeats among 200 mean the source is not random.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(PwdGenerator, AlphabetIsTheSixtyLettersAndDigitsWithoutV)
{
    EXPECT_EQ(kPwdAlphabetSize, 60u);
    EXPECT_EQ(strchr(kPwdAlphabet, 'v'), nullptr);
    EXPECT_EQ(strchr(kPwdAlphabet, 'V'), nullptr);
    // The whole alphabet, 60 characters long, must itself pass the checker, so every one of its
    // characters is accepted.
    EXPECT_EQ(PWDChecker(kPwdAlphabet), 0);
}

TEST(PwdGenerator, BufferTooSmallForTheRuleGivesNoCode)
{
    char buffer[8];
    EXPECT_EQ(generatePwd(buffer, sizeof buffer), nullptr);
    // Even when it refuses, generatePwd must leave an empty string in the first byte of a buffer
    // it was given.
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(generatePwd(buffer, 0), nullptr);
    EXPECT_EQ(generatePwd(nullptr, 9), nullptr);
}

TEST(PwdGenerator, MakePwdFillsSizeMinusOneCharacters)
{
    char buffer[33];
    makePwd(buffer, sizeof buffer);
    EXPECT_EQ(strlen(buffer), 32u);
    EXPECT_TRUE(onlyAlphabet(buffer));
    // A one-byte buffer has room for zero characters, so only the terminator is written over 'x'.
    char one[1] = {'x'};
    makePwd(one, sizeof one);
    EXPECT_EQ(one[0], '\0');
}

// Swaps the random source for one test and puts getrandom back afterwards.
class RandomSourceSwap {
public:
    // setPwdRandomSource returns the source it replaced; keeping it lets the destructor restore it
    // even when an ASSERT leaves the test early.
    explicit RandomSourceSwap(PwdRandomSource source) : previous(setPwdRandomSource(source)) {}
    ~RandomSourceSwap() { setPwdRandomSource(previous); }

private:
    PwdRandomSource previous;
};

int failingCalls = 0;
// Fails on every call with ENOSYS and counts the calls, so the test can see that the generator
// tried the source and then gave up instead of retrying forever.
ssize_t failingSource(void *, size_t, unsigned int)
{
    ++failingCalls;
    errno = ENOSYS;
    return -1;
}

TEST(PwdGenerator, FailingRandomSourceGivesNoCodeAtAll)
{
    RandomSourceSwap swap(&failingSource);
    failingCalls = 0;
    char buffer[9];
    // Prefilled with 'a' so the loop below can tell that all nine bytes were cleared.
    memset(buffer, 'a', sizeof buffer);
    EXPECT_EQ(generatePwd(buffer, sizeof buffer), nullptr);
    EXPECT_GT(failingCalls, 0);
    // Nothing predictable is left behind either.
    for (char c : buffer)
        EXPECT_EQ(c, '\0');

    memset(buffer, 'a', sizeof buffer);
    makePwd(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
}

// Hands out one byte at a time and is interrupted every other call.
int shortCalls = 0;
ssize_t dribblingSource(void *buffer, size_t length, unsigned int)
{
    if (length == 0)
        return 0;
    // Odd calls succeed and even calls fail with EINTR, so 32 bytes need successes on calls 1, 3,
    // …, 63, which makes 63 calls at least.
    if (++shortCalls % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    // The byte varies with the call count, so successive bytes differ.
    static_cast<unsigned char *>(buffer)[0] = static_cast<unsigned char>(shortCalls * 37);
    return 1;
}

TEST(PwdGenerator, ShortReadsAndInterruptionsAreRetried)
{
    RandomSourceSwap swap(&dribblingSource);
    shortCalls = 0;
    char buffer[9];
    ASSERT_EQ(generatePwd(buffer, sizeof buffer), buffer);
    EXPECT_EQ(strlen(buffer), 8u);
    // 8 characters of 4 bytes, one byte per successful call.
    EXPECT_GE(shortCalls, 32 * 2 - 1);
}

TEST(PwdPolicy, RuleIsAlwaysEnforcedAndTheSettingDoesNotExist)
{
    EXPECT_TRUE(getPswEnforcement());
    unsigned value = 77;
    // The getter returns 1 for both flags and never writes through its pointer, so value stays 77;
    // the setter calls below change nothing.
    EXPECT_EQ(vexlorpc_get_Pass_enforcement(false, &value), 1);
    EXPECT_EQ(vexlorpc_get_Pass_enforcement(true, &value), 1);
    EXPECT_EQ(value, 77u);
    vexlorpc_set_Pass_enforcement(false, 0);
    vexlorpc_set_Pass_enforcement(true, 0);
    EXPECT_TRUE(getPswEnforcement());
    EXPECT_EQ(vexlorpc_get_Pass_enforcement(false, &value), 1);
}

}  // namespace
