/*
 * Keeps each enrolled key's state in the state folder: a "user" file of key/value fields and a
 * records sub-folder holding one file per record, both in the folder userDir gives for the serial.
 * Every write takes mutex_ and then a FolderLock on the state folder, so threads of this process
 * and other processes are kept from writing at the same time. Reads take no lock and rely on
 * writeAtomic, so they see either the old file or the new one. A serial of 16 upper-case hex
 * digits is the folder name and also appears inside the user file.
 */
#include "vadidi/state.h"

#include <charconv>
#include <ctime>
#include <functional>

namespace vadidi {

namespace {

// Size cap for one user file; readAll fails with an error above it.
constexpr std::size_t kUserFileLimit = 64 * 1024;
// Size cap per record file, used by readRecord and by the size count in listRecords.
constexpr std::size_t kRecordFileLimit = 64 * 1024 * 1024;

// Reads PREFIX-salt and PREFIX-verifier, so prefix "code" reads code-salt and code-verifier. If
// either is missing or not hex, or the verifier is empty, the result is nullopt and the user has
// no such code. An empty salt is accepted.
std::optional<Verifier> verifierFrom(const files::Fields &f, const std::string &prefix)
{
    auto salt = files::field(f, prefix + "-salt");
    auto value = files::field(f, prefix + "-verifier");
    if (!salt || !value)
        return std::nullopt;
    auto s = fromHex(*salt);
    auto v = fromHex(*value);
    if (!s || !v || v->empty())
        return std::nullopt;
    return Verifier{*s, *v};
}

// A missing field, trailing text as in "12x", a leading '+' or a value outside int64 all give
// fallback rather than a partial number.
std::int64_t numberOr(const files::Fields &f, std::string_view key, std::int64_t fallback)
{
    auto v = files::field(f, key);
    if (!v)
        return fallback;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    return ec == std::errc() && p == v->data() + v->size() ? n : fallback;
}

}  // namespace

// Lower case fails, so callers upper-case first. Since '/' and '.' are excluded, a valid serial is
// always one plain path component.
bool StateStore::validSerial(const std::string &serial)
{
    if (serial.size() != 16)
        return false;
    for (char c : serial) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The first failing ensureDir leaves its message in *error, and the result is nullptr.
std::unique_ptr<StateStore> StateStore::open(const std::string &dir, std::string *error)
{
    if (!files::ensureDir(dir, error) || !files::ensureDir(dir + "/users", error) ||
        !files::ensureDir(dir + "/tickets", error))
        return nullptr;
    return std::unique_ptr<StateStore>(new StateStore(dir));
}

// Outcomes are told apart by the error. nullopt with an empty error means the serial is invalid or
// there is no user file. A read, parse or identity failure sets the error, and updateUser depends
// on that difference.
std::optional<User> StateStore::loadUser(const std::string &serial, std::string *error) const
{
    if (error)
        error->clear();
    if (!validSerial(serial))
        return std::nullopt;
    auto bytes = files::readAll(userDir(serial) + "/user", kUserFileLimit, error);
    if (!bytes)
        return std::nullopt;
    auto fields = files::parseFields(std::string(bytes->begin(), bytes->end()), error);
    if (!fields)
        return std::nullopt;
    // A user file whose serial field differs from the serial it was looked up by is refused.
    if (files::field(*fields, "serial") != serial) {
        if (error)
            *error = "user file of " + serial + " names another key";
        return std::nullopt;
    }
    User u;
    u.serial = serial;
    u.code = verifierFrom(*fields, "code");
    u.recoveryCode = verifierFrom(*fields, "recovery");
    // A salt that is not hex is dropped, leaving recoveryKeySalt empty.
    if (auto s = files::field(*fields, "recovery-key-salt")) {
        if (auto b = fromHex(*s))
            u.recoveryKeySalt = *b;
    }
    u.failures = numberOr(*fields, "failures", 0);
    u.created = numberOr(*fields, "created", 0);
    return u;
}

// The caller must hold mutex_ and the folder lock. It creates the records folder, and with it the
// user folder, before writing the whole user file. Absent verifiers are left out, and loadUser
// reads them back as absent.
bool StateStore::saveUserLocked(const User &u, std::string *error)
{
    if (!validSerial(u.serial)) {
        if (error)
            *error = "bad key identity " + u.serial;
        return false;
    }
    if (!files::ensureDir(userDir(u.serial) + "/records", error))
        return false;
    files::Fields f{{"version", "1"}, {"serial", u.serial}, {"created", std::to_string(u.created)}};
    if (u.code) {
        f.emplace_back("code-salt", toHex(u.code->salt));
        f.emplace_back("code-verifier", toHex(u.code->value));
    }
    if (u.recoveryCode) {
        f.emplace_back("recovery-salt", toHex(u.recoveryCode->salt));
        f.emplace_back("recovery-verifier", toHex(u.recoveryCode->value));
    }
    if (!u.recoveryKeySalt.empty())
        f.emplace_back("recovery-key-salt", toHex(u.recoveryKeySalt));
    f.emplace_back("failures", std::to_string(u.failures));
    std::string text = files::formatFields(f);
    return files::writeAtomic(userDir(u.serial) + "/user", view(text), error);
}

bool StateStore::saveUser(const User &user, std::string *error)
{
    std::lock_guard<std::mutex> guard(mutex_);
    files::FolderLock lock(dir_);
    // Works on a copy so the caller's user is untouched. A created of zero marks a new user, which
    // gets the current time.
    User u = user;
    if (u.created == 0)
        u.created = static_cast<std::int64_t>(std::time(nullptr));
    return saveUserLocked(u, error);
}

// The load and the save happen under both locks, so no one can write this user in between. change
// gets nullopt when no user exists. Returning false, or leaving the optional empty, writes nothing
// and still returns true. A load error aborts before change runs; an absent user does not.
bool StateStore::updateUser(const std::string &serial, const std::function<bool(std::optional<User> &)> &change,
                            std::string *error)
{
    std::lock_guard<std::mutex> guard(mutex_);
    files::FolderLock lock(dir_);
    std::string why;
    std::optional<User> u = loadUser(serial, &why);
    if (!u && !why.empty()) {
        if (error)
            *error = why;
        return false;
    }
    if (!change(u))
        return true;
    if (!u)
        return true;
    // Forcing the serial back keeps change from saving the user under another name.
    u->serial = serial;
    if (u->created == 0)
        u->created = static_cast<std::int64_t>(std::time(nullptr));
    return saveUserLocked(*u, error);
}

// The serial is checked before any file call, so removeTree only ever gets a single name under
// users. A key with no folder is removed without error.
bool StateStore::removeUser(const std::string &serial, std::string *error)
{
    if (!validSerial(serial)) {
        if (error)
            *error = "bad key identity " + serial;
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    files::FolderLock lock(dir_);
    return files::removeTree(userDir(serial), error);
}

std::vector<std::string> StateStore::listUsers() const
{
    std::vector<std::string> out;
    for (const std::string &d : files::listDirs(dir_ + "/users")) {
        if (validSerial(d))
            out.push_back(d);
    }
    return out;
}

// The name bytes become a lower-case hex file name, so a 3-byte name gives 6 characters. Invalid
// input returns nullopt with an empty error, the same as a missing record.
std::optional<Bytes> StateStore::readRecord(const std::string &serial, ByteView name, std::string *error) const
{
    if (error)
        error->clear();
    if (!validSerial(serial) || name.empty() || name.size() > kMaxRecordName)
        return std::nullopt;
    return files::readAll(userDir(serial) + "/records/" + toHex(name), kRecordFileLimit, error);
}

bool StateStore::writeRecord(const std::string &serial, ByteView name, ByteView data, std::string *error)
{
    if (!validSerial(serial) || name.empty() || name.size() > kMaxRecordName) {
        if (error)
            *error = "bad record name";
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    files::FolderLock lock(dir_);
    if (!files::ensureDir(userDir(serial) + "/records", error))
        return false;
    return files::writeAtomic(userDir(serial) + "/records/" + toHex(name), data, error);
}

// Gives each record's decoded name and size, measured by reading the whole file. A name that is
// not hex is skipped, and an unreadable or oversized file is listed with size 0.
std::vector<std::pair<Bytes, std::size_t>> StateStore::listRecords(const std::string &serial) const
{
    std::vector<std::pair<Bytes, std::size_t>> out;
    if (!validSerial(serial))
        return out;
    for (const std::string &f : files::listFiles(userDir(serial) + "/records")) {
        auto name = fromHex(f);
        if (!name)
            continue;
        std::string why;
        auto data = files::readAll(userDir(serial) + "/records/" + f, kRecordFileLimit, &why);
        out.emplace_back(*name, data ? data->size() : 0);
    }
    return out;
}

}  // namespace vadidi
