// The simulated server's vault book: registration tickets and their
// lifetime, limits and the frozen flag, what vendors may change, the
// history ranges and the statistics drawn from them.
#include <halvane/temp_dir.h>

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tarvod/vaults.h"

using namespace tarvod;

namespace {

// Each fixture gets its own temporary state directory, so a book's records never carry over from
// one test to the next.
struct StateDir : halvane::test::TempDir {
    StateDir() : halvane::test::TempDir("tarvod-vaults") {}
};

// Success comes back as an empty failure, so mapping it to std::nullopt lets one EXPECT_EQ check
// both the success and the failure cases against a Code.
std::optional<Code> optionalCodeOf(const std::optional<Failure> &f)
{
    return f ? std::optional<Code>(f->code) : std::nullopt;
}

// Members are built in declaration order, so dir exists before book and storage take its path;
// storage is rooted at alice's files, so each vault she registers shows up as a top-level entry of
// "/".
struct Book : ::testing::Test {
    StateDir dir;
    VaultBook book{dir.path()};
    Storage storage{dir.path() + "/users/alice/files"};

    // A vault of vendor key "V" for alice, registered as name.
    std::string vendorVault(const std::string &name, Amounts limits, std::int64_t now = 1000)
    {
        std::string vendorTicket, ticket;
        // The vendor is created only when missing, so a second call in one test reuses "V" and its
        // display name instead of failing with fileExists.
        if (!book.vendorName("V")) {
            EXPECT_FALSE(book.createVendor("V", "Acme", vendorTicket));
        }
        VaultDescription d;
        d.user = "alice";
        d.limits = limits;
        // The ticket lives 60 seconds from now and is registered at once, so it is always within
        // its lifetime; the id is read back through info because the description leaves it unset.
        EXPECT_FALSE(book.createVault("V", d, 60, now, ticket));
        EXPECT_FALSE(book.registerVault("alice", name, ticket, now));
        VaultInfo info;
        EXPECT_FALSE(book.info("alice", name, info));
        return info.id;
    }
};

TEST_F(Book, RegistrationTicketsAreUsedOnceWithinTheirLifetime)
{
    std::string vendorTicket, ticket;
    // No vendor "V" exists yet, so even a valid-looking vault request is refused.
    EXPECT_EQ(optionalCodeOf(book.createVault("V", {}, 60, 1000, ticket)), Code::adminAuthorizationReqired);
    ASSERT_FALSE(book.createVendor("V", "Acme", vendorTicket));
    // A second vendor key may not take a display name that is already used.
    EXPECT_EQ(optionalCodeOf(book.createVendor("W", "Acme", vendorTicket)), Code::fileExists);
    // A lifetime of zero is rejected, as is any negative limit below.
    EXPECT_EQ(optionalCodeOf(book.createVault("V", {}, 0, 1000, ticket)), Code::badParameters);
    VaultDescription negative;
    negative.limits.size = -1;
    EXPECT_EQ(optionalCodeOf(book.createVault("V", negative, 10, 1000, ticket)), Code::badParameters);

    VaultDescription d;
    d.id = "ev-fixed";
    ASSERT_FALSE(book.createVault("V", d, 60, 1000, ticket));
    std::string again;
    // A fixed id can be given only once.
    EXPECT_EQ(optionalCodeOf(book.createVault("V", d, 60, 1000, again)), Code::fileExists);
    // Past its lifetime the ticket registers nothing.
    EXPECT_EQ(optionalCodeOf(book.registerVault("alice", "late", ticket, 1061)), Code::badTarvoTicket);
    // Names with a slash or "..", which would leave the user's tree, are rejected without using up
    // the ticket, since the same ticket still registers "box" below.
    EXPECT_EQ(optionalCodeOf(book.registerVault("alice", "a/b", ticket, 1060)), Code::badParameters);
    EXPECT_EQ(optionalCodeOf(book.registerVault("alice", "..", ticket, 1060)), Code::badParameters);
    ASSERT_FALSE(book.registerVault("alice", "box", ticket, 1060));
    // Once registered, the ticket is spent, so it fails for any other user.
    EXPECT_EQ(optionalCodeOf(book.registerVault("bob", "box", ticket, 1060)), Code::badTarvoTicket);
    std::vector<Entry> roots;
    ASSERT_FALSE(storage.list("/", roots));
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].name, "box");
    // The vendor's list no longer shows the ticket.
    const auto listed = book.vendorVaults("V");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].user, "alice");
    EXPECT_FALSE(listed[0].ticket);
    // A name the user has already.
    ASSERT_FALSE(book.createVault("V", {}, 60, 1000, ticket));
    EXPECT_EQ(optionalCodeOf(book.registerVault("alice", "box", ticket, 1000)), Code::fileExists);
}

