// One record of a vault's history as the history window works with it:
// the storage's entry (time, operation, path inside the vault, size) with
// what its path says about the user action it belongs to (a pending
// name decoded, or an id prefix of a folder), and the links that
// tie the records of one action into a chain.
#ifndef TARVO_HISTORY_RECORD_H
#define TARVO_HISTORY_RECORD_H

#include "TarvoCoreObject.h"
#include "TarvoHistoryOp.h"
#include "TarvoOptionalText.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane::history {

// The history operation of a pending code ("rn", "mv", ...; only the first
// two characters count), kOpUnknown for any other.
int32_t TarvoHistoryOpForPendingCode(const std::string &code);

class TarvoHistoryRecord {
public:
    // Narrow fields sit in pairs so that no padding is written for each of
    // the many records of a history.
    int64_t index = 0;
    int32_t op = kOpUnknown;
    bool hidden = false;
    std::optional<std::string> path;  // inside the vault, from "/"; none for entries without one
    TarvoDate date{};
    uint64_t size = 0;  // bytes, 64 bits wide so files past 4 GiB show right
    int64_t level = 0;  // 0 a storage entry; a copy one more; folder groups 2
    int32_t mimicOp = kOpUnknown;
    int32_t chainOp = 0;
    TarvoOptionalText mimicSource;
    TarvoOptionalText mimicTarget;
    TarvoOptionalText mimicID;
    TarvoOptionalText finalPath;  // the path without its id prefixes
    int64_t chainPrev = 0;        // offset to the previous record of the chain (negative)
    int64_t chainNext = 0;        // offset to the next record of the chain (positive)

    // A record from one storage entry: storagePath is the full path with the
    // vault ("/Private/a.txt"); operation the application's code. The path
    // taken becomes the record's own, the vault cut out of it in place.
    static TarvoHistoryRecord record(int64_t index, std::optional<std::string> storagePath, int32_t operation,
                                     TarvoDate date, uint64_t size);
    // The same from an entry as the bridge delivers it; an entry given up
    // hands its path over instead of having it copied.
    static TarvoHistoryRecord record(const ::TarvoHistoryEntry &entry);
    static TarvoHistoryRecord record(::TarvoHistoryEntry &&entry);

    // The copy a group row holds: one level deeper, without chain links.
    TarvoHistoryRecord copy() const;

    // "MM/dd/yyyy hh:mm:ss AM" in the local time zone.
    std::string historyDateStr() const;
    // The text of op; none for codes outside 0 to 21.
    std::optional<std::string> historyOperationStr() const;
    // The long size text for transfers (and creates with data); "" otherwise.
    std::string historySizeStr() const;

    // Unlinks this record from its neighbour in records (indexes are
    // positions there); nothing when there is no link.
    void breakChainFromPrev(std::vector<TarvoHistoryRecord> &records);
    void breakChainFromNext(std::vector<TarvoHistoryRecord> &records);

    // The collection's filter: inside [from, to], hidden only when shown,
    // and, with names, one of them found in the record's search key.
    bool checkWithNames(const std::vector<std::string> *names, TarvoDate from, TarvoDate to, bool showHidden) const;
};

}  // namespace halvane::history

#endif
