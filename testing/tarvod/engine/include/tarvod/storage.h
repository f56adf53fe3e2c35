// The files of the simulated storage server: one tree per user under the
// state folder. A stored file keeps the client's bytes as they came (already
// encrypted by the client) behind a one-line header with its wrapped key,
// its plaintext size when the client gave one, and its creation time. Reads
// and writes of a range touch only that range of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvod {

using Bytes = std::vector<std::uint8_t>;
// Bytes the caller holds (a request's data is stored from where it was
// decoded, not from a copy).
using ByteView = std::span<const std::uint8_t>;

// The server's error codes (the protocol's ErrorCode values).
enum class Code : long {
    unknownError = 0,
    wrongVersion = 1,
    sessionBusy = 2,
    alreadyAuthorized = 3,
    unauthorizedCommand = 4,
    vexlorTimeout = 5,
    vexlorError = 6,
    badParameters = 7,
    badTicket = 8,
    fileNotFound = 9,
    fileExists = 10,
    wrongFileType = 11,
    cannotRemoveDir = 12,
    brokenData = 13,
    objectLocked = 14,
    fileRangeError = 15,
    limitsError = 16,
    evaultFrozen = 17,
    fileSizeError = 18,
    permissionDenied = 19,
    adminAuthorizationReqired = 20,
    badTarvoTicket = 21,
    dataSizeError = 22
};

struct Failure {
    Code code;
    std::string message;
};

struct Attributes {
    bool isDir = false;
    std::int64_t created = 0;
    std::int64_t modified = 0;
    std::int64_t size = 0;     // stored bytes
    std::optional<Bytes> key;  // wrapped file key
    std::optional<std::int64_t> realsize;
};

struct Entry {
    std::string name;
    Attributes attributes;
};

// Stored sizes are whole cipher blocks.
inline constexpr std::int64_t kBlock = 16;

class Storage {
public:
    // root: the user's folder (created when missing).
    explicit Storage(std::string root);

    // Every operation returns nothing on success, else the failure to report.
    std::optional<Failure> list(std::string_view path, std::vector<Entry> &out) const;
    std::optional<Failure> attributes(std::string_view path, Attributes &out) const;
    std::optional<Failure> makeDir(std::string_view path);
    std::optional<Failure> create(std::string_view path, ByteView data, ByteView key, bool overwrite,
                                  std::optional<std::int64_t> realsize);
    // The range's bytes into out, behind `front` bytes left for the caller
    // (a reply's framing goes there, so the data is sent where it was
    // read). out's earlier contents are overwritten; out is reused as it is,
    // so a buffer kept between reads is not allocated or cleared again.
    std::optional<Failure> read(std::string_view path, std::optional<std::int64_t> offset,
                                std::optional<std::int64_t> size, Bytes &out, size_t front = 0) const;
    std::optional<Failure> write(std::string_view path, ByteView data, std::optional<std::int64_t> offset,
                                 std::optional<std::int64_t> realsize);
    std::optional<Failure> append(std::string_view path, ByteView data, std::optional<std::int64_t> realsize);
    // Empties a file's data, keeping its key (a file opened to be written
    // again from its start).
    std::optional<Failure> clear(std::string_view path);
    std::optional<Failure> remove(std::string_view path, bool recursive);
    std::optional<Failure> rename(std::string_view from, std::string_view to);

    const std::string &root() const { return root_; }

private:
    // The folder path of a storage path; nothing for a path that leaves the
    // tree or names nothing sound ("..", ".", NUL bytes).
    std::optional<std::string> resolve(std::string_view path) const;

    std::string root_;
};

}  // namespace tarvod
