// The set of handles handed out to callers: removing an object
// renumbers its family, so every handle of that family (and only those) must
// be found again.
#include <gtest/gtest.h>

#include <vector>

#include "HandleRegistry.h"

namespace {

using cryptoki::HandleRegistry;

// Issued handles on both sides of each family boundary in the cases below, so an off-by-one at
// either end fails.
const std::vector<CK_OBJECT_HANDLE> kEdges{
    1, 17, 255, 256, 2303, 2304, 6399, 6400, 10495, 10496, 0x7FFF, 0x8000, 0x8FFF, 0x9000, 0x9FFF, 0xA000,
};

// The kind passed to invalidateAll and the inclusive range of handles it must drop.
struct Case {
    unsigned long kind;
    CK_OBJECT_HANDLE first, last;  // the family that goes
};

class CryptokiIssuedHandles : public ::testing::TestWithParam<Case> {};

TEST_P(CryptokiIssuedHandles, InvalidatingAFamilyDropsExactlyItsRange)
{
    const Case c = GetParam();
    HandleRegistry handles;
    for (CK_OBJECT_HANDLE h : kEdges)
        handles.issue(h);
    // Only handles inside the kind's range may be forgotten; every edge just outside must stay
    // issued.
    handles.invalidateAll(c.kind);
    for (CK_OBJECT_HANDLE h : kEdges) {
        bool inFamily = h >= c.first && h <= c.last;
        EXPECT_EQ(handles.isIssued(h), !inFamily) << "handle 0x" << std::hex << h;
    }
}

// Certificates, public and private keys share one range, 256 to 10495, so invalidating any of the
// three drops all handles in it.
INSTANTIATE_TEST_SUITE_P(Kinds, CryptokiIssuedHandles,
                         ::testing::Values(Case{HandleRegistry::kCertificates, 256, 10495},
                                           Case{HandleRegistry::kPublicKeys, 256, 10495},
                                           Case{HandleRegistry::kPrivateKeys, 256, 10495},
                                           Case{HandleRegistry::kDataObjects, 0x9000, 0x9FFF},
                                           Case{HandleRegistry::kTemporaryKeys, 0x8000, 0x8FFF}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             // Names instances by kind number.
                             return "Kind" + std::to_string(info.param.kind);
                         });

TEST(CryptokiIssuedHandles, AnUnknownKindAndAnUnissuedHandleChangeNothing)
{
    HandleRegistry handles;
    EXPECT_FALSE(handles.isIssued(256));
    // Issuing twice is harmless; kind 9 matches no family, so 256 stays, and 257 was never issued.
    handles.issue(256);
    handles.issue(256);
    handles.invalidateAll(9);
    EXPECT_TRUE(handles.isIssued(256));
    EXPECT_FALSE(handles.isIssued(257));
}

}  // namespace
