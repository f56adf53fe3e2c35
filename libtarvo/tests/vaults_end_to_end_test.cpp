// Folders, vaults, their history and the vendor's administration against
// the simulated key (in a reader of a reader service of the test's own), the
// simulated front end and the simulated storage server, in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <halvane/reader_rig.h>
#include "request.h"
#include "session.h"
#include "tarvo_peers.h"

using namespace tarvotest;

namespace {

// End-to-end tests that drive the storage library through folders, vault history and statistics,
// cleanup with the key, and a vendor's administration of vaults. Each test runs through isolated,
// which runs it in a child with namespaces of its own and then releases the library's key state so
// the child's leak check passes. Peers starts the key, front end and server, and connects the
// library. Login is a separate step, so tests can check refusals before it. giveCode answers the
// library's access-code requests from the string Peers registers, so changing peers.code between
// calls changes what the key is given.
int giveCode(int, char *buffer, int *length, void *userData)
{
    const auto *code = static_cast<const std::string *>(userData);
    std::memcpy(buffer, code->data(), code->size());
    *length = static_cast<int>(code->size());
    return 1;
}

// A key in a reader enrolled under the access code "2468", the front end,
// a storage server that checks tickets with it, and the library connected
// and logged in.
struct Peers {
    // Members start in declaration order, so code exists before keys reads it, and keys exists
    // before serial and the server's "--registry" use it. The library is given &code, not a copy,
    // so later assignments to code reach giveCode.
    Peers() : keys(code), serial(keys.serial()), server({"--registry", keys.registry()})
    {
        EXPECT_EQ(tarvo_inittarvo(true), 0);
        tarvo_set_password_function(giveCode, &code);
        EXPECT_EQ(connect(), 0) << lastError();
    }
    ~Peers()
    {
        tarvo_close();
        tarvo_cleanup();
    }
    // The host name "localhost" is the front end's name inside the key namespace; the port is the
    // one the server reported on start.
    int connect() { return tarvo_connect("localhost", server.port().c_str(), "127.0.0.1"); }
    // The root listing that tarvo_auth fills is dropped; only its status is returned.
    int login()
    {
        std::vector<tarvo_DirInfo> roots;
        return tarvo_auth(&roots, 5000, nullptr, nullptr, nullptr);
    }

