// Waiting for the PKCS#11 module to report a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "key/tokenwait.h"

namespace {

// One row of the table: the time-out handed to waitForTokenCount, the module's scripted answers,
// and the result, number of queries and total sleep the call must give. For example, "1999 ms:
// three waits" allows three whole 500 ms steps, so 4 queries and 1500 ms slept.
struct Case {
    const char *what;
    int timeoutMs;
    std::vector<unsigned long> answers;  // the module's answers in turn (the last repeats)
    unsigned long expected;
    int queries;
    int sleptMs;
};

TEST(TokenWaitTest, CountsAskedEveryHalfSecondUntilAKeyOrTheEnd)
{
    const Case cases[] = {
        {"a key at once", 20000, {1}, 1, 1, 0},
        {"a key on the third query", 20000, {0, 0, 1}, 1, 3, 1000},
        {"never a key: 40 waits after the first query", 20000, {0}, 0, 41, 20000},
        {"a time-out below one step asks once", 499, {0}, 0, 1, 0},
        {"1999 ms: three waits", 1999, {0}, 0, 4, 1500},
        {"not initialised at once: no key, no wait", 20000, {0x190}, 0, 1, 0},
        {"not initialised while waiting: no key", 20000, {0, 0x190}, 0, 2, 500},
        {"any other count is a key", 20000, {0, 2}, 2, 2, 500},
    };
    for (const Case &c : cases) {
        int queries = 0, slept = 0;
        const unsigned long result = waitForTokenCount(
            c.timeoutMs,
            [&] {
                // Clamps the index so the last answer repeats once the list is used up; {0}
                // answers 0 to every query. Every answers list must be non-empty, or size() - 1
                // wraps around.
                const size_t at = std::min<size_t>(static_cast<size_t>(queries), c.answers.size() - 1);
                ++queries;
                return c.answers[at];
            },
            [&](int ms) { slept += ms; });
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_EQ(queries, c.queries) << c.what;
        EXPECT_EQ(slept, c.sleptMs) << c.what;
    }
}

}  // namespace
