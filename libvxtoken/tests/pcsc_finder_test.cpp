// The reader search against a real pcscd with the simulated key: reporting a
// card when it arrives, once per search until forgotten, the key checks of
// search flags 4 and 8 with the pending-key memory, and cancelling.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PCSCTokenFinder.h"
#include <halvane/reader_rig.h>
#include "vxtoken.h"

namespace {

using namespace pcsctest;
using vxtoken::PCSCTokenFinder;

// findNext in 100 ms slices until a key turns up or the time is over.
TokenInfo *findWithin(vxtoken::TokenFinder &finder, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        if (TokenInfo *info = finder.findNext(100))
            return info;
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
}

// The finder's record of vpcd's first reader (vpcd also offers a second).
const PCSCTokenFinder::Reader *virtualReader(const PCSCTokenFinder &finder)
{
    for (const PCSCTokenFinder::Reader &reader : finder.getReaders()) {
        if (reader.name == kReader)
            return &reader;
    }
    ADD_FAILURE() << "the finder does not watch " << kReader;
    static const PCSCTokenFinder::Reader none;
    return &none;
}

std::string textOf(const TokenInfo *info)
{
    char *text = vxtoken_tokenInfoToString(info);
    std::string out = text ? text : "";
    free(text);
    return out;
}

TEST(PCSCFinder, MakesKindZeroInfosAndNeedsTheServiceToFindAnything)
{
    PCSCTokenFinder finder;
    std::unique_ptr<TokenInfo, void (*)(TokenInfo *)> info(finder.createTokenInfo("Reader 00 00"),
                                                           vxtoken_freeTokenInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, VXTOKEN_KIND_PCSC);
    EXPECT_STREQ(info->name, "Reader 00 00");
    EXPECT_EQ(info->details, nullptr);
    EXPECT_EQ(textOf(info.get()), "PCSC:Reader 00 00");

    runIsolated([] {
        // No pcscd in this namespace: each slice waits, nothing is found.
        PCSCTokenFinder lonely;
        ASSERT_EQ(lonely.init(1), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lonely.findNext(300), nullptr);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
        EXPECT_EQ(lonely.findNext(0), nullptr);
    });
}

TEST(PCSCFinderReader, ReportsACardOnArrivalOnceUntilForgotten)
{
    runIsolated([] {
        ReaderRig rig({"--ejected"});
        ASSERT_TRUE(rig.ready(false));
        PCSCTokenFinder finder;
        ASSERT_EQ(finder.init(1), 0);
        EXPECT_EQ(finder.findNext(300), nullptr) << "an empty reader";
        EXPECT_EQ(virtualReader(finder)->name, kReader);

        ASSERT_TRUE(rig.insert()) << rig.logs();
        TokenInfo *info = findWithin(finder, 10s);
        ASSERT_NE(info, nullptr) << rig.logs();
        EXPECT_EQ(textOf(info), "PCSC:Virtual PCD 00 00");
        EXPECT_EQ(info->kind, VXTOKEN_KIND_PCSC);
        EXPECT_EQ(finder.knownCount(), 1u);

        EXPECT_EQ(finder.findNext(500), nullptr) << "reported once";
        ASSERT_TRUE(rig.eject());
        ASSERT_TRUE(rig.insert());
        EXPECT_EQ(findWithin(finder, 1500ms), nullptr) << "pulled out and put back: still known";

        finder.forgetToken(info);
        EXPECT_EQ(finder.knownCount(), 0u);
        TokenInfo *again = findWithin(finder, 10s);
        ASSERT_NE(again, nullptr) << "forgotten keys are looked at again";
        EXPECT_EQ(textOf(again), "PCSC:Virtual PCD 00 00");
        finder.cleanupSearch();
    });
}

struct CheckCase {
    const char *name;
    std::vector<std::string> keysim;
    unsigned flags;
    bool reported;
};

// Stable test names (CTest lists them once and runs each by name).
void PrintTo(const CheckCase &c, std::ostream *out) { *out << c.name; }

class PCSCFinderChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PCSCFinderChecks, ReportsOnlyKeysThatPassTheSearchesChecks)
{
    const CheckCase c = GetParam();
    runIsolated([&c] {
        ReaderRig rig(c.keysim);
        ASSERT_TRUE(rig.ready());
        PCSCTokenFinder finder;
        ASSERT_EQ(finder.init(c.flags), 0);
        TokenInfo *info = findWithin(finder, c.reported ? 10s : 1500ms);
        EXPECT_EQ(info != nullptr, c.reported) << rig.keyLog();
        EXPECT_EQ(virtualReader(finder)->pending != nullptr, !c.reported) << "a failing card is kept pending";
    });
}

