/*
 * Builds TarvoHistoryRecord values from library history entries and gives the texts, chain links
 * and filter the history view uses. record() strips the vault name from the storage path and then
 * decodes at most one of two name forms. One is a last component beginning "~.<", which
 * TarvoCore::unmimicOperation reads into source, target, id and operation. The other is components
 * prefixed ".~" or "~.~", whose stripped form becomes finalPath. Chain links are offsets from a
 * record's own index into the same array, so breaking one side also clears the matching link on
 * the other record.
 */
#include "TarvoHistoryRecord.h"

#include "TarvoCore.h"
#include "TarvoStoragePath.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace halvane::history {

namespace {

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

TarvoOptionalText valueOf(const TarvoOperationDictionary &d, const char *key)
{
    const auto it = d.find(key);
    if (it == d.end())
        return std::nullopt;
    return it->second;
}

}  // namespace

int32_t TarvoHistoryOpForPendingCode(const std::string &code)
{
    // Codes are matched on their first two characters; anything shorter is unknown.
    if (code.size() < 2)
        return kOpUnknown;
    const TarvoPendingOp *pending = TarvoPendingOpForCode(std::string_view(code).substr(0, 2));
    return pending ? pending->historyOp : kOpUnknown;
}

TarvoHistoryRecord TarvoHistoryRecord::record(int64_t index, std::optional<std::string> storagePath, int32_t operation,
                                              TarvoDate date, uint64_t size)
{
    TarvoHistoryRecord r;
    r.index = index;
    r.op = operation;
    r.date = date;
    r.size = size;
    // Paths of fewer than two characters, or without any "/", leave the record without a path.
    if (!storagePath || storagePath->size() < 2)
        return r;
    std::string &full = *storagePath;
    // A bare name is no place inside a vault.
    if (full.find('/') == std::string::npos)
        return r;
    // This value from the last component stands for the pending branch; the other branch resets it
    // and works it out again over all components.
    r.hidden = tarvo_storage_path::lastNameView(full).substr(0, 1) == ".";
    // The vault's name goes; what stays moves into the record.
    full.erase(0, full.size() - tarvo_storage_path::pathInVault(full).size());
    r.path = std::move(storagePath);
    const std::string &path = *r.path;

    // Only a last component that begins "~.<" can be a pending name.
    if (tarvo_storage_path::lastNameView(path).substr(0, 3) == "~.<") {
        if (auto pending = TarvoCore::unmimicOperation(r.path)) {
            r.mimicSource = valueOf(*pending, "source");
            r.mimicTarget = valueOf(*pending, "target");
            // id and operation are read only when both source and target are present. Either way
            // the record returns here, without the component scan.
            if (r.mimicSource && r.mimicTarget) {
                r.mimicID = valueOf(*pending, "id");
                const auto operationCode = valueOf(*pending, "operation");
                r.mimicOp = operationCode ? TarvoHistoryOpForPendingCode(*operationCode) : kOpUnknown;
            }
            return r;
        }
    }

    r.hidden = false;
    // Most paths have no component that begins with "." or "~.~": nothing
    // to decode in them.
    if (path.find("/.") == std::string::npos && path.find("/~.~") == std::string::npos &&
        path.compare(0, 1, ".") != 0 && path.compare(0, 3, "~.~") != 0)
        return r;
    const std::vector<std::string> components = tarvo_text::split(path, '/');
    bool prefixed = false;
    std::vector<std::string> plain;
    plain.reserve(components.size());
    // "/a/.~x/b" gives the plain components "", "a", "x", "b", finalPath "/a/x/b" and mimicID
    // ".~x". "~.~x" gives the same mimicID, since only its first "~" is dropped. With several
    // prefixed components, the last one's id is kept.
    for (const std::string &c : components) {
        if (c.empty()) {
            plain.push_back(c);
        } else if (startsWith(c, ".~") && c.size() >= 3) {
            r.mimicID = c;
            plain.push_back(c.substr(2));
            prefixed = true;
        } else if (startsWith(c, "~.~") && c.size() >= 4) {
            r.mimicID = c.substr(1);
            plain.push_back(c.substr(3));
            prefixed = true;
        } else {
            if (c[0] == '.')
                r.hidden = true;
            plain.push_back(c);
        }
    }
    // finalPath is set only when at least one component was prefixed.
    if (prefixed)
        r.finalPath = tarvo_text::join(plain, "/");
    return r;
}