    std::string code = "2468";
    EnrolledKey keys;
    const std::string serial;
    Tarvod server;
};

// Peers lives inside body, so its destructor (close and cleanup) runs before releaseLibraryKey. A
// failed ASSERT returns only from body, so the release still runs.
void isolated(const std::function<void()> &body)
{
    inKeyNamespace([&](const std::string &) {
        body();
        releaseLibraryKey();
    });
}

// A file of `size` stored bytes, as the file calls would store it.
int storeFile(const std::string &path, size_t size)
{
    // Sends a version-2 create directly with filler data and a 16-byte filler key. A transport
    // failure is returned as is, an ok reply becomes 0, an error reply is mapped by serverRefusal,
    // and any other reply becomes a protocol error.
    tarvo::RequestV2 request(RequestTarvoV2_PR_create);
    CreateFileCommandV2_t &c = request.value.choice.create;
    const std::string data(size, 'x'), key(16, 'k');
    if (!tarvo::setText(c.path, path) || !tarvo::setText(c.data, data) || !tarvo::setText(c.key, key))
        return TARVO_EGENERAL;
    tarvo::Answer answer;
    if (int rc = tarvo::exchangeV2(request, answer))
        return rc;
    if (answer.value.present == Reply_PR_tarvov1 && answer.value.choice.tarvov1.present == ReplyTarvoV1_PR_ok)
        return 0;
    if (answer.value.present == Reply_PR_tarvov1 && answer.value.choice.tarvov1.present == ReplyTarvoV1_PR_error)
        return tarvo::serverRefusal(answer.value.choice.tarvov1.choice.error);
    return TARVO_EPROTOCOL;
}

// A set, so the comparison ignores the server's order and any repeated names.
std::set<std::string> names(const std::vector<tarvo_DirInfo> &entries)
{
    std::set<std::string> out;
    for (const auto &e : entries)
        out.insert(e.name);
    return out;
}

// (operation, path) of every record, as a sorted list.
std::vector<std::pair<int, std::string>> operations(const std::vector<tarvo_HistoryRecord> &records)
{
    // Sorting makes the comparison independent of the order the server returns. Pairs sort by
    // operation code first, so the expected list is ordered by the history constants' values, then
    // by path.
    std::vector<std::pair<int, std::string>> out;
    for (const auto &r : records)
        out.emplace_back(r.operation, r.path);
    std::sort(out.begin(), out.end());
    return out;
}

// On a miss the failure is recorded and a static default entry is returned, so callers can still
// read fields from the reference.
const tarvo_eVaultID &lookUpId(const std::vector<tarvo_eVaultID> &ids, const std::string &id)
{
    for (const auto &e : ids) {
        if (e.id == id)
            return e;
    }
    ADD_FAILURE() << "no vault " << id;
    static const tarvo_eVaultID none;
    return none;
}

TEST(TarvoVaultsEndToEnd, FoldersAndTheirHistory)
{
    isolated([] {
        Peers peers;
        // Before the login the server takes no storage command.
        EXPECT_EQ(tarvo_mkdir("/box"), TARVO_EUNAUTHORIZED);
        EXPECT_EQ(tarvo_getevaultinfo("box", nullptr), TARVO_EUNAUTHORIZED);
        ASSERT_EQ(peers.login(), 0) << lastError();
        // Taken after login. Times below are compared with start - 1 to allow for a seconds
        // boundary between client and server clocks.
        const long start = static_cast<long>(time(nullptr));

        ASSERT_EQ(tarvo_mkdir("/box"), 0) << lastError();
        // Creating an existing folder gives EEXISTS, and a path with ".." is rejected as a bad
        // argument.
        EXPECT_EQ(tarvo_mkdir("/box"), TARVO_EEXISTS);
        EXPECT_EQ(tarvo_mkdir("/box/../etc"), TARVO_EBADARG);
        std::vector<tarvo_DirInfo> entries;
        ASSERT_EQ(tarvo_getdir_quick("/", &entries), 0);
        EXPECT_EQ(names(entries), std::set<std::string>{"box"});
        ASSERT_EQ(storeFile("/box/a", 32), 0) << lastError();
        ASSERT_EQ(tarvo_mkdir("/box/sub"), 0);
        ASSERT_EQ(tarvo_getdir("/box/", &entries), 0);
        EXPECT_EQ(names(entries), (std::set<std::string>{"a", "sub"}));
        tarvo_FileInfo info;
        ASSERT_EQ(tarvo_getfileinfo("/box/a", &info), 0);
        EXPECT_EQ(info.size, 32u);
        EXPECT_GE(info.created, start - 1);
        EXPECT_EQ(tarvo_getfileinfo("/box/none", &info), TARVO_ENOTFOUND);
        // Listing a file as a folder gives EFILETYPE.
        EXPECT_EQ(tarvo_getdir("/box/a", &entries), TARVO_EFILETYPE);
        ASSERT_EQ(tarvo_rename("/box/a", "/box/sub/a"), 0) << lastError();
        EXPECT_EQ(tarvo_rename("/box/a", "/box/b"), TARVO_ENOTFOUND);
        // A non-empty folder needs the recursive flag; removing it again then reports not found.
        EXPECT_EQ(tarvo_rm("/box/sub", false), TARVO_ENOTEMPTYDIR);
        ASSERT_EQ(tarvo_rm("/box/sub", true), 0);
        EXPECT_EQ(tarvo_rm("/box/sub", true), TARVO_ENOTFOUND);
        std::map<std::string, std::string> options;
        ASSERT_EQ(tarvo_getoptions(&options), 0);
        EXPECT_EQ(options["blocksize"], "16");

        // Every operation left its record in the vault's history.
        std::vector<tarvo_HistoryRecord> records;
        ASSERT_EQ(tarvo_getevaulthistory("box", &records, 0, 0), 0) << lastError();
        // Five records: the stored file, both mkdirs, the removal and the rename, with the rename
        // recorded under its source path.
        EXPECT_EQ(operations(records),
                  (std::vector<std::pair<int, std::string>>{{TARVO_HISTORY_CREATE, "/box/a"},
                                                            {TARVO_HISTORY_MKDIR, "/box"},
                                                            {TARVO_HISTORY_MKDIR, "/box/sub"},
                                                            {TARVO_HISTORY_RM, "/box/sub"},
                                                            {TARVO_HISTORY_MOVE, "/box/a"}}));
        for (const auto &r : records) {
            EXPECT_GE(r.time, start - 1);
            if (r.operation == TARVO_HISTORY_CREATE) {
                EXPECT_EQ(r.size, 32);
            }
        }
        // Ranges: one in the future holds nothing; an open end holds all.
        ASSERT_EQ(tarvo_getevaulthistory("box", &records, start + 3600, 0), 0);
        EXPECT_TRUE(records.empty());
        ASSERT_EQ(tarvo_getevaulthistory("box", &records, start - 5, start + 3600), 0);
        EXPECT_EQ(records.size(), 5u);
        // A failed lookup leaves the previous five records in the vector.
        EXPECT_EQ(tarvo_getevaulthistory("nope", &records, 0, 0), TARVO_ENOTFOUND);
        EXPECT_EQ(records.size(), 5u);

        tarvo_eVaultStats stats;
        ASSERT_EQ(tarvo_getevaultstats("box", &stats, 0, 0), 0);
        // Only storeFile's 32-byte create counts as a write here; no reads were made.
        EXPECT_EQ(stats.writeops, 1);
        EXPECT_EQ(stats.writebytes, 32);
        EXPECT_EQ(stats.readops, 0);

        // The next login is recorded in the vaults that exist by then.
        tarvo_close();
        ASSERT_EQ(peers.connect(), 0);
        ASSERT_EQ(peers.login(), 0) << lastError();
        ASSERT_EQ(tarvo_getevaultstats("box", &stats, 0, 0), 0);
        EXPECT_EQ(stats.logins, 1);
        tarvo_eVaultInfo vault;
        ASSERT_EQ(tarvo_getevaultinfo("box", &vault), 0);
        // A vault the user made with mkdir has no vendor and a used count of 0.
        EXPECT_EQ(vault.vendor, "");
        EXPECT_FALSE(vault.id.empty());
        EXPECT_EQ(vault.usedCount, 0);
        EXPECT_FALSE(vault.frozen);
        EXPECT_EQ(tarvo_getevaultinfo("nope", &vault), TARVO_ENOTFOUND);
    });
}

TEST(TarvoVaultsEndToEnd, CleanupConfirmsWithTheKey)
{
    isolated([] {
        Peers peers;
        ASSERT_EQ(peers.login(), 0) << lastError();
        ASSERT_EQ(tarvo_mkdir("/box"), 0);
        ASSERT_EQ(storeFile("/box/a", 16), 0);
        ASSERT_EQ(storeFile("/box/b", 48), 0);
        // A wrong access code: the front end refuses, nothing is emptied.
        peers.code = "1357";
        EXPECT_EQ(tarvo_cleanupevault("box", 2000), TARVO_EAUTH402);
        std::vector<tarvo_DirInfo> entries;
        ASSERT_EQ(tarvo_getdir_quick("/box", &entries), 0);
        EXPECT_EQ(entries.size(), 2u);
        peers.code = "2468";
        EXPECT_EQ(tarvo_cleanupevault("nope", 2000), TARVO_ENOTFOUND);
        ASSERT_EQ(tarvo_cleanupevault("box", 2000), 0) << lastError();
        ASSERT_EQ(tarvo_getdir_quick("/box", &entries), 0);
        EXPECT_TRUE(entries.empty());
        std::vector<tarvo_HistoryRecord> records;
        ASSERT_EQ(tarvo_getevaulthistory("box", &records, 0, 0), 0);
        const auto removal = std::find_if(records.begin(), records.end(), [](const auto &r) {
            return r.operation == TARVO_HISTORY_RM && r.path == "/box";
        });
        ASSERT_NE(removal, records.end());
        // The removal record carries the emptied size: 16 + 48 = 64 bytes.
        EXPECT_EQ(removal->size, 64);
        // A vault ticket nobody issued.
        EXPECT_EQ(tarvo_newevault("shop", "EVAULT:0000", 2000), TARVO_EBADTARVOTICKET);
    });
}

TEST(TarvoAdminEndToEnd, VendorCreatesAVaultTheUserRegisters)
{
    isolated([] {
        Peers peers;
        ASSERT_EQ(peers.login(), 0) << lastError();
        std::vector<tarvo_eVaultAdminInfo> infos;
        // Before a vendor exists, admin calls are refused as unauthorized, with "Not a vendor" as
        // the last error.
        EXPECT_EQ(tarvo_getevaultsinfoA(&infos, ""), TARVO_EUNAUTHORIZED);
        EXPECT_EQ(tarvo_adminauth(nullptr, nullptr, 5000, nullptr, nullptr), TARVO_EUNAUTHORIZED);
        EXPECT_EQ(lastError(), "Not a vendor");
        EXPECT_EQ(tarvo_renamevendor("Other", 2000), TARVO_EUNAUTHORIZED);

        // The vendor's creation asks the key for the access code itself.
        std::string vendorTicket;
        peers.code = "1357";
        // A refused creation leaves the output ticket empty. A second creation under the same name
        // fails with EEXISTS even with a null ticket pointer.
        EXPECT_EQ(tarvo_createvendor(&vendorTicket, "Acme", 0), TARVO_EAUTH402);
        EXPECT_TRUE(vendorTicket.empty());
        peers.code = "2468";
        ASSERT_EQ(tarvo_createvendor(&vendorTicket, "Acme", 0), 0) << lastError();
        EXPECT_FALSE(vendorTicket.empty());
        EXPECT_EQ(tarvo_createvendor(nullptr, "Acme", 0), TARVO_EEXISTS);

        std::string vendor;
        // Given two default entries to show that adminauth replaces the list: with no vaults yet
        // it comes back empty.
        std::vector<tarvo_eVaultID> ids(2);
        ASSERT_EQ(tarvo_adminauth(&vendor, &ids, 5000, nullptr, nullptr), 0) << lastError();
        EXPECT_EQ(vendor, "Acme");
        EXPECT_TRUE(ids.empty());

        tarvo_eVaultAdminInfo meant;
        meant.user = peers.serial;
        meant.limitCount = 2;
        meant.limitSize = 64;
        std::string ticket = "kept";
        // A ttl of 0 is out of range; the call fails before touching ticket, which keeps "kept".
        EXPECT_EQ(tarvo_createevault(meant, 0, &ticket, 2000), TARVO_EBADARG);
        EXPECT_EQ(lastError(), "ttl range error");
        EXPECT_EQ(ticket, "kept");
        ASSERT_EQ(tarvo_createevault(meant, 3600, &ticket, 2000), 0) << lastError();
        ASSERT_NE(ticket, "kept");
        tarvo_eVaultAdminInfo elsewhere;
        elsewhere.user = "someone else";
        std::string otherTicket;
        // A second vault for a different user, so filtering by serial below gives 1 and an empty
        // filter gives 2.
        ASSERT_EQ(tarvo_createevault(elsewhere, 3600, &otherTicket, 2000), 0) << lastError();

        ASSERT_EQ(tarvo_getevaultsinfoA(&infos, peers.serial), 0) << lastError();
        ASSERT_EQ(infos.size(), 1u);
        const std::string id = infos[0].id;
        EXPECT_FALSE(infos[0].isused);
        EXPECT_EQ(infos[0].limitCount, 2);
        ASSERT_EQ(tarvo_getevaultsinfoA(&infos, ""), 0);
        EXPECT_EQ(infos.size(), 2u);
        tarvo_eVaultAdminInfo one;
        ASSERT_EQ(tarvo_getevaultinfoA(&one, id), 0);
        EXPECT_EQ(one.user, peers.serial);
        // A single lookup of an unknown id reports EPROTOCOL, while setevaultinfoA with an unknown
        // id reports ENOTFOUND.
        EXPECT_EQ(tarvo_getevaultinfoA(&one, "no-such-id"), TARVO_EPROTOCOL);

        // The user registers the vault with its ticket, once.
        EXPECT_EQ(tarvo_newevault("other", otherTicket, 2000), TARVO_EPERMISSION);
        ASSERT_EQ(tarvo_newevault("shop", ticket, 2000), 0) << lastError();
        EXPECT_EQ(tarvo_newevault("shop2", ticket, 2000), TARVO_EBADTARVOTICKET);
        std::vector<tarvo_DirInfo> roots;
        ASSERT_EQ(tarvo_getdir_quick("/", &roots), 0);
        EXPECT_EQ(names(roots), std::set<std::string>{"shop"});
        tarvo_eVaultInfo vault;
        ASSERT_EQ(tarvo_getevaultinfo("shop", &vault), 0);
        EXPECT_EQ(vault.vendor, "Acme");
        EXPECT_EQ(vault.id, id);
        EXPECT_EQ(vault.limitSize, 64);

        // Its limits hold, and a vendor's vault is not the user's to remove.
        ASSERT_EQ(tarvo_mkdir("/shop/a"), 0);
        // limitSize 64 refuses 80 bytes. /shop/a and /shop/a/f fill limitCount 2, so /shop/b is
        // refused. The admin view then shows usedCount 2 and usedSize 32.
        EXPECT_EQ(storeFile("/shop/a/big", 80), TARVO_ELIMITS);
        ASSERT_EQ(storeFile("/shop/a/f", 32), 0);
        EXPECT_EQ(tarvo_mkdir("/shop/b"), TARVO_ELIMITS);
        EXPECT_EQ(tarvo_rm("/shop", true), TARVO_EPERMISSION);
        ASSERT_EQ(tarvo_getevaultsinfoA(&infos, peers.serial), 0);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_TRUE(infos[0].isused);
        EXPECT_EQ(infos[0].usedCount, 2);
        EXPECT_EQ(infos[0].usedSize, 32);

        // Frozen by the vendor: nothing changes any more.
        tarvo_eVaultAdminInfo frozen = infos[0];
        frozen.frozen = true;
        ASSERT_EQ(tarvo_setevaultinfoA(id, frozen, 2000), 0) << lastError();
        EXPECT_EQ(tarvo_rm("/shop/a/f", false), TARVO_EFROZEN);
        EXPECT_EQ(tarvo_cleanupevault("shop", 2000), TARVO_EFROZEN);
        ASSERT_EQ(tarvo_getevaultinfo("shop", &vault), 0);
        EXPECT_TRUE(vault.frozen);
        EXPECT_EQ(tarvo_setevaultinfoA("no-such-id", frozen, 2000), TARVO_ENOTFOUND);

        // The user's view of the vault follows the vendor's new name.
        ASSERT_EQ(tarvo_renamevendor("Acme Two", 2000), 0) << lastError();
        ASSERT_EQ(tarvo_getevaultinfo("shop", &vault), 0);
        EXPECT_EQ(vault.vendor, "Acme Two");
        // The vendor's list: the registered vault's ticket is gone.
        ASSERT_EQ(tarvo_adminauth(&vendor, &ids, 5000, nullptr, nullptr), 0) << lastError();
        EXPECT_EQ(vendor, "Acme Two");
        // Both vaults are listed. The registered one shows an empty ticket and the user's serial.
        ASSERT_EQ(ids.size(), 2u);
        const auto &registered = lookUpId(ids, id);
        EXPECT_EQ(registered.ticket, "");
        EXPECT_EQ(registered.user, peers.serial);
    });
}

}  // namespace
