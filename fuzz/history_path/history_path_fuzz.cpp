// Storage paths of history entries (from the storage server) parsed into
// history records: the vault taken off, pending-operation names decoded,
// id prefixes stripped. Whatever the bytes, nothing crashes, the parsed
// path never grows past the entry's path, and the texts of a record can be
// made.
//
// Input: entry paths separated by newlines.
#include "TarvoHistoryRecord.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using HistoryRecord = halvane::history::TarvoHistoryRecord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<HistoryRecord> records;
    size_t start = 0;
    int64_t index = 0;
    while (start <= input.size() && records.size() < 64) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string path = input.substr(start, end - start);
        const auto op = static_cast<int32_t>(index % 25) - 1;
        auto r = HistoryRecord::record(index, path.empty() ? std::nullopt : std::optional<std::string>(path), op,
                                       TarvoDateFromSeconds(1700000000 + index), static_cast<uint64_t>(index));
        if (r.path && r.path->size() > path.size())
            __builtin_trap();
        if (r.finalPath && (!r.path || r.finalPath->size() > r.path->size()))
            __builtin_trap();
        (void)r.historyOperationStr();
        (void)r.historySizeStr();
        const std::vector<std::string> names = {path.substr(0, 3)};
        (void)r.checkWithNames(&names, TarvoDateFromSeconds(0), TarvoDateFromSeconds(2000000000), true);
        records.push_back(r.copy());
        ++index;
        start = end + 1;
    }
    for (auto &r : records) {
        r.breakChainFromPrev(records);
        r.breakChainFromNext(records);
    }
    return 0;
}
