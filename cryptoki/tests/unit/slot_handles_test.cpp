// The slot's set of handles handed out to callers: removing an object
// renumbers its family, so every handle of that family (and only those) must
// be found again.
#include <gtest/gtest.h>

#include <vector>

#include "Slot.h"

namespace {

using cryptoki::Slot;

// These are the first and last handles of each family plus the neighbour just outside. For
// example, 255 and 256 straddle the start of the certificate range, and 0x7FFF and 0x8000 the
// start of the temporary keys.
const std::vector<CK_OBJECT_HANDLE> kEdges{
    1,      17,     255,    256,    2303,   2304,   6399,   6400,   10495,  10496,
    0x7FFF, 0x8000, 0x8FFF, 0x9000, 0x9FFF, 0xA000,
};

struct Case {
    unsigned long kind;
    CK_OBJECT_HANDLE first, last; // the family that goes
};

class CryptokiIssuedHandles : public ::testing::TestWithParam<Case> {};

// Every edge handle is issued, then one kind is invalidated. A handle must stay issued exactly
// when it lies outside that kind's range.
TEST_P(CryptokiIssuedHandles, InvalidatingAFamilyDropsExactlyItsRange)
{
    const Case c = GetParam();
    Slot slot(nullptr);
    for (CK_OBJECT_HANDLE h : kEdges)
        slot.issueHandle(h);
    slot.invalidateAllHandles(c.kind);
    for (CK_OBJECT_HANDLE h : kEdges) {
        bool inFamily = h >= c.first && h <= c.last;
        EXPECT_EQ(slot.isIssued(h), !inFamily) << "handle 0x" << std::hex << h;
    }
}

// Certificates, public keys and private keys share 256 to 10495, so invalidating any one of those
// kinds drops all three.
INSTANTIATE_TEST_SUITE_P(Kinds, CryptokiIssuedHandles,
                         ::testing::Values(Case{Slot::kCertificates, 256, 10495},
                                           Case{Slot::kPublicKeys, 256, 10495},
                                           Case{Slot::kPrivateKeys, 256, 10495},
                                           Case{Slot::kDataObjects, 0x9000, 0x9FFF},
                                           Case{Slot::kTemporaryKeys, 0x8000, 0x8FFF}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             // The test name is built from the numeric kind, for example Kind3.
                             return "Kind" + std::to_string(info.param.kind);
                         });

TEST(CryptokiIssuedHandles, AnUnknownKindAndAnUnissuedHandleChangeNothing)
{
    Slot slot(nullptr);
    EXPECT_FALSE(slot.isIssued(256));
    slot.issueHandle(256);
    slot.issueHandle(256);
    // Issuing 256 twice and invalidating the unknown kind 9 leaves 256 issued. 257 was never
    // issued.
    slot.invalidateAllHandles(9);
    EXPECT_TRUE(slot.isIssued(256));
    EXPECT_FALSE(slot.isIssued(257));
}

} // namespace
