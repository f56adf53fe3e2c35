// The model behind the history window: the records of one vault for the
// loaded date range, the names of the objects whose history is asked for,
// the shown range, a filter slot and a counter per operation code, and the
// tree of rows. It numbers the records, links the records of one user
// action into chains, gives each chain its operation, and builds either a
// plain list (a row per record) or a grouped tree (a row per action, and
// consecutive actions of one folder operation under a folder row).
//
// Everything here runs on the main thread; reads finish there too.
#ifndef TARVO_HISTORY_COLLECTION_H
#define TARVO_HISTORY_COLLECTION_H

#include "TarvoHistoryNode.h"
#include "TarvoHistoryRecord.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::history {

// What the collection needs to know of an object the user chose.
struct TarvoHistoryObjectInfo {
    TarvoObjectType type = TarvoObjectType::Root;
    std::string path;  // storage path with the vault ("/Private/a/b"); "/" for the root
    std::string name;
};

class HistoryCollection {
public:
    // Reads the vault's history for [from, to] and hands the records of the
    // read to done on the main thread; a failed read never calls done. A
    // read without a vault (none) is refused by the reader.
    using Reader = std::function<void(const std::optional<std::string> &vault, TarvoDate from, TarvoDate to,
                                      std::function<void(std::vector<TarvoHistoryRecord>)> done)>;
    // The object named by a key; none for a key without one.
    using ObjectLookup = std::function<std::optional<TarvoHistoryObjectInfo>(TarvoObjectKey key)>;
    using Clock = std::function<TarvoDate()>;

    // historyDepthMonths: the setting "defaultHistoryDepth".
    HistoryCollection(Reader reader, ObjectLookup lookup, int32_t historyDepthMonths, Clock clock = {});

    void clear();
    void removeAllRecords();
    std::array<bool, kTarvoHistoryOpCount> &getFilters() { return filters_; }
    const std::array<int64_t, kTarvoHistoryOpCount> &getCounters() const { return counters_; }

    void initHistoryCollection();
    void createHistoryCollection();

    void connectChainPrev(TarvoHistoryRecord &a, TarvoHistoryRecord &b);
    TarvoHistoryRecord *next(const TarvoHistoryRecord &r);
    TarvoHistoryRecord *prev(const TarvoHistoryRecord &r);
    TarvoHistoryNodePtr nodeForSingleRecord(const TarvoHistoryRecord &r);
    TarvoHistoryNodePtr nodeForGroupRecords(const TarvoHistoryRecord &head);
    // Appends the held login's row (if any), then node; the login is no
    // longer held.
    void collection_addNode_loginRec(std::vector<TarvoHistoryNodePtr> &out, const TarvoHistoryNodePtr &node,
                                     std::optional<int64_t> &loginRec);

    void readHistoryForKeys(const std::vector<TarvoObjectKey> &keys);
    void readHistoryByDateFrom_andDateTo_force(std::optional<TarvoDate> from, std::optional<TarvoDate> to, bool force);
    void showHistoryDateFrom_dateTo(TarvoDate from, TarvoDate to);

    // What the rows read their texts against.
    TarvoHistoryRowContext rowContext() const { return {historyVaultName, &historyRecords}; }

    // The calendar date months before when (local time).
    static TarvoDate dateMonthAgo(int32_t months, TarvoDate when);

    std::optional<std::vector<TarvoHistoryNodePtr>> collection;
    std::optional<std::string> historyVaultName;
    std::vector<std::string> historyObjectsNames;
    std::vector<TarvoHistoryRecord> historyRecords;
    TarvoDate has_DateFrom{};
    TarvoDate has_DateTo{};
    TarvoDate show_DateFrom{};
    TarvoDate show_DateTo{};
    int64_t historyCount = 0;
    bool planeView = false;
    bool showHiddenItems = false;

private:
    TarvoHistoryRecord *at(int64_t index);
    // Rows of the tree being built come from its pool; others from the heap.
    TarvoHistoryNodePtr leafRow(int64_t index) const;
    TarvoHistoryNodePtr groupRow(TarvoHistoryRecord record) const;
    void linkRecords(size_t n);
    void typeChains(size_t n);
    std::vector<TarvoHistoryNodePtr> mergeFolders(const std::vector<TarvoHistoryNodePtr> &rows);
    // Reads [from, to] and appends what it gets; then runs after.
    void read(TarvoDate from, TarvoDate to, bool dropLoaded, std::function<void()> after);
    void count(int32_t op);
    TarvoDate now() const;

    Reader reader_;
    ObjectLookup lookup_;
    Clock clock_;
    // Set while createHistoryCollection builds the rows.
    std::optional<TarvoHistoryRowPool> rowPool_;
    std::array<bool, kTarvoHistoryOpCount> filters_{};
    std::array<int64_t, kTarvoHistoryOpCount> counters_{};
    // Tells reads started before a clear or a change of vault from the
    // current ones.
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

}  // namespace halvane::history

#endif
