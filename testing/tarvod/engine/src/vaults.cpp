/*
 * Keeps in memory the vaults and vendors of one server. A vault is a top-level folder in a user's
 * storage under stateDir/users/<user>/files, with limits, a frozen flag, an operation history and,
 * when a vendor made it, the vendor's key and a registration ticket. Vendor-made vaults start
 * unused until registerVault binds one to a user and makes its folder, while folders found at
 * login or made later become vaults without a vendor. Each method that reads or changes the book
 * takes mutex_; find, findById, newId, usage and descriptionOf take none and are called with it
 * held.
 */
#include "tarvod/vaults.h"

#include <cstdio>
#include <functional>

#include <halvane/random_id.h>

namespace tarvod {

namespace {

// A vault name must be a single path part: not empty, not "." or "..", with no slash or NUL.
bool soundName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
        name.find('\0') == std::string::npos;
}

// Only these count as writes in statistics; other operations such as mkdir or rm are counted
// nowhere.
bool modifies(Op op) { return op == Op::create || op == Op::write || op == Op::append; }

}  // namespace

// The vault is the first non-empty part of path: "/docs/a.txt" gives "docs" with isTopLevel false,
// "//docs/" gives "docs" with it true, and "/" gives an empty name.
std::string vaultOf(const std::string &path, bool *isTopLevel)
{
    std::vector<std::string> parts;
    for (size_t pos = 0; pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        if (end > pos)
            parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    if (isTopLevel)
        *isTopLevel = parts.size() == 1;
    return parts.empty() ? std::string() : parts.front();
}

VaultBook::VaultBook(std::string stateDir) : stateDir_(std::move(stateDir)) {}

// A new Storage per call; its constructor creates the user's files folder when it is missing.
Storage VaultBook::storageOf(const std::string &user) const { return Storage(stateDir_ + "/users/" + user + "/files"); }

// Only used vaults match, so a vendor's vault still waiting for registration is never found by
// name.
VaultBook::Vault *VaultBook::find(const std::string &user, const std::string &name)
{
    for (Vault &v : vaults_) {
        if (v.used && v.user == user && v.name == name)
            return &v;
    }
    return nullptr;
}

// Searches used and waiting vaults alike, so ids stay unique across both.
VaultBook::Vault *VaultBook::findById(const std::string &id)
{
    for (Vault &v : vaults_) {
        if (v.id == id)
            return &v;
    }
    return nullptr;
}

// Counts up from nextId_, skipping ids already taken, for instance one a vendor chose itself; the
// number is padded to six digits, as in "ev-000042".
std::string VaultBook::newId()
{
    for (;;) {
        char text[32];
        std::snprintf(text, sizeof text, "ev-%06u", nextId_++);
        if (!findById(text))
            return text;
    }
}

// Counts every file and folder below the vault's folder, not the folder itself, and adds up the
// data bytes of files: folder "a" holding two 512-byte files gives count 3 and size 1024. Folders
// that cannot be listed add nothing, and an unused vault has nothing.
Amounts VaultBook::usage(const Vault &v) const
{
    Amounts a;
    if (!v.used)
        return a;
    const Storage storage = storageOf(v.user);
    // Held in a std::function so the lambda can call itself for subfolders.
    std::function<void(const std::string &)> walk = [&](const std::string &folder) {
        std::vector<Entry> entries;
        if (storage.list(folder, entries))
            return;
        for (const Entry &e : entries) {
            ++a.count;
            if (e.attributes.isDir)
                walk(folder + "/" + e.name);
            else
                a.size += e.attributes.size;
        }
    };
    walk("/" + v.name);
    return a;
}

VaultDescription VaultBook::descriptionOf(const Vault &v) const
{
    VaultDescription d;
    d.id = v.id;
    d.user = v.user;
    d.limits = v.limits;
    // An unused vault has no folder, so its used amounts stay at their defaults.
    if (v.used)
        d.used = usage(v);
    d.frozen = v.frozen;
    d.isused = v.used;
    return d;
}

// --- The user's side -------------------------------------------------------

void VaultBook::login(const std::string &user, std::int64_t now)
{
    // Every top-level folder of the user without a vault becomes one with no vendor and default
    // limits; then a login entry goes into each used vault of the user, new ones included. If the
    // root cannot be listed only the first step is skipped.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> roots;
    if (!storageOf(user).list("/", roots)) {
        for (const Entry &e : roots) {
            if (e.attributes.isDir && !find(user, e.name)) {
                Vault v;
                v.id = newId();
                v.user = user;
                v.name = e.name;
                v.used = true;
                vaults_.push_back(std::move(v));
            }
        }
    }
    for (Vault &v : vaults_) {
        if (v.used && v.user == user)
            v.history.push_back({now, Op::login, std::string(), std::nullopt});
    }
}

std::optional<Failure> VaultBook::mayChange(const std::string &user, const std::string &path, std::int64_t count,
                                            std::int64_t bytes)
{
    // count and bytes are what the change would add. A path outside every known vault is allowed,
    // and a frozen vault refuses every change before limits are looked at. A limit of 0 means
    // none, and both at 0 skip the usage walk. Example: count limit 10, 9 used, 2 more asked: 11
    // exceeds 10 and is refused.
    std::lock_guard<std::mutex> lock(mutex_);
    Vault *v = find(user, vaultOf(path));
    if (!v)
        return std::nullopt;
    if (v->frozen)
        return Failure{Code::evaultFrozen, "The vault is frozen"};
    if (v->limits.count == 0 && v->limits.size == 0)
        return std::nullopt;
    const Amounts used = usage(*v);
    if (v->limits.count > 0 && used.count + count > v->limits.count)
        return Failure{Code::limitsError, "The vault's object limit is reached"};
    if (v->limits.size > 0 && used.size + bytes > v->limits.size)
        return Failure{Code::limitsError, "The vault's size limit is reached"};
    return std::nullopt;
}

void VaultBook::record(const std::string &user, const std::string &path, Op op, std::optional<std::int64_t> size,
                       std::int64_t now)
{
    // The entry goes to the vault the path lies in; a path outside every used vault is not
    // recorded.
    std::lock_guard<std::mutex> lock(mutex_);
    if (Vault *v = find(user, vaultOf(path)))
        v->history.push_back({now, op, path, size});
}

void VaultBook::folderMade(const std::string &user, const std::string &name)
{
    // A new top-level folder becomes a vault of the user with no vendor; an existing vault of that
    // name is kept as it is.
    std::lock_guard<std::mutex> lock(mutex_);
    if (find(user, name))
        return;
    Vault v;
    v.id = newId();
    v.user = user;
    v.name = name;
    v.used = true;
    vaults_.push_back(std::move(v));
}

std::optional<Failure> VaultBook::mayRemoveVault(const std::string &user, const std::string &name)
{
    // A name that is no vault may be removed; a vendor's vault never, and a frozen one not.
    std::lock_guard<std::mutex> lock(mutex_);
    Vault *v = find(user, name);
    if (v && !v->vendorKey.empty())
        return Failure{Code::permissionDenied, "A vendor's vault cannot be removed"};
    if (v && v->frozen)
        return Failure{Code::evaultFrozen, "The vault is frozen"};
    return std::nullopt;
}

void VaultBook::folderRemoved(const std::string &user, const std::string &name)
{
    // Drops the first used vault of that user and name together with its history; nothing happens
    // when none matches.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = vaults_.begin(); it != vaults_.end(); ++it) {
        if (it->used && it->user == user && it->name == name) {
            vaults_.erase(it);
            return;
        }
    }
}

