// The state folder: users, records and the ticket registry survive a
// restart and are written so that a crash never leaves half a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support.h"
#include "vadidi/codes.h"
#include "vadidi/files.h"
#include "vadidi/state.h"
#include "vadidi/ticket_registry.h"

namespace vadidi::test {
namespace {

constexpr char kSerial[] = "0011223344556677";

mode_t modeOf(const std::string &path)
{
    // Zeroed first, so a failed stat, already reported as a test failure, yields mode 0.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps only the permission bits.
    return st.st_mode & 0777;
}

TEST(FrontEndState, UsersAndRecordsPersistAcrossStores)
{
    TempDir dir;
    std::string why;
    {
        // The first store writes and is dropped. A second store opened on the same folder must
        // read everything back.
        auto store = StateStore::open(dir.path() + "/s", &why);
        ASSERT_TRUE(store) << why;
        // Enrolled with a recovery code, so the reload has both verifiers.
        enroll(*store, kSerial, "1234", std::string("rec"));
        ASSERT_TRUE(store->writeRecord(kSerial, view("__user_certs__"), Bytes(3000, 0xAB), &why)) << why;
        ASSERT_TRUE(store->updateUser(
            kSerial,
            [](std::optional<User> &u) {
                // The change made in the callback is what the second store reads back.
                u->failures = 3;
                return true;
            },
            &why));
    }
    auto store = StateStore::open(dir.path() + "/s", &why);
    auto u = store->loadUser(kSerial, &why);
    ASSERT_TRUE(u) << why;
    ASSERT_TRUE(u->code && u->recoveryCode);
    EXPECT_EQ(u->failures, 3);
    // The stored value equals makeVerifier of the code with the stored salt.
    EXPECT_EQ(u->code->value, makeVerifier("1234", u->code->salt));
    EXPECT_EQ(store->readRecord(kSerial, view("__user_certs__"), &why), Bytes(3000, 0xAB));
    // A missing record gives nothing and leaves why empty, so absence is not reported as an error.
    EXPECT_FALSE(store->readRecord(kSerial, view("UNSECURE_READ__user_certs__"), &why));
    EXPECT_TRUE(why.empty());

    const std::string userDir = dir.path() + "/s/users/" + kSerial;
    EXPECT_EQ(modeOf(userDir + "/user"), 0600u);
    // Record files are named by the hex of the record name.
    EXPECT_EQ(modeOf(userDir + "/records/" + toHex(view("__user_certs__"))), 0600u);
    EXPECT_EQ(modeOf(userDir), 0700u);
    // No temporary file from an atomic write is left behind.
    for (const std::string &f : files::listFiles(userDir + "/records"))
        EXPECT_EQ(f.find(".tmp."), std::string::npos);

    ASSERT_EQ(store->listUsers(), std::vector<std::string>{kSerial});
    ASSERT_TRUE(store->removeUser(kSerial, &why));
    EXPECT_FALSE(store->loadUser(kSerial, &why));
    // Loading a removed user also gives nothing without an error.
    EXPECT_TRUE(why.empty());
    EXPECT_TRUE(store->listRecords(kSerial).empty());
}

TEST(FrontEndState, RecordNamesNeverBecomePaths)
{
    TempDir dir;
    std::string why;
    auto store = StateStore::open(dir.path(), &why);
    // A name with dots and slashes is stored under its hex form and listed back unchanged.
    ASSERT_TRUE(store->writeRecord(kSerial, view("../../etc/x"), view("d"), &why)) << why;
    auto names = store->listRecords(kSerial);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(std::string(names[0].first.begin(), names[0].first.end()), "../../etc/x");
    // A name one byte over kMaxRecordName, a serial that is a path and an empty name are each
    // refused.
    EXPECT_FALSE(store->writeRecord(kSerial, Bytes(kMaxRecordName + 1, 'a'), view("d"), &why));
    EXPECT_FALSE(store->writeRecord("../../../tmp/xx", view("n"), view("d"), &why));
    EXPECT_FALSE(store->writeRecord(kSerial, {}, view("d"), &why));
}

TEST(FrontEndRegistry, EntriesAreFoundByTicketAndTransparentId)
{
    TempDir dir;
    TicketRegistry reg(dir.path());
    std::string why;
    TicketEntry e;
    e.ticketSha256 = TicketRegistry::digest("My%20Shop:p:2a");
    e.transparentId = 42;
    e.service = "My%20Shop";
    e.serial = kSerial;
    e.issuedSha256 = TicketRegistry::digest("new");
    e.codeProven = true;
    e.time = 100;
    ASSERT_TRUE(reg.record(e, &why)) << why;
    // The second entry shares transparent ID 42 but is later (time 200) and has no issued digest.
    TicketEntry later = e;
    later.ticketSha256 = TicketRegistry::digest("other:2a");
    later.time = 200;
    later.issuedSha256.reset();
    ASSERT_TRUE(reg.record(later, &why)) << why;

    auto found = reg.find("My%20Shop:p:2a", &why);
    ASSERT_TRUE(found) << why;
    EXPECT_EQ(found->transparentId, 42u);
    EXPECT_EQ(found->service, "My%20Shop");
    EXPECT_EQ(found->serial, kSerial);
    EXPECT_EQ(found->issuedSha256, TicketRegistry::digest("new"));
    EXPECT_TRUE(found->codeProven);
    EXPECT_FALSE(reg.find("My%20Shop:p:2b", &why));
    // When two entries share an ID, the later one is found.
    EXPECT_EQ(reg.findByTransparentId(42, &why)->ticketSha256, later.ticketSha256);
    EXPECT_FALSE(reg.findByTransparentId(43, &why));
    EXPECT_EQ(reg.list(&why).size(), 2u);

    // The ticket text itself is nowhere in the folder.
    for (const std::string &f : files::listFiles(reg.folder())) {
        // Each file is read up to 4096 bytes.
        auto bytes = files::readAll(reg.folder() + "/" + f, 4096, &why);
        std::string text(bytes->begin(), bytes->end());
        EXPECT_EQ(text.find("My%20Shop:p:2a"), std::string::npos);
        EXPECT_EQ(modeOf(reg.folder() + "/" + f), 0600u);
    }
    ASSERT_TRUE(reg.remove("My%20Shop:p:2a", &why));
    EXPECT_FALSE(reg.find("My%20Shop:p:2a", &why));
}

}  // namespace
}  // namespace vadidi::test
