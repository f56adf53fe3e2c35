// The exported search over a real reader service (a private pcscd with the
// simulated key as vpcd's card): what the key checks of the search flags let
// through, and how a live context relaxes them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <halvane/reader_rig.h>
#include "vxtoken.h"

namespace {

struct FlagCase {
    const char *name;
    // These are options for the simulated key behind the reader rig. found is the outcome the case
    // expects.
    std::vector<std::string> key;  // keysim options
    unsigned flags;
    bool withContext;
    bool found;
};

// gtest prints each parameter by its case name.
void PrintTo(const FlagCase &c, std::ostream *out) { *out << c.name; }

class SearchReaderFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(SearchReaderFlags, CardCountsOnlyWhenItPassesTheChecks)
{
    const FlagCase &c = GetParam();
    pcsctest::runIsolated([&] {
        pcsctest::ReaderRig rig(c.key);
        ASSERT_TRUE(rig.ready());
        // Only a context obtained from vxtoken_getContext is released at the end.
        VXTokenContext ctx = c.withContext ? vxtoken_getContext() : deadContext;
        void *search = vxtoken_initSearchWithContextAndFlags(ctx, c.flags);
        // An expected find gets 5000 ms of room, while an expected miss waits only 1500 ms before
        // the null result is checked.
        TokenInfo *info = vxtoken_findNextToken(search, c.found ? 5000 : 1500);
        if (c.found) {
            // The rig's logs are attached to the failure message to show why nothing was found.
            ASSERT_NE(info, nullptr) << rig.logs();
            char *text = vxtoken_tokenInfoToString(info);
            EXPECT_STREQ(text, "PCSC:Virtual PCD 00 00");
            vxtoken_freeBuffer(text);
        } else {
            EXPECT_EQ(info, nullptr);
        }
        vxtoken_destroySearch(search);
        if (c.withContext)
            vxtoken_releaseContext(ctx);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchReaderFlags,
    ::testing::Values(FlagCase{"AnyCardWithoutChecks", {"--mode", "none"}, 1, false, true},
                      FlagCase{"NoApplicationFailsTheApplicationCheck", {"--mode", "none"}, 5, false, false},
                      FlagCase{"NoApplicationFailsTheCapabilityCheck", {"--mode", "none"}, 9, false, false},
                      FlagCase{"LegacyApplicationPassesTheApplicationCheck", {"--mode", "legacy"}, 5, false, true},
                      FlagCase{"CapabilityBit3Set", {"--info-flags", "0E"}, 9, false, true},
                      FlagCase{"CapabilityBit3Clear", {"--info-flags", "06"}, 9, false, false},
                      FlagCase{"CapabilityBit3ClearButOnlyApplicationAsked", {"--info-flags", "06"}, 5, false, true},
                      FlagCase{"LiveContextDropsTheApplicationCheck", {"--mode", "none"}, 5, true, true},
                      FlagCase{"LiveContextKeepsTheCapabilityCheck", {"--mode", "none"}, 9, true, false},
                      // Both finders take turns; the reader's card is still found.
                      FlagCase{"ReadersAndNetworkTogether", {}, 7, false, true}),
    [](const ::testing::TestParamInfo<FlagCase> &info) { return std::string(info.param.name); });

}  // namespace