INSTANTIATE_TEST_SUITE_P(Flags, PCSCFinderChecks,
                         ::testing::Values(CheckCase{"NoAppWithoutChecks", {"--mode", "none"}, 1, true},
                                           CheckCase{"NoAppWithAppCheck", {"--mode", "none"}, 1 | 4, false},
                                           CheckCase{"LegacyAppWithAppCheck", {"--mode", "legacy"}, 1 | 4, true},
                                           CheckCase{
                                               "Bit3ClearWithCapabilityCheck", {"--info-flags", "06"}, 1 | 8, false},
                                           CheckCase{"Bit3SetWithCapabilityCheck", {"--info-flags", "0E"}, 1 | 8, true},
                                           CheckCase{"Bit3SetWithBothChecks", {"--info-flags", "0E"}, 1 | 4 | 8, true},
                                           CheckCase{"NoAppWithCapabilityCheck", {"--mode", "none"}, 1 | 8, false}),
                         [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

TEST(PCSCFinderReader, DoesNotExamineAPendingCardAgainUntilItLeaves)
{
    runIsolated([] {
        ReaderRig rig({"--mode", "none"});
        ASSERT_TRUE(rig.ready());
        PCSCTokenFinder finder;
        ASSERT_EQ(finder.init(1 | 4), 0);
        EXPECT_EQ(findWithin(finder, 1500ms), nullptr);
        ASSERT_NE(virtualReader(finder)->pending, nullptr);
        size_t selects = countOf(rig.keyLog(), "00A40400");
        EXPECT_GT(selects, 0u);

        // The key gains the application while it stays in the reader: the
        // search does not look again.
        ASSERT_EQ(rig.control("set mode current"), "ok");
        EXPECT_EQ(findWithin(finder, 1500ms), nullptr);
        EXPECT_EQ(countOf(rig.keyLog(), "00A40400"), selects) << "the pending card was examined again";

        // Out and in again: examined afresh, and now it passes.
        ASSERT_TRUE(rig.eject());
        EXPECT_EQ(findWithin(finder, 500ms), nullptr);
        EXPECT_EQ(virtualReader(finder)->pending, nullptr) << "the pending key went with its card";
        ASSERT_TRUE(rig.insert());
        TokenInfo *info = findWithin(finder, 10s);
        ASSERT_NE(info, nullptr) << rig.keyLog();
        EXPECT_EQ(textOf(info), "PCSC:Virtual PCD 00 00");
    });
}

TEST(PCSCFinderReader, ForgettingAKeyLooksAtEveryCardAgain)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        PCSCTokenFinder finder;
        ASSERT_EQ(finder.init(1 | 4), 0);
        TokenInfo *info = findWithin(finder, 10s);
        ASSERT_NE(info, nullptr);

        // The key loses its application in the reader; once forgotten it is
        // examined again (no longer reported) and kept pending.
        ASSERT_EQ(rig.control("set mode none"), "ok");
        size_t selects = countOf(rig.keyLog(), "00A40400");
        finder.forgetToken(info);
        EXPECT_EQ(findWithin(finder, 1500ms), nullptr);
        EXPECT_GT(countOf(rig.keyLog(), "00A40400"), selects);
        EXPECT_NE(virtualReader(finder)->pending, nullptr);
    });
}

TEST(PCSCFinderReader, CancelEndsTheWaitWithinASlice)
{
    runIsolated([] {
        ReaderRig rig({"--ejected"});
        ASSERT_TRUE(rig.ready(false));
        PCSCTokenFinder finder;
        ASSERT_EQ(finder.init(1), 0);
        // Timed from the cancel itself, so that a late wake-up of the
        // cancelling thread does not count against the finder.
        std::chrono::steady_clock::time_point cancelledAt{};
        std::thread canceller([&] {
            std::this_thread::sleep_for(300ms);
            cancelledAt = std::chrono::steady_clock::now();
            finder.cancelSearch();
        });
        EXPECT_EQ(finder.findDevice(10000), nullptr);
        auto returned = std::chrono::steady_clock::now();
        canceller.join();
        EXPECT_LT(returned - cancelledAt, 1200ms);
        // The cancel is used up: the next wait runs its full time.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(finder.findDevice(300), nullptr);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
    });
}

TEST(PCSCFinderReader, TheLibrarysSearchFindsTheReaderKey)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        void *search = vxtoken_initSearchWithFlags(VXTOKEN_SEARCH_PCSC | VXTOKEN_SEARCH_APP_CHECK);
        ASSERT_NE(search, nullptr);
        TokenInfo *found = nullptr;
        for (int i = 0; i < 20 && !found; ++i)
            found = vxtoken_findNextToken(search, 500);
        ASSERT_NE(found, nullptr) << rig.logs();
        EXPECT_EQ(textOf(found), "PCSC:Virtual PCD 00 00");
        _TokenHandle *handle = vxtoken_openToken(found);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(vxtoken_isTokenValid(handle), 1);
        vxtoken_closeToken(handle);
        vxtoken_destroySearch(search);
    });
}

}  // namespace
