// The vaults of the simulated storage server: every top-level folder of a
// user's tree is a vault with a record (its vendor, limits, frozen flag and
// the history of the operations made in it). Vendors create vaults for users
// and hand out a ticket per vault, with which a user registers it under a
// name of the user's choice. Records live as long as the server process; a
// top-level folder found without one (made by an earlier process) gets an
// own-vault record when the user logs in.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvod/storage.h"

namespace tarvod {

// The protocol's UserOperation values.
enum class Op : long { login = 0, create = 1, mkdir = 2, read = 3, write = 4, append = 5, rm = 6, move = 7 };

struct HistoryEntry {
    std::int64_t time = 0;
    Op op = Op::login;
    std::string path;
    std::optional<std::int64_t> size;
};

// Object count and stored bytes; as limits, 0 stands for no limit.
struct Amounts {
    std::int64_t count = 0;
    std::int64_t size = 0;
};

struct Range {
    std::int64_t from = 0;
    std::optional<std::int64_t> to;
    bool holds(std::int64_t t) const { return t >= from && (!to || t <= *to); }
};

// A vault as its user sees it.
struct VaultInfo {
    std::string vendor;  // the vendor's name; "" for a vault the user made
    std::string id;
    Amounts limits;
    Amounts used;
    bool frozen = false;
};

// A vault as its vendor sees it.
struct VaultDescription {
    std::string id;
    std::string user;  // the user it is meant for ("" anyone), then the user who registered it
    Amounts limits;
    std::optional<Amounts> used;  // only once registered
    bool frozen = false;
    bool isused = false;
};

struct VaultListEntry {
    std::string id;
    std::string user;
    std::optional<std::string> ticket;  // while not registered
};

struct Statistics {
    std::int64_t logins = 0, readops = 0, readbytes = 0, writeops = 0, writebytes = 0;
};

class VaultBook {
public:
    // stateDir: the server's state folder (users' trees under users/<user>/files).
    explicit VaultBook(std::string stateDir);

    // --- the user's side (user: the authorised user) ---
    // Records a login in every vault of the user, first giving every
    // top-level folder without a record an own-vault record.
    void login(const std::string &user, std::int64_t now);
    // Whether an operation of this kind may change path (its vault not
    // frozen, room within its limits for `count` more objects and `bytes`
    // more stored bytes). Paths at the top level are vaults themselves.
    std::optional<Failure> mayChange(const std::string &user, const std::string &path, std::int64_t count,
                                     std::int64_t bytes);
    // A successful operation in path's vault (nothing for a path outside every vault).
    void record(const std::string &user, const std::string &path, Op op, std::optional<std::int64_t> size,
                std::int64_t now);
    // A top-level folder was made, removed or renamed.
    void folderMade(const std::string &user, const std::string &name);
    // Whether the top-level folder name may be removed (a vendor's vault may not).
    std::optional<Failure> mayRemoveVault(const std::string &user, const std::string &name);
    void folderRemoved(const std::string &user, const std::string &name);
    void folderRenamed(const std::string &user, const std::string &from, const std::string &to);

    std::optional<Failure> info(const std::string &user, const std::string &name, VaultInfo &out);
    std::optional<Failure> statistics(const std::string &user, const std::string &name, const Range &range,
                                      Statistics &out);
    std::optional<Failure> history(const std::string &user, const std::string &name, const Range &range,
                                   std::vector<HistoryEntry> &out);
    // Empties the vault; the removal is recorded.
    std::optional<Failure> cleanup(const std::string &user, const std::string &name, std::int64_t now);
    // Registers the vault of ticket under name.
    std::optional<Failure> registerVault(const std::string &user, const std::string &name, const std::string &ticket,
                                         std::int64_t now);

    // --- the vendor's side (key: the serial of the vendor's key) ---
    std::optional<std::string> vendorName(const std::string &key);
    std::optional<Failure> createVendor(const std::string &key, const std::string &name, std::string &ticket);
    std::optional<Failure> renameVendor(const std::string &key, const std::string &name);
    std::vector<VaultListEntry> vendorVaults(const std::string &key);
    std::optional<Failure> createVault(const std::string &key, const VaultDescription &d, std::int64_t ttl,
                                       std::int64_t now, std::string &ticket);
    std::vector<VaultDescription> describe(const std::string &key, const std::optional<std::string> &id,
                                           const std::optional<std::string> &user);
    std::optional<Failure> setVault(const std::string &key, const std::string &id, const VaultDescription &d);

private:
    struct Vault {
        std::string id;
        std::string vendorKey;  // "" for the user's own vault
        std::string user;       // meant for / registered by
        std::string name;       // top-level folder name once registered
        Amounts limits;
        bool frozen = false;
        bool used = false;
        std::string ticket;
        std::int64_t ticketExpires = 0;
        std::vector<HistoryEntry> history;
    };
    struct Vendor {
        std::string name;
        std::string ticket;
    };

    Storage storageOf(const std::string &user) const;
    Vault *find(const std::string &user, const std::string &name);
    Vault *findById(const std::string &id);
    Amounts usage(const Vault &v) const;
    std::string newId();
    VaultDescription descriptionOf(const Vault &v) const;

    std::string stateDir_;
    std::mutex mutex_;
    std::vector<Vault> vaults_;
    std::map<std::string, Vendor> vendors_;  // by key serial
    unsigned nextId_ = 1;
};

// The first component of a storage path ("" at the root) and whether the
// path names that component itself (a top-level entry).
std::string vaultOf(const std::string &path, bool *isTopLevel = nullptr);

}  // namespace tarvod
