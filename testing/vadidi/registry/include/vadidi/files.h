// Small file helpers of the simulated front end's state folder: atomic
// writes, bounded reads, a folder lock and the "key value" text form of its
// records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vadidi {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }

// Lower-case hex of the bytes.
std::string toHex(ByteView data);
// Upper and lower case accepted; nullopt on any other character or an odd count.
std::optional<Bytes> fromHex(std::string_view text);
// SHA-256 of the bytes in lower-case hex (64 digits).
std::string sha256Hex(ByteView data);

namespace files {

// Creates the folder and its missing parents with mode 0700.
bool ensureDir(const std::string &path, std::string *error);

// Replaces path with data: a temporary file in the same folder (mode 0600),
// fsync, rename over path, fsync of the folder. A reader sees the old or the
// new content, never a mix.
bool writeAtomic(const std::string &path, ByteView data, std::string *error);

// The whole file. nullopt with an empty error when it does not exist; a file
// longer than limit is an error.
std::optional<Bytes> readAll(const std::string &path, std::size_t limit, std::string *error);

// Removes a file; a missing one is no error.
bool removeFile(const std::string &path, std::string *error);
// Removes a folder and everything below it (no symbolic link is followed).
bool removeTree(const std::string &path, std::string *error);
// Names of the regular files directly in a folder (none when it is missing).
std::vector<std::string> listFiles(const std::string &path);
// Names of the sub-folders directly in a folder.
std::vector<std::string> listDirs(const std::string &path);

// An exclusive lock on DIR/.lock for read-modify-write sequences that other
// processes (the admin commands, other simulators) may run at the same time.
class FolderLock {
public:
    explicit FolderLock(const std::string &dir);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Records of the state folder are text: one "key value" pair per line, the
// key without blanks, the value up to the end of the line.
using Fields = std::vector<std::pair<std::string, std::string>>;
std::string formatFields(const Fields &fields);
// nullopt with *error on a line without a key or with a control character.
std::optional<Fields> parseFields(std::string_view text, std::string *error);
// The value of the first line with this key.
std::optional<std::string> field(const Fields &fields, std::string_view key);

}  // namespace files
}  // namespace vadidi