void VaultBook::folderRenamed(const std::string &user, const std::string &from, const std::string &to)
{
    // The vault keeps its id, limits and history under the new name.
    std::lock_guard<std::mutex> lock(mutex_);
    if (Vault *v = find(user, from))
        v->name = to;
}

std::optional<Failure> VaultBook::info(const std::string &user, const std::string &name, VaultInfo &out)
{
    // The usage is walked afresh on each call, and a vendor key with no vendor entry leaves the
    // vendor name empty.
    std::lock_guard<std::mutex> lock(mutex_);
    const Vault *v = find(user, name);
    if (!v)
        return Failure{Code::fileNotFound, "No such vault"};
    out.vendor.clear();
    if (!v->vendorKey.empty()) {
        auto it = vendors_.find(v->vendorKey);
        if (it != vendors_.end())
            out.vendor = it->second.name;
    }
    out.id = v->id;
    out.limits = v->limits;
    out.used = usage(*v);
    out.frozen = v->frozen;
    return std::nullopt;
}

std::optional<Failure> VaultBook::statistics(const std::string &user, const std::string &name, const Range &range,
                                             Statistics &out)
{
    // Only entries inside range count, and entries without a size add 0 bytes.
    std::lock_guard<std::mutex> lock(mutex_);
    const Vault *v = find(user, name);
    if (!v)
        return Failure{Code::fileNotFound, "No such vault"};
    out = Statistics{};
    for (const HistoryEntry &h : v->history) {
        if (!range.holds(h.time))
            continue;
        if (h.op == Op::login) {
            ++out.logins;
        } else if (h.op == Op::read) {
            ++out.readops;
            out.readbytes += h.size.value_or(0);
        } else if (modifies(h.op)) {
            ++out.writeops;
            out.writebytes += h.size.value_or(0);
        }
    }
    return std::nullopt;
}

