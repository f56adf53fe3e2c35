// Records for the history model's tests, made as the storage would log
// them: a path with the vault, an operation and a size, at a second of the
// test's clock.
#pragma once

#include "HistoryCollection.h"

#include "platform/notify.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvane::history::test {

inline const TarvoDate kStart = TarvoDateFromSeconds(1700000000);

struct Entry {
    int64_t second;  // after kStart
    int32_t op;
    std::optional<std::string> path;  // with the vault
    uint64_t size = 0;
};

inline std::vector<TarvoHistoryRecord> recordsOf(const std::vector<Entry> &entries)
{
    std::vector<TarvoHistoryRecord> out;
    for (const Entry &e : entries)
        out.push_back(TarvoHistoryRecord::record(static_cast<int64_t>(out.size()), e.path, e.op,
                                                 kStart + std::chrono::seconds(e.second), e.size));
    return out;
}

// A reader that keeps each read until the test answers it.
struct PendingReads {
    struct Read {
        std::optional<std::string> vault;
        TarvoDate from, to;
        std::function<void(std::vector<TarvoHistoryRecord>)> done;
    };
    std::vector<Read> reads;

    HistoryCollection::Reader reader()
    {
        return [this](const std::optional<std::string> &vault, TarvoDate from, TarvoDate to,
                      std::function<void(std::vector<TarvoHistoryRecord>)> done) {
            reads.push_back({vault, from, to, std::move(done)});
        };
    }
};

// Counts "TarvoreloadHistory" from one collection.
struct ReloadCounter {
    explicit ReloadCounter(const HistoryCollection *c)
    {
        id = halvane::notify::Center::defaultCenter().addObserver(
            this, "TarvoreloadHistory", c, [this](const halvane::notify::Notification &) { ++posts; });
    }
    ~ReloadCounter() { halvane::notify::Center::defaultCenter().removeObserver(id); }
    int posts = 0;
    halvane::notify::ObserverId id;
};

// A collection with everything loaded for vault V over the whole test
// range, numbered and chained.
struct Loaded {
    explicit Loaded(const std::vector<Entry> &entries, bool plane = false)
        : collection(reads.reader(), {}, 12, [] { return kStart + std::chrono::hours(24); })
    {
        collection.historyVaultName = "V";
        collection.historyRecords = recordsOf(entries);
        collection.show_DateFrom = kStart - std::chrono::hours(1);
        collection.show_DateTo = kStart + std::chrono::hours(24);
        collection.planeView = plane;
        collection.initHistoryCollection();
        collection.createHistoryCollection();
    }
    PendingReads reads;
    HistoryCollection collection;

    const std::vector<TarvoHistoryNodePtr> &rows() const
    {
        static const std::vector<TarvoHistoryNodePtr> none;
        return collection.collection ? *collection.collection : none;
    }
    const TarvoHistoryRecord &rowRecord(size_t i) const
    {
        return *rows().at(i)->historyRecord(collection.rowContext());
    }
    // The rows as "op:index,index,..." (a group's own op, then its
    // children's record indexes; a leaf: its op and index).
    std::vector<std::string> shape() const
    {
        std::vector<std::string> out;
        const TarvoHistoryRowContext context = collection.rowContext();
        std::function<std::string(const TarvoHistoryNode &)> describe = [&](const TarvoHistoryNode &n) {
            const TarvoHistoryRecord *r = n.historyRecord(context);
            std::string s = std::to_string(r ? r->op : -1);
            if (n.recordIndex())
                return s + "@" + std::to_string(n.recordIndex()->integerValue());
            s += "[";
            for (size_t i = 0; i < n.childNodes().size(); ++i)
                s += (i ? " " : "") + describe(*n.childNodes()[i]);
            return s + "]";
        };
        for (const TarvoHistoryNodePtr &row : rows())
            out.push_back(describe(*row));
        return out;
    }
    int64_t counter(int32_t op) const { return collection.getCounters()[static_cast<size_t>(op)]; }
};

}  // namespace halvane::history::test