TEST_F(Book, LimitsAndTheFrozenFlag)
{
    const std::string id = vendorVault("box", {2, 64});
    // mayChange takes the added entry count and the added bytes; with limits {2, 64}, one entry of
    // 64 bytes fits exactly, while 65 bytes or 3 entries do not.
    EXPECT_FALSE(book.mayChange("alice", "/box/a", 1, 64));
    EXPECT_EQ(optionalCodeOf(book.mayChange("alice", "/box/a", 1, 65)), Code::limitsError);
    EXPECT_EQ(optionalCodeOf(book.mayChange("alice", "/box/a", 3, 0)), Code::limitsError);
    ASSERT_FALSE(storage.makeDir("/box/a"));
    ASSERT_FALSE(storage.create("/box/a/f", Bytes(48, 1), Bytes(16, 2), false, std::nullopt));
    // A directory and a 48-byte file bring usage to count 2 and size 48, so a third entry is
    // refused, 17 more bytes would reach 65 and 16 more reach exactly 64; the second 16-byte
    // buffer does not count towards size.
    EXPECT_EQ(optionalCodeOf(book.mayChange("alice", "/box/b", 1, 0)), Code::limitsError);
    EXPECT_EQ(optionalCodeOf(book.mayChange("alice", "/box/a/f", 0, 17)), Code::limitsError);
    EXPECT_FALSE(book.mayChange("alice", "/box/a/f", 0, 16));
    // Paths outside every vault, and the user's own vaults, have no limits.
    EXPECT_FALSE(book.mayChange("alice", "/elsewhere/x", 100, 1 << 20));
    // folderMade turns "own" into a vault of the user's own, which carries no limits.
    book.folderMade("alice", "own");
    EXPECT_FALSE(book.mayChange("alice", "/own/x", 100, 1 << 20));

    VaultInfo info;
    ASSERT_FALSE(book.info("alice", "box", info));
    EXPECT_EQ(info.vendor, "Acme");
    EXPECT_EQ(info.used.count, 2);
    EXPECT_EQ(info.used.size, 48);

    // Frozen: no change, no clean-up; the user's own vaults can go, a vendor's cannot.
    VaultDescription d;
    d.user = "alice";
    d.limits = {2, 64};
    d.frozen = true;
    // setVault takes the whole description, so user and limits are repeated alongside the flag.
    ASSERT_FALSE(book.setVault("V", id, d));
    EXPECT_EQ(optionalCodeOf(book.mayChange("alice", "/box/a/f", 0, 0)), Code::evaultFrozen);
    EXPECT_EQ(optionalCodeOf(book.cleanup("alice", "box", 1000)), Code::evaultFrozen);
    EXPECT_EQ(optionalCodeOf(book.mayRemoveVault("alice", "box")), Code::permissionDenied);
    EXPECT_FALSE(book.mayRemoveVault("alice", "own"));
    d.frozen = false;
    ASSERT_FALSE(book.setVault("V", id, d));
    // Once unfrozen, cleanup empties the vault and its count falls back to 0.
    ASSERT_FALSE(book.cleanup("alice", "box", 1000));
    ASSERT_FALSE(book.info("alice", "box", info));
    EXPECT_EQ(info.used.count, 0);
}

