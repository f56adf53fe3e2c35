// What the simulated key keeps across power cycles: its identity, the
// service ticket, the key store and the blob. One card per state folder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keysim/bytes.h"

namespace keysim {

constexpr int kSlotCount = 16;
constexpr std::size_t kMaxNameLength = 251;
constexpr std::size_t kBlankNameLength = 20;
constexpr std::size_t kMaxBlobSize = 8192;
constexpr std::size_t kSerialLength = 8;

Bytes blankName();

struct KeySlot {
    bool used = false;
    std::uint8_t type = 0;
    std::uint16_t bits = 0;
    Bytes name = blankName();
    SecureBytes value;
};

struct CardState {
    Bytes serial;              // kSerialLength bytes, the key's identity
    SecureBytes issuerSecret;  // shared with the front end; derives authKey
    SecureBytes authKey;       // proves the key to the front end
    SecureBytes wrapKey;       // 24 bytes: encrypts keys the key hands out
    SecureBytes macKey;        // 20 bytes: authenticates them
    bool personalised = true;
    std::uint8_t keysetVersion = 1;
    std::optional<std::string> ticket;
    bool ticketCcw = false;  // written with P1 02 (a ticket holding '@')
    Bytes recoveryDigest;    // SHA-1 of the recovery key; empty when none
    std::array<KeySlot, kSlotCount> slots;
    std::optional<SecureBytes> blob;
};

// Test value the front-end simulator shares; replaced with --issuer-secret.
extern const char kDefaultIssuerSecretHex[];

struct NewCardOptions {
    std::optional<Bytes> serial;  // random when absent
    bool blank = false;           // not personalised yet
    std::optional<SecureBytes> issuerSecret;
};

CardState newCard(const NewCardOptions &options);

// Authentication key of a key with this serial under this issuer secret:
// HMAC-SHA1(issuer, "Vexlor-auth" || serial). The front end derives the same.
SecureBytes deriveAuthKey(ByteView issuerSecret, ByteView serial);

std::string serialiseState(const CardState &state);
std::optional<CardState> parseState(std::string_view text, std::string *error);

// Reads the card of a state folder without taking its lock (the wrapping
// keys never change once made, so a running simulator is no obstacle).
// nullopt with an empty error: the folder holds no card.
std::optional<CardState> readCardState(const std::string &dir, std::string *error);

// A state folder: created when missing (mode 0700), locked against a second
// simulator, written atomically (temporary file, fsync, rename, fsync of the
// folder) with mode 0600.
class StateFolder {
public:
    static std::unique_ptr<StateFolder> open(const std::string &dir, std::string *error);
    ~StateFolder();
    StateFolder(const StateFolder &) = delete;
    StateFolder &operator=(const StateFolder &) = delete;

    // nullopt with an empty error: the folder holds no card yet.
    std::optional<CardState> load(std::string *error) const;
    bool save(const CardState &state, std::string *error) const;
    const std::string &path() const { return dir_; }
    std::string stateFile() const;

private:
    StateFolder(std::string dir, int lockFd) : dir_(std::move(dir)), lockFd_(lockFd) {}
    std::string dir_;
    int lockFd_;
};

}  // namespace keysim