std::optional<Failure> VaultBook::history(const std::string &user, const std::string &name, const Range &range,
                                          std::vector<HistoryEntry> &out)
{
    // Entries come in the order they were recorded, which need not be by time.
    std::lock_guard<std::mutex> lock(mutex_);
    const Vault *v = find(user, name);
    if (!v)
        return Failure{Code::fileNotFound, "No such vault"};
    out.clear();
    for (const HistoryEntry &h : v->history) {
        if (range.holds(h.time))
            out.push_back(h);
    }
    return std::nullopt;
}

std::optional<Failure> VaultBook::cleanup(const std::string &user, const std::string &name, std::int64_t now)
{
    // Removes everything inside the vault's folder but keeps the folder and the vault, recording
    // one rm entry with the size before. The first failing removal stops the clean-up, leaving
    // later entries and recording nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    Vault *v = find(user, name);
    if (!v)
        return Failure{Code::fileNotFound, "No such vault"};
    if (v->frozen)
        return Failure{Code::evaultFrozen, "The vault is frozen"};
    const Amounts before = usage(*v);
    Storage storage = storageOf(user);
    std::vector<Entry> entries;
    if (auto failure = storage.list("/" + name, entries))
        return failure;
    for (const Entry &e : entries) {
        if (auto failure = storage.remove("/" + name + "/" + e.name, true))
            return failure;
    }
    v->history.push_back({now, Op::rm, "/" + name, before.size});
    return std::nullopt;
}

std::optional<Failure> VaultBook::registerVault(const std::string &user, const std::string &name,
                                                const std::string &ticket, std::int64_t now)
{
    // The last waiting vault whose ticket matches is taken. The ticket is still good at its expiry
    // second: made at 1000 with ttl 60, it expires at 1060, so 1060 is accepted and 1061 refused.
    // A vault made for a user may be registered only by that user, one made without a user by
    // anyone.
    std::lock_guard<std::mutex> lock(mutex_);
    Vault *v = nullptr;
    for (Vault &candidate : vaults_) {
        if (!candidate.used && !candidate.ticket.empty() && candidate.ticket == ticket)
            v = &candidate;
    }
    if (!v)
        return Failure{Code::badTarvoTicket, "No vault waits for this ticket"};
    if (now > v->ticketExpires)
        return Failure{Code::badTarvoTicket, "The vault's ticket has expired"};
    if (!v->user.empty() && v->user != user)
        return Failure{Code::permissionDenied, "The vault is meant for another user"};
    if (!soundName(name))
        return Failure{Code::badParameters, "Bad vault name"};
    if (find(user, name))
        return Failure{Code::fileExists, "A vault of this name exists"};
    Storage storage = storageOf(user);
    // The folder is made before the vault is marked used, so an existing folder of that name fails
    // the registration and the vault keeps waiting.
    if (auto failure = storage.makeDir("/" + name))
        return failure;
    v->used = true;
    v->user = user;
    v->name = name;
    // With the ticket cleared it cannot register a second vault.
    v->ticket.clear();
    return std::nullopt;
}

// --- The vendor's side -----------------------------------------------------

std::optional<std::string> VaultBook::vendorName(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = vendors_.find(key);
    if (it == vendors_.end())
        return std::nullopt;
    return it->second.name;
}

