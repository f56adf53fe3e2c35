// The line prefix built from given values, including the cases the clock
// cannot produce on demand.
#include "log_internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Copies exactly size() bytes, so the string holds no terminating zero and compares byte for byte
// with the expected prefix.
std::string Prefix(int level, const char *component, const struct tm *local, long usec, long pid, unsigned long thread)
{
    vxlogger::LineBuffer line;
    vxlogger::append_prefix(line, level, component, local, usec, pid, thread);
    return std::string(line.data(), line.size());
}

// Fills only the fields the prefix prints. tm_year counts from 1900 and tm_mon from 0, so
// Time(2016, 3, 1, ...) stores 116 and 2; every other field stays zero.
struct tm Time(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(LinePrefix, MatchesTheDocumentedExample)
{
    // 42999 microseconds print as .042, so they are cut, not rounded. Pid 417 is padded to five
    // digits, and the thread id is printed in lowercase hex.
    struct tm t = Time(2016, 3, 1, 14, 5, 9);
    EXPECT_EQ("2016-03-01 14:05:09.042/N/vxlogger/00417/7fff7b2e3000 ",
              Prefix(3, "vxlogger", &t, 42999, 417, 0x7fff7b2e3000ul));
}

TEST(LinePrefix, FieldWidthsAreMinimaNotLimits)
{
    struct tm t = Time(1999, 12, 31, 23, 59, 59);
    // A seven-digit pid and the sixteen hex digits of ULONG_MAX are printed whole. 999
    // microseconds give .000, and an empty component leaves "//".
    EXPECT_EQ("1999-12-31 23:59:59.999/S/c/4194304/ffffffffffffffff ", Prefix(6, "c", &t, 999999, 4194304, ULONG_MAX));
    EXPECT_EQ("1999-12-31 23:59:59.000/C//00001/00000001 ", Prefix(0, "", &t, 999, 1, 1));
}

TEST(LinePrefix, MissingTimeStandsInForDateAndMilliseconds)
{
    EXPECT_EQ("TIMESTAMP ERROR/E/comp/00042/0000abcd ", Prefix(1, "comp", nullptr, 123456, 42, 0xabcd));
    EXPECT_EQ("Invalid log level passed: 7TIMESTAMP ERROR/C/comp/00042/0000abcd ",
              Prefix(7, "comp", nullptr, 0, 42, 0xabcd));
}

TEST(LinePrefix, LevelsOutsideTheTableAreFlaggedAsCritical)
{
    struct tm t = Time(2020, 1, 2, 3, 4, 5);
    EXPECT_EQ("Invalid log level passed: 8"
              "2020-01-02 03:04:05.000/C/x/00001/00000001 ",
              Prefix(8, "x", &t, 0, 1, 1));
    EXPECT_EQ("Invalid log level passed: -1"
              "2020-01-02 03:04:05.000/C/x/00001/00000001 ",
              Prefix(-1, "x", &t, 0, 1, 1));
    // INT_MIN is printed as a signed value, with its minus sign.
    EXPECT_EQ("Invalid log level passed: -2147483648"
              "2020-01-02 03:04:05.000/C/x/00001/00000001 ",
              Prefix(INT_MIN, "x", &t, 0, 1, 1));
}

TEST(LinePrefix, NullComponentPrintsNull)
{
    EXPECT_EQ("TIMESTAMP ERROR/D/(null)/00001/00000001 ", Prefix(5, nullptr, nullptr, 0, 1, 1));
}

TEST(LineBuffer, GrowsPastItsInlineStorageWithoutLosingText)
{
    vxlogger::LineBuffer line;
    std::string expected;
    // 500 rounds of up to 49 'z' plus digits run well past the 1024-byte inline array, so the
    // buffer moves to the heap part way through. The whole comparison would catch a byte lost or
    // repeated at that switch.
    for (int i = 0; i < 500; ++i) {
        line.appendf("%d:%s;", i, std::string(static_cast<std::size_t>(i % 50), 'z').c_str());
        expected += std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i % 50), 'z') + ";";
        line.append('|');
        expected += '|';
    }
    ASSERT_EQ(expected.size(), line.size());
    EXPECT_EQ(0, std::memcmp(expected.data(), line.data(), expected.size()));
}

}  // namespace
