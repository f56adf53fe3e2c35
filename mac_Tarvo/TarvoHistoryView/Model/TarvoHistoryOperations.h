// The two storage operations that act on a whole vault: reading its history
// for a date range, and the storage's clean-up of the vault. Each runs as a
// process of the runner: the library call on the communication queue, the
// bookkeeping on the main queue. Both are called on the main thread.
#ifndef TARVO_HISTORY_OPERATIONS_H
#define TARVO_HISTORY_OPERATIONS_H

#include "HistoryCollection.h"
#include "TarvoCoreOparations.h"
#include "TarvoHistoryRecord.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::history {

using TarvoHistoryRecords = std::shared_ptr<std::vector<TarvoHistoryRecord>>;

class TarvoHistoryOperations {
public:
    // Reads the vault's history (vault name without "/") from..to. On
    // success the records are appended to records in the library's order
    // and postAction runs on the main queue; on failure records stay as
    // they were and postAction does not run. All reads of vault history
    // share one process key and never run their library calls side by side.
    static void coreOparation_readVaultHistory(const std::optional<std::string> &vault,
                                               const TarvoHistoryRecords &records, TarvoDate from, TarvoDate to,
                                               TarvoPostAction postAction);
    // The storage drops the vault's contents; on success the vault node
    // keeps only a fresh trash folder. Waits for the operation semaphore,
    // so it never runs beside an upload, copy or download.
    static void coreOparation_cleanupVault(const TarvoTreeNodePtr &vault, TarvoPostAction postAction);

    // The reader the history collection reads through.
    static HistoryCollection::Reader historyReader();
};

}  // namespace halvane::history

#endif