TarvoHistoryRecord TarvoHistoryRecord::record(const ::TarvoHistoryEntry &entry)
{
    return record(entry.record, entry.path.empty() ? std::nullopt : std::optional<std::string>(entry.path),
                  entry.operation, entry.date, entry.size);
}

TarvoHistoryRecord TarvoHistoryRecord::record(::TarvoHistoryEntry &&entry)
{
    // The same as the overload above, but the path text is moved out of the entry instead of
    // copied.
    return record(entry.record, entry.path.empty() ? std::nullopt : std::optional<std::string>(std::move(entry.path)),
                  entry.operation, entry.date, entry.size);
}

TarvoHistoryRecord TarvoHistoryRecord::copy() const
{
    TarvoHistoryRecord c = *this;
    c.level = level + 1;
    // A copy sits one level deeper and starts outside any chain.
    c.chainPrev = 0;
    c.chainNext = 0;
    c.chainOp = 0;
    return c;
}

std::string TarvoHistoryRecord::historyDateStr() const
{
    // One fixed pattern; only the time conversion runs per call.
    static constexpr const char *kPattern = "%m/%d/%Y %I:%M:%S %p";
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    // A failed time conversion gives an empty date text.
    if (!localtime_r(&t, &local))
        return {};
    char text[64];
    const size_t n = std::strftime(text, sizeof text, kPattern, &local);
    return std::string(text, n);
}

std::optional<std::string> TarvoHistoryRecord::historyOperationStr() const
{
    static const char *const texts[] = {
        "??",   "login", "login",  "create",   "mkdir", "read",   "write", "append", "delete", "trash",   "untrash",
        "move", "mkdir", "upload", "download", "copy",  "rename", "+copy", "+move",  "@copy",  "@upload", "+upload"};
    // The table holds 22 texts for ops 0 through 21; any other op has no text.
    if (op < 0 || op > 21)
        return std::nullopt;
    return std::string(texts[op]);
}

std::string TarvoHistoryRecord::historySizeStr() const
{
    // The five data-moving ops always show a size, create shows one only when it is nonzero, and
    // all other ops show none.
    switch (op) {
    case kOpRead:
    case kOpWrite:
    case kOpUpload:
    case kOpDownload:
    case kOpCopy:
        return TarvoDirInfo::sizeStr_longStyle(size, true);
    case kOpCreate:
        return size != 0 ? TarvoDirInfo::sizeStr_longStyle(size, true) : std::string();
    default:
        return {};
    }
}

void TarvoHistoryRecord::breakChainFromPrev(std::vector<TarvoHistoryRecord> &records)
{
    if (chainPrev == 0)
        return;
    // Index 10 with chainPrev -2 clears chainNext of record 8. A partner outside the array is
    // skipped, but this side is cleared anyway.
    const int64_t at = index + chainPrev;
    if (at >= 0 && at < static_cast<int64_t>(records.size()))
        records[static_cast<size_t>(at)].chainNext = 0;
    chainPrev = 0;
}

void TarvoHistoryRecord::breakChainFromNext(std::vector<TarvoHistoryRecord> &records)
{
    if (chainNext == 0)
        return;
    const int64_t at = index + chainNext;
    if (at >= 0 && at < static_cast<int64_t>(records.size()))
        records[static_cast<size_t>(at)].chainPrev = 0;
    chainNext = 0;
}

bool TarvoHistoryRecord::checkWithNames(const std::vector<std::string> *names, TarvoDate from, TarvoDate to,
                                        bool showHidden) const
{
    // Both date bounds are inclusive.
    if (date < from || date > to)
        return false;
    // A record without a path passes whatever its hidden state and the names.
    if (!path)
        return true;
    if (hidden && !showHidden)
        return false;
    if (!names || names->empty())
        return true;
    // A pending record is keyed as "source~target/". Names match as substrings and any single
    // match passes; with the trailing "/", a name like "b/" also matches a path ending in "b".
    std::string key;
    if (finalPath)
        key = *finalPath + "/";
    else if (mimicOp != kOpUnknown)
        key = mimicSource.value_or("") + "~" + mimicTarget.value_or("") + "/";
    else
        key = *path + "/";
    for (const std::string &name : *names)
        if (key.find(name) != std::string::npos)
            return true;
    return false;
}

}  // namespace halvane::history