std::optional<Failure> VaultBook::createVendor(const std::string &key, const std::string &name, std::string &ticket)
{
    // Both the key and the name must be new; the returned ticket is kept with the vendor.
    std::lock_guard<std::mutex> lock(mutex_);
    if (name.empty())
        return Failure{Code::badParameters, "A vendor needs a name"};
    if (vendors_.count(key))
        return Failure{Code::fileExists, "This key is a vendor already"};
    for (const auto &[k, vendor] : vendors_) {
        if (vendor.name == name)
            return Failure{Code::fileExists, "A vendor of this name exists"};
    }
    ticket = "VENDOR:" + halvane::test::randomHex(16);
    vendors_[key] = Vendor{name, ticket};
    return std::nullopt;
}

std::optional<Failure> VaultBook::renameVendor(const std::string &key, const std::string &name)
{
    // The vendor may give its own current name again; only another vendor's name is refused.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = vendors_.find(key);
    if (it == vendors_.end())
        return Failure{Code::adminAuthorizationReqired, "Not a vendor"};
    if (name.empty())
        return Failure{Code::badParameters, "A vendor needs a name"};
    for (const auto &[k, vendor] : vendors_) {
        if (k != key && vendor.name == name)
            return Failure{Code::fileExists, "A vendor of this name exists"};
    }
    it->second.name = name;
    return std::nullopt;
}

std::vector<VaultListEntry> VaultBook::vendorVaults(const std::string &key)
{
    // Lists the key's vaults, waiting and registered; only a waiting vault shows its ticket.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<VaultListEntry> out;
    for (const Vault &v : vaults_) {
        if (v.vendorKey != key)
            continue;
        VaultListEntry e{v.id, v.user, std::nullopt};
        if (!v.used)
            e.ticket = v.ticket;
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<Failure> VaultBook::createVault(const std::string &key, const VaultDescription &d, std::int64_t ttl,
                                              std::int64_t now, std::string &ticket)
{
    // ttl is in the units of now and at least 1; limits may not be negative, 0 meaning no limit in
    // mayChange. A given id must be free, an empty one gets newId. The vault waits unused and
    // nameless until registerVault takes its ticket, and may be frozen from the start.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!vendors_.count(key))
        return Failure{Code::adminAuthorizationReqired, "Not a vendor"};
    if (ttl < 1)
        return Failure{Code::badParameters, "ttl out of range"};
    if (d.limits.count < 0 || d.limits.size < 0)
        return Failure{Code::badParameters, "Negative limits"};
    Vault v;
    v.id = d.id.empty() ? newId() : d.id;
    // newId never returns a taken id, so only a chosen id can fail here.
    if (findById(v.id))
        return Failure{Code::fileExists, "A vault with this id exists"};
    v.vendorKey = key;
    v.user = d.user;
    v.limits = d.limits;
    v.frozen = d.frozen;
    v.ticket = "EVAULT:" + halvane::test::randomHex(16);
    v.ticketExpires = now + ttl;
    ticket = v.ticket;
    vaults_.push_back(std::move(v));
    return std::nullopt;
}

std::vector<VaultDescription> VaultBook::describe(const std::string &key, const std::optional<std::string> &id,
                                                  const std::optional<std::string> &user)
{
    // Only the key's own vaults, narrowed to the id and the user when given.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<VaultDescription> out;
    for (const Vault &v : vaults_) {
        if (v.vendorKey != key || (id && v.id != *id) || (user && v.user != *user))
            continue;
        out.push_back(descriptionOf(v));
    }
    return out;
}

std::optional<Failure> VaultBook::setVault(const std::string &key, const std::string &id, const VaultDescription &d)
{
    // Changes only a vault of this vendor. Limits, frozen and user are replaced, the user only
    // while the vault waits; an empty id keeps the current one, and a new id must be free.
    std::lock_guard<std::mutex> lock(mutex_);
    Vault *v = findById(id);
    if (!v)
        return Failure{Code::fileNotFound, "No such vault"};
    if (v->vendorKey != key)
        return Failure{Code::permissionDenied, "The vault belongs to another vendor"};
    if (d.limits.count < 0 || d.limits.size < 0)
        return Failure{Code::badParameters, "Negative limits"};
    // The user of a registered vault is the one who registered it.
    if (v->used && d.user != v->user)
        return Failure{Code::badParameters, "A registered vault keeps its user"};
    if (!d.id.empty() && d.id != id) {
        if (findById(d.id))
            return Failure{Code::fileExists, "A vault with this id exists"};
        v->id = d.id;
    }
    v->user = d.user;
    v->limits = d.limits;
    v->frozen = d.frozen;
    return std::nullopt;
}

}  // namespace tarvod
