// Index paths keep up to seven levels in place and deeper ones on the heap:
// every copy, move and comparison must read alike on both sides of that
// boundary, and a path must never share or lose the levels of another.
#include "TarvoCoreObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Levels = std::vector<uint32_t>;

// Paths on both sides of the in-place limit, some sharing long prefixes.
const std::vector<Levels> kPaths = {
    {},
    {5},
    {0, 1, 2, 3, 4, 5},
    {0, 1, 2, 3, 4, 5, 6},
    {0, 1, 2, 3, 4, 5, 7},
    {0, 1, 2, 3, 4, 5, 6, 7},
    {0, 1, 2, 3, 4, 5, 6, 8},
    {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12},
    {4294967295u, 0, 4294967295u, 0, 4294967295u, 0, 4294967295u, 0, 4294967295u},
};

Levels levelsOf(const TarvoIndexPath &path) { return Levels(path.indexes().begin(), path.indexes().end()); }

bool isPrefix(const Levels &prefix, const Levels &of)
{
    return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

std::string joined(const Levels &levels, const char *separator)
{
    std::string out;
    for (size_t i = 0; i < levels.size(); ++i)
        out += (i ? separator : "") + std::to_string(levels[i]);
    return out;
}

TEST(TarvoIndexPath, ReadsBackItsLevelsAndTexts)
{
    for (const Levels &levels : kPaths) {
        SCOPED_TRACE(joined(levels, "."));
        const TarvoIndexPath fromVector(levels);
        const TarvoIndexPath fromSpan = TarvoIndexPath::fromIndexes(levels);
        EXPECT_EQ(levelsOf(fromVector), levels);
        EXPECT_EQ(levelsOf(fromSpan), levels);
        EXPECT_EQ(fromVector.length(), levels.size());
        EXPECT_EQ(fromVector.indexPathString(), joined(levels, "."));
        EXPECT_EQ(fromVector.text(), "[" + joined(levels, ",") + "]");
    }
}

TEST(TarvoIndexPath, ComparesAsItsLevelsDo)
{
    for (const Levels &a : kPaths) {
        for (const Levels &b : kPaths) {
            SCOPED_TRACE(joined(a, ".") + " against " + joined(b, "."));
            const TarvoIndexPath pa(a), pb(b);
            EXPECT_EQ(pa == pb, a == b);
            EXPECT_EQ(pa.isDescendantOfIndexPath(pb), isPrefix(b, a));
        }
    }
}

TEST(TarvoIndexPath, CopiesAndMovesAcrossTheInPlaceLimit)
{
    for (const Levels &a : kPaths) {
        for (const Levels &b : kPaths) {
            SCOPED_TRACE(joined(a, ".") + " over " + joined(b, "."));
            const TarvoIndexPath source(a);

            TarvoIndexPath copied(b);
            copied = source;
            EXPECT_EQ(levelsOf(copied), a);
            EXPECT_EQ(levelsOf(source), a);
            // A copy owns its levels: the source may go, and the copy stays.
            {
                TarvoIndexPath shortLived(a);
                TarvoIndexPath kept(shortLived);
                shortLived = TarvoIndexPath(b);
                EXPECT_EQ(levelsOf(kept), a);
                EXPECT_EQ(levelsOf(shortLived), b);
            }

            TarvoIndexPath moving(a);
            TarvoIndexPath moved(b);
            moved = std::move(moving);
            EXPECT_EQ(levelsOf(moved), a);
            EXPECT_EQ(moving.length(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from path is empty
            moving = TarvoIndexPath(b);      // and can be used again
            EXPECT_EQ(levelsOf(moving), b);

            TarvoIndexPath constructed(std::move(moved));
            EXPECT_EQ(levelsOf(constructed), a);
            EXPECT_TRUE(moved.indexes().empty());  // NOLINT(bugprone-use-after-move)
        }
        SCOPED_TRACE(joined(a, "."));
        TarvoIndexPath self(a);
        const TarvoIndexPath &alias = self;
        self = alias;
        EXPECT_EQ(levelsOf(self), a);
        TarvoIndexPath &same = self;
        self = std::move(same);
        EXPECT_EQ(levelsOf(self), a);
        // A path made from its own levels.
        self = TarvoIndexPath::fromIndexes(self.indexes());
        EXPECT_EQ(levelsOf(self), a);
    }
}

TEST(TarvoIndexPath, OptionalEntriesTakeNewPathsInPlace)
{
    // The table keeps paths in optionals and renumbering overwrites them.
    std::optional<TarvoIndexPath> entry;
    for (const Levels &levels : kPaths) {
        entry = TarvoIndexPath::fromIndexes(levels);
        EXPECT_EQ(levelsOf(*entry), levels);
    }
    for (auto it = kPaths.rbegin(); it != kPaths.rend(); ++it) {
        entry = TarvoIndexPath(*it);
        EXPECT_EQ(levelsOf(*entry), *it);
    }
    entry.reset();
    EXPECT_FALSE(entry.has_value());
}

}  // namespace
