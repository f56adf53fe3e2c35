// What the simulated front end keeps in its state folder: the enrolled
// users (one per key identity) with their access-code and recovery-code
// verifiers, their user-data records, and the ticket registry.
//
//   STATE/users/<SERIAL>/user            "key value" text, mode 0600
//   STATE/users/<SERIAL>/records/<HEX>   one user-data record each; the file
//                                        name is the hex of the record name
//   STATE/tickets/<sha256>               see vadidi/ticket_registry.h
//   STATE/.lock                          taken around every change
//
// SERIAL is the key's 8-byte identity in upper-case hex. Every file is
// written atomically (temporary file, fsync, rename).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vadidi/files.h"
#include "vadidi/ticket_registry.h"

namespace vadidi {

struct Verifier {
    Bytes salt;
    Bytes value;  // v as DER INTEGER contents
};

struct User {
    std::string serial;
    std::optional<Verifier> code;
    std::optional<Verifier> recoveryCode;
    Bytes recoveryKeySalt;  // salt of the recovery key on the key; empty when none
    std::int64_t failures = 0;
    std::int64_t created = 0;
};

// Longest record name; the name becomes a file name in hex.
constexpr std::size_t kMaxRecordName = 120;

class StateStore {
public:
    // Creates the folder when missing.
    static std::unique_ptr<StateStore> open(const std::string &dir, std::string *error);

    // nullopt with an empty error: not enrolled.
    std::optional<User> loadUser(const std::string &serial, std::string *error) const;
    bool saveUser(const User &user, std::string *error);
    // The user and its records.
    bool removeUser(const std::string &serial, std::string *error);
    std::vector<std::string> listUsers() const;

    // Applies change to the stored user (nullopt when not enrolled) under the
    // folder lock and saves the result; change returns false to leave it.
    bool updateUser(const std::string &serial, const std::function<bool(std::optional<User> &)> &change,
                    std::string *error);

    // nullopt with an empty error: no such record.
    std::optional<Bytes> readRecord(const std::string &serial, ByteView name, std::string *error) const;
    bool writeRecord(const std::string &serial, ByteView name, ByteView data, std::string *error);
    // Record names with their sizes.
    std::vector<std::pair<Bytes, std::size_t>> listRecords(const std::string &serial) const;

    const TicketRegistry &tickets() const { return tickets_; }
    const std::string &dir() const { return dir_; }

    static bool validSerial(const std::string &serial);

private:
    explicit StateStore(std::string dir) : dir_(std::move(dir)), tickets_(dir_) {}
    std::string userDir(const std::string &serial) const { return dir_ + "/users/" + serial; }
    bool saveUserLocked(const User &user, std::string *error);

    std::string dir_;
    TicketRegistry tickets_;
    mutable std::mutex mutex_;
};

}  // namespace vadidi
