// The storage commands: listing, attributes, reading, writing, folders,
// removing, renaming, and files held open; each checked against the vault
// it lies in and recorded in its history.
#include "connection.h"

#include <algorithm>
#include <mutex>

#include "reply_encoding.h"
#include "request_decoding.h"

namespace tarvod::engine {

namespace {

// The history counts a file's own bytes, as its size counts them everywhere
// else: of the stored bytes [from, from + count), those before the
// plaintext size. The rest is the cipher's padding, which no user wrote
// (and which the next append replaces). Without a plaintext size the stored
// bytes are all there is to count.
std::int64_t fileBytes(std::int64_t from, std::int64_t count, std::optional<std::int64_t> realsize)
{
    // Example: with realsize 100, stored bytes 96..111 count 4, and bytes from 112 on count 0.
    if (!realsize)
        return count;
    return std::clamp<std::int64_t>(*realsize - from, 0, count);
}

// A file's plaintext size when it fits its stored bytes (the whole last
// block at most is padding); one that does not fit was never the size of
// these bytes (a write without a size left it behind).
std::optional<std::int64_t> fittingRealsize(const Attributes &a)
{
    // Rejects a realsize above the stored size or more than one block below it.
    if (a.realsize && *a.realsize <= a.size && *a.realsize >= a.size - kBlock)
        return a.realsize;
    return std::nullopt;
}

}  // namespace

// Every answer, whether a failure or a listing, carries the request's version.
bool Connection::getDir(long sid, std::optional<long> tid, const std::string &path, bool v2)
{
    std::vector<Entry> entries;
    if (auto failure = storage_->list(path, entries))
        return reply(sid, tid, errorReply(*failure), !v2);
    return reply(sid, tid, v2 ? directoryReplyV2(entries) : directoryReply(entries), !v2);
}

bool Connection::getAttributes(long sid, std::optional<long> tid, const std::string &path, bool v2)
{
    Attributes a;
    if (auto failure = storage_->attributes(path, a))
        return reply(sid, tid, errorReply(*failure), !v2);
    return reply(sid, tid, v2 ? attributesReplyV2(a) : attributesReply(a), !v2);
}

// With opened set, the path must be open on this connection. The Trim guard runs on every return,
// including the failing ones.
bool Connection::readFile(long sid, std::optional<long> tid, const ReadFileCommand_t &rd, bool opened)
{
    const std::string path = text(rd.path);
    if (opened && !isOpen(path))
        return reply(sid, tid, errorReply({Code::badParameters, "File is not open"}), true);
    // The connection keeps its read buffer, so a run of reads reuses
    // the same pages; one grown by a large read is given back after it.
    struct Trim {
        Bytes &b;
        ~Trim()
        {
            if (b.capacity() > kKeptBuffer)
                Bytes().swap(b);
        }
    } trim{readBuffer_};
    // The attributes are taken before the read, so the plaintext size is the one that belongs to
    // the bytes read. A path without attributes is counted by its stored bytes.
    Attributes before;
    const bool known = !storage_->attributes(path, before);
    // The buffer comes back with kReplyRoom free bytes first and the file bytes behind them. A
    // failed read records nothing.
    if (auto failure = storage_->read(path, opt(rd.offset), opt(rd.size), readBuffer_, kReplyRoom))
        return reply(sid, tid, errorReply(*failure), true);
    const auto count = static_cast<std::int64_t>(readBuffer_.size() - kReplyRoom);
    // The history gets the full count; the short-read fault below trims only the answer.
    vaults().record(user_, path, Op::read,
                    fileBytes(opt(rd.offset).value_or(0), count, known ? fittingRealsize(before) : std::nullopt),
                    now());
    if (shortRead_) {
        // A test's fault: the answer lacks the last byte read.
        shortRead_ = false;
        if (readBuffer_.size() > kReplyRoom)
            readBuffer_.pop_back();
    }
    return sender_.sendFile(sid, tid, readBuffer_, kReplyRoom);
}

// If attributes() fails, nothing is at the path yet, so one object is added; if the path exists,
// none is.
std::int64_t Connection::newObjects(const std::string &path) const
{
    Attributes a;
    return storage_->attributes(path, a) ? 1 : 0;
}

std::optional<Failure> Connection::createFile(const std::string &path, ByteView data, ByteView key, bool overwrite,
                                              std::optional<std::int64_t> realsize)
{
    // The quota check takes the stored size, padding included, while the history records only the
    // file's own bytes. The history is written only after both the check and the store succeed.
    if (auto failure = vaults().mayChange(user_, path, newObjects(path), static_cast<std::int64_t>(data.size())))
        return failure;
    if (auto failure = storage_->create(path, data, key, overwrite, realsize))
        return failure;
    vaults().record(user_, path, Op::create, fileBytes(0, static_cast<std::int64_t>(data.size()), realsize), now());
    return std::nullopt;
}

std::optional<Failure> Connection::writeFile(const std::string &path, ByteView data, std::optional<std::int64_t> offset,
                                             std::optional<std::int64_t> realsize, bool opened)
{
    if (opened && !isOpen(path))
        return Failure{Code::badParameters, "File is not open"};
    // A write adds no object. In the history, an absent offset is counted from 0.
    if (auto failure = vaults().mayChange(user_, path, 0, static_cast<std::int64_t>(data.size())))
        return failure;
    if (auto failure = storage_->write(path, data, offset, realsize))
        return failure;
    vaults().record(user_, path, Op::write,
                    fileBytes(offset.value_or(0), static_cast<std::int64_t>(data.size()), realsize), now());
    return std::nullopt;
}

std::optional<Failure> Connection::appendFile(const std::string &path, ByteView data,
                                              std::optional<std::int64_t> realsize)
{
    if (auto failure = vaults().mayChange(user_, path, 0, static_cast<std::int64_t>(data.size())))
        return failure;
    Attributes before;
    // The appended bytes start at the old stored size, or at 0 when the file is missing. For
    // example, stored 112 with 48 bytes appended and realsize 150 gives fileBytes(112, 48, 150) =
    // 38.
    const std::int64_t at = storage_->attributes(path, before) ? 0 : before.size;
    if (auto failure = storage_->append(path, data, realsize))
        return failure;
    vaults().record(user_, path, Op::append, fileBytes(at, static_cast<std::int64_t>(data.size()), realsize), now());
    return std::nullopt;
}

std::optional<Failure> Connection::makeDir(const std::string &path)
{
    // A top-level folder is itself a vault: it skips the quota check and is registered with
    // folderMade once it is made.
    bool top = false;
    const std::string vault = vaultOf(path, &top);
    if (!top) {
        if (auto failure = vaults().mayChange(user_, path, 1, 0))
            return failure;
    }
    if (auto failure = storage_->makeDir(path))
        return failure;
    if (top)
        vaults().folderMade(user_, vault);
    vaults().record(user_, path, Op::mkdir, std::nullopt, now());
    return std::nullopt;
}

std::optional<Failure> Connection::removePath(const std::string &path, bool recursive)
{
    bool top = false;
    const std::string vault = vaultOf(path, &top);
    // Removing a vault folder is judged by mayRemoveVault and leaves no history entry. Removing
    // anything below one counts as a change to its vault.
    if (auto failure = top ? vaults().mayRemoveVault(user_, vault) : vaults().mayChange(user_, path, 0, 0))
        return failure;
    if (auto failure = storage_->remove(path, recursive))
        return failure;
    if (top)
        vaults().folderRemoved(user_, vault);
    else
        vaults().record(user_, path, Op::rm, std::nullopt, now());
    return std::nullopt;
}

std::optional<Failure> Connection::renamePath(const std::string &from, const std::string &to)
{
    bool fromTop = false, toTop = false;
    const std::string fromVault = vaultOf(from, &fromTop);
    const std::string toVault = vaultOf(to, &toTop);
    if (fromTop != toTop)
        return Failure{Code::permissionDenied, "A vault cannot be moved into another, nor a file made a vault"};
    // A vault rename is judged like the vault's removal. A move between vaults is checked in both
    // vaults, with the target gaining one object.
    if (fromTop) {
        if (auto failure = vaults().mayRemoveVault(user_, fromVault))
            return failure;
    } else {
        if (auto failure = vaults().mayChange(user_, from, 0, 0))
            return failure;
        if (fromVault != toVault) {
            if (auto failure = vaults().mayChange(user_, to, 1, 0))
                return failure;
        }
    }
    if (auto failure = storage_->rename(from, to))
        return failure;
    if (fromTop)
        vaults().folderRenamed(user_, fromVault, toVault);
    // A renamed vault keeps its history under its new name.
    vaults().record(user_, fromTop ? to : from, Op::move, std::nullopt, now());
    // A move between vaults shows in both histories, under the old path and under the new one.
    if (!fromTop && fromVault != toVault)
        vaults().record(user_, to, Op::move, std::nullopt, now());
    return std::nullopt;
}

std::optional<Failure> Connection::openAndRecord(const OpenFileCommand_t &o)
{
    const std::string path = text(o.path);
    // Only create and overwrite can add an object. Once the open succeeds, they are recorded as a
    // create of zero bytes.
    const bool creates = o.mode == OpenFileMode_create || o.mode == OpenFileMode_overwrite;
    if (creates) {
        if (auto failure = vaults().mayChange(user_, path, newObjects(path), 0))
            return failure;
    }
    if (auto failure = openFile(o))
        return failure;
    if (creates)
        vaults().record(user_, path, Op::create, 0, now());
    return std::nullopt;
}

bool Connection::isOpen(const std::string &path) const { return myOpenFiles_.count(lockKey(path)) > 0; }

std::optional<Failure> Connection::openFile(const OpenFileCommand_t &o)
{
    const std::string path = text(o.path);
    const std::string key = lockKey(path);
    {
        // This early check saves work. The insert below, made under the lock again, is what
        // decides when two connections open the same file at the same time.
        std::lock_guard<std::mutex> lock(shared_.mutex);
        if (shared_.openFiles.count(key))
            return Failure{Code::objectLocked, "The file is open"};
    }
    Attributes a;
    const bool exists = !storage_->attributes(path, a);
    if (exists && a.isDir)
        return Failure{Code::wrongFileType, "Is a directory"};
    // normal needs an existing file, create fails on one, and overwrite clears one so it is
    // written again from the start.
    switch (o.mode) {
    case OpenFileMode_normal:
        if (!exists)
            return Failure{Code::fileNotFound, "No such file"};
        break;
    case OpenFileMode_create:
    case OpenFileMode_overwrite:
        if (exists && o.mode == OpenFileMode_create)
            return Failure{Code::fileExists, "File exists"};
        if (exists) {
            // Written again from its start under the key it has.
            if (auto failure = storage_->clear(path))
                return failure;
            break;
        }
        // For a missing file with no key, overwrite answers file not found, while create asks for
        // a key.
        if (!o.key)
            return o.mode == OpenFileMode_overwrite ? Failure{Code::fileNotFound, "No such file"}
                                                    : Failure{Code::badParameters, "A new file needs a key"};
        if (auto failure = storage_->create(path, {}, view(*o.key), true, 0))
            return failure;
        break;
    default:
        return Failure{Code::badParameters, "Unknown open mode"};
    }
    std::lock_guard<std::mutex> lock(shared_.mutex);
    if (!shared_.openFiles.insert(key).second)
        return Failure{Code::objectLocked, "The file is open"};
    // The key is held in both sets: shared_.openFiles locks the file for all connections, and
    // myOpenFiles_ lets this connection read, write and close it.
    myOpenFiles_.insert(key);
    return std::nullopt;
}

std::optional<Failure> Connection::closeFile(const std::string &path)
{
    const std::string key = lockKey(path);
    // Only the connection that opened the file can close it. A close without a matching open
    // changes nothing.
    if (!myOpenFiles_.erase(key))
        return Failure{Code::badParameters, "File is not open"};
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.openFiles.erase(key);
    return std::nullopt;
}

}  // namespace tarvod::engine