TEST_F(Book, WhatVendorsMayChange)
{
    const std::string id = vendorVault("box", {});
    std::string vendorTicket;
    ASSERT_FALSE(book.createVendor("W", "Other", vendorTicket));
    VaultDescription d;
    d.user = "alice";
    // Only the vendor that created a vault may change it.
    EXPECT_EQ(optionalCodeOf(book.setVault("W", id, d)), Code::permissionDenied);
    EXPECT_EQ(optionalCodeOf(book.setVault("V", "ev-none", d)), Code::fileNotFound);
    // A registered vault keeps its user; a failed change changes nothing.
    d.user = "bob";
    d.id = "ev-new";
    // Changing the user is refused, and the id change sent in the same call is not applied either:
    // the old id still describes one vault.
    EXPECT_EQ(optionalCodeOf(book.setVault("V", id, d)), Code::badParameters);
    EXPECT_EQ(book.describe("V", id, std::nullopt).size(), 1u);
    // A new id for the vault.
    d.user = "alice";
    // With the user unchanged, the new id takes effect and the old one no longer matches.
    ASSERT_FALSE(book.setVault("V", id, d));
    EXPECT_TRUE(book.describe("V", id, std::nullopt).empty());
    ASSERT_EQ(book.describe("V", std::string("ev-new"), std::nullopt).size(), 1u);
    EXPECT_TRUE(book.describe("W", std::nullopt, std::nullopt).empty());
    // describe filters by vault id and by user; std::nullopt leaves a filter open.
    EXPECT_EQ(book.describe("V", std::nullopt, std::string("alice")).size(), 1u);
    EXPECT_TRUE(book.describe("V", std::nullopt, std::string("bob")).empty());

    EXPECT_EQ(optionalCodeOf(book.renameVendor("V", "Other")), Code::fileExists);
    // An unknown vendor key cannot be renamed.
    EXPECT_EQ(optionalCodeOf(book.renameVendor("X", "Third")), Code::adminAuthorizationReqired);
    ASSERT_FALSE(book.renameVendor("V", "Acme Two"));
    EXPECT_EQ(book.vendorName("V"), "Acme Two");
}

TEST_F(Book, HistoryRangesAndStatistics)
{
    ASSERT_FALSE(storage.makeDir("/box"));
    // Logging in makes the existing top folder a vault of the user's own and records a login at
    // time 100, so history holds that login plus the three records inside "box".
    book.login("alice", 100);  // the folder becomes the user's own vault
    book.record("alice", "/box/a", Op::create, 32, 200);
    book.record("alice", "/box/a", Op::read, 32, 300);
    book.record("alice", "/box/a", Op::append, 16, 400);
    book.record("alice", "/other/a", Op::create, 32, 400);  // outside every vault: no record
    std::vector<HistoryEntry> h;
    ASSERT_FALSE(book.history("alice", "box", Range{}, h));
    EXPECT_EQ(h.size(), 4u);
    // Range bounds are inclusive: {200, 300} keeps the create at 200 and the read at 300 and drops
    // the login at 100.
    ASSERT_FALSE(book.history("alice", "box", Range{200, 300}, h));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].op, Op::create);
    EXPECT_EQ(h[1].op, Op::read);
    ASSERT_FALSE(book.history("alice", "box", Range{301, std::nullopt}, h));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].op, Op::append);
    EXPECT_EQ(optionalCodeOf(book.history("alice", "none", Range{}, h)), Code::fileNotFound);
    EXPECT_EQ(optionalCodeOf(book.history("bob", "box", Range{}, h)), Code::fileNotFound);

    Statistics s;
    // Reads count 32 bytes, and writes count the create and the append, 32 + 16 = 48 bytes; the
    // range 150 to 350 leaves out the login at 100 and the append at 400.
    ASSERT_FALSE(book.statistics("alice", "box", Range{}, s));
    EXPECT_EQ(s.logins, 1);
    EXPECT_EQ(s.readops, 1);
    EXPECT_EQ(s.readbytes, 32);
    EXPECT_EQ(s.writeops, 2);
    EXPECT_EQ(s.writebytes, 48);
    ASSERT_FALSE(book.statistics("alice", "box", Range{150, 350}, s));
    EXPECT_EQ(s.logins, 0);
    EXPECT_EQ(s.writeops, 1);

    // Renaming the vault keeps its history; removing it drops it.
    book.folderRenamed("alice", "box", "crate");
    ASSERT_FALSE(book.history("alice", "crate", Range{}, h));
    EXPECT_EQ(h.size(), 4u);
    book.folderRemoved("alice", "crate");
    EXPECT_EQ(optionalCodeOf(book.history("alice", "crate", Range{}, h)), Code::fileNotFound);
}

TEST(VaultPaths, FirstComponent)
{
    bool top = false;
    // vaultOf returns the first path component and sets top only when the path names the vault
    // itself; repeated and trailing slashes are skipped, and "/" yields an empty name.
    EXPECT_EQ(vaultOf("/box", &top), "box");
    EXPECT_TRUE(top);
    EXPECT_EQ(vaultOf("//box//a/", &top), "box");
    EXPECT_FALSE(top);
    EXPECT_EQ(vaultOf("/", &top), "");
    EXPECT_FALSE(top);
}

}  // namespace
