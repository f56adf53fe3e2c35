// The out-of-line optional the core objects keep their rarely set fields
// in: every read and write must give what std::optional gives.
#include "TarvoBoxedOptional.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Plain = std::optional<std::string>;
using Boxed = TarvoBoxedOptional<std::string>;

// Checks every way of reading: presence, bool conversion, conversion to std::optional, equality
// with an optional, nullopt and a value, and value_or. With a value it also checks dereference,
// ->, value() and inequality with a changed text. Without one, value() must throw
// bad_optional_access.
void expectSame(const Boxed &boxed, const Plain &plain)
{
    ASSERT_EQ(boxed.has_value(), plain.has_value());
    EXPECT_EQ(static_cast<bool>(boxed), static_cast<bool>(plain));
    EXPECT_EQ(Plain(boxed), plain);
    EXPECT_TRUE(boxed == plain);
    EXPECT_EQ(boxed == std::nullopt, !plain);
    EXPECT_EQ(boxed.value_or("fallback"), plain.value_or("fallback"));
    if (plain) {
        EXPECT_EQ(*boxed, *plain);
        EXPECT_EQ(boxed->size(), plain->size());
        EXPECT_EQ(boxed.value(), plain.value());
        EXPECT_TRUE(boxed == *plain);
        EXPECT_FALSE(boxed == *plain + "x");
    } else {
        EXPECT_THROW((void)boxed.value(), std::bad_optional_access);
        EXPECT_FALSE(boxed == std::string());  // empty is not the empty text
    }
}

}  // namespace

// One sequence of writes applied to both; after each they read the same.
TEST(TarvoBoxedOptional, ReadsAsAStdOptionalAfterEveryKindOfWrite)
{
    // Both objects start empty and get the same writes in the listed order, so each step begins
    // from what the previous one left.
    Boxed boxed;
    Plain plain;
    const struct {
        const char *what;
        std::function<void(Boxed &)> toBoxed;
        std::function<void(Plain &)> toPlain;
    } steps[] = {
        {"text", [](Boxed &b) { b = std::string("/home/u/a.txt"); },
         [](Plain &p) { p = std::string("/home/u/a.txt"); }},
        {"literal", [](Boxed &b) { b = "rn"; }, [](Plain &p) { p = "rn"; }},
        {"empty optional", [](Boxed &b) { b = Plain(); }, [](Plain &p) { p = Plain(); }},
        {"filled optional", [](Boxed &b) { b = Plain("mv"); }, [](Plain &p) { p = Plain("mv"); }},
        {"nullopt", [](Boxed &b) { b = std::nullopt; }, [](Plain &p) { p = std::nullopt; }},
        {"emplace", [](Boxed &b) { b.emplace(3, 'z'); }, [](Plain &p) { p.emplace(3, 'z'); }},
        {"own value", [](Boxed &b) { b = *b; }, [](Plain &p) { p = *p; }},
        {"part of own value", [](Boxed &b) { b = b->substr(1); }, [](Plain &p) { p = p->substr(1); }},
        {"changed in place", [](Boxed &b) { *b += "/x"; }, [](Plain &p) { *p += "/x"; }},
        {"reset", [](Boxed &b) { b.reset(); }, [](Plain &p) { p.reset(); }},
        {"reset when empty", [](Boxed &b) { b.reset(); }, [](Plain &p) { p.reset(); }},
        {"empty text", [](Boxed &b) { b = std::string(); }, [](Plain &p) { p = std::string(); }},
    };
    // The order carries the hard cases: "own value" and "part of own value" assign from the boxed
    // content itself, and "reset when empty" follows "reset". SCOPED_TRACE names the step in any
    // failure.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.toBoxed(boxed);
        step.toPlain(plain);
        expectSame(boxed, plain);
    }
}

TEST(TarvoBoxedOptional, CopiesAreDeepAndMovesLeaveTheSourceEmpty)
{
    Boxed original = std::string("/Docs/a.txt");
    // The copy is changed after copying; the original must keep its text.
    Boxed copy = original;
    *copy += ".bak";
    EXPECT_EQ(*original, "/Docs/a.txt");
    EXPECT_EQ(*copy, "/Docs/a.txt.bak");

    Boxed assigned;
    assigned = original;
    // The source is reset after the assignment to show that assigned holds its own value.
    original.reset();
    ASSERT_TRUE(assigned);
    EXPECT_EQ(*assigned, "/Docs/a.txt");

    Boxed self = std::string("same");
    const Boxed &alias = self;
    // Self-assignment through a const alias must keep the value.
    self = alias;
    EXPECT_EQ(self, "same");

    Boxed moved = std::move(assigned);
    EXPECT_EQ(moved, "/Docs/a.txt");
    EXPECT_FALSE(assigned.has_value());  // NOLINT(bugprone-use-after-move): the moved-from state is the point

    Boxed empty;
    Boxed emptyCopy = empty;
    EXPECT_FALSE(emptyCopy);
    EXPECT_TRUE(empty == emptyCopy);
    EXPECT_FALSE(copy == original);  // filled and empty
}

TEST(TarvoBoxedOptional, ComparesByValueWithEveryKindOfOperand)
{
    const Boxed a = std::string("x"), b = std::string("x"), c = std::string("y"), none;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(a == none);
    EXPECT_TRUE(none == Boxed());
    EXPECT_TRUE(a == "x");
    // Text and optional operands are both checked on each side of ==.
    EXPECT_TRUE("x" == a);
    EXPECT_TRUE(a != "y");
    EXPECT_TRUE(a == Plain("x"));
    EXPECT_TRUE(Plain("x") == a);
    EXPECT_FALSE(a == Plain());
    EXPECT_TRUE(none == Plain());
    EXPECT_TRUE(none == std::nullopt);
    EXPECT_FALSE(a == std::nullopt);

    // A list value, as the local copies' paths are kept.
    TarvoBoxedOptional<std::vector<std::string>> paths;
    // value_or on an empty boxed list gives the fallback list.
    EXPECT_EQ(paths.value_or(std::vector<std::string>{}), std::vector<std::string>{});
    paths = std::vector<std::string>{"/a", "/b"};
    EXPECT_TRUE(paths == (std::vector<std::string>{"/a", "/b"}));
    paths->push_back("/c");
    EXPECT_EQ(paths->size(), 3u);
    // Converting to std::optional copies the list with the element pushed through ->.
    const std::optional<std::vector<std::string>> kept = paths;
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->back(), "/c");
}
