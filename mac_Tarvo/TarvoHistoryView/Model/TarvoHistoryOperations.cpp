/*
 * Runs the two whole-vault storage requests, reading history and cleaning up, through
 * TarvoDispatch. Each request resets the receive rate and hands dispatch_asyncFor three closures.
 * One calls the library and turns its result into 1 or -1, one does the bookkeeping after a good
 * result, and one posts the error text. The state these closures share lives in a shared_ptr they
 * all capture, so it outlives the call that started them. historyReader wraps the read so the
 * history collection gets the records handed over in a callback.
 */
#include "TarvoHistoryOperations.h"

#include "TarvoCore.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

#include <ctime>
#include <mutex>

namespace {

TarvoCore &core() { return TarvoCore::sharedInstance(); }

// Held around every history request, so reads of vault history never
// overlap whichever queue they end up on.
std::mutex &historyLock()
{
    // A function-local static, built on first use and shared by every caller.
    static std::mutex lock;
    return lock;
}

std::string dateText(TarvoDate date)
{
    // Dates are logged in UTC. strftime returns 0 when the text does not fit, which gives an empty
    // string.
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc));
}

void resetRecvRate()
{
    core().lastRecvRate().clear();
    TarvoNotification::postNotification_object_color(TarvorecvRateFieldColor, &core(), TarvoColorControlHighlight);
}

// A code without a known text gives an empty string.
std::string errorText(int32_t code) { return TarvoCore::tarvoErrorText(code).value_or(""); }

}  // namespace

namespace halvane::history {

void TarvoHistoryOperations::coreOparation_readVaultHistory(const std::optional<std::string> &vault,
                                                            const TarvoHistoryRecords &records, TarvoDate from,
                                                            TarvoDate to, TarvoPostAction postAction)
{
    // The history key is made once and kept; the process ID taken from it below is shared by every
    // history read. This happens even when the checks that follow reject the call.
    if (!core().eVaultHistoryKey())
        core().setEVaultHistoryKey(core().nextObjectID());
    if (!records || !vault) {
        TarvoColorString::postMessageString_color("Internal Error", TarvoColorRed);
        return;
    }
    const std::string name = *vault;
    TLogTest("readVaultHistory:\"%s\" dateFrom:%s  dateTo:%s", name.c_str(), dateText(from).c_str(),
             dateText(to).c_str());
    resetRecvRate();

    const TarvoProcessKey key = core().nextObjectID();
    const auto processID = TarvoDispatch::processIDforObject(core().eVaultHistoryKey());
    // result serves the error closure as well. entries holds the raw library output only until it
    // is converted into records.
    struct Shared {
        int32_t result = 0;
        std::optional<std::vector<::TarvoHistoryEntry>> entries;
        std::vector<TarvoHistoryRecord> read;
    };
    auto shared = std::make_shared<Shared>();
    TarvoDispatch::dispatch_asyncFor(
        key, processID, false, {},
        [=] {
            // The lock spans both the library call and the conversion of its entries.
            std::lock_guard lock(historyLock());
            TarvoColorString::postHistoryMessage_color("Reading history of Vault /" + name + " ...", TarvoColorBlue);
            TarvoLib *lib = core().tarvoLib();
            // Without a library the result is -1, which counts as a failure.
            shared->result = lib ? lib->libtarvo_getevaulthistory(name, from, to, &shared->entries) : -1;
            if (shared->result == 0 && shared->entries) {
                shared->read.reserve(shared->entries->size());
                for (auto &entry : *shared->entries)
                    shared->read.push_back(TarvoHistoryRecord::record(std::move(entry)));
                // The raw entries go as soon as they are converted, so only one copy of the data
                // is held until the main-queue closure runs.
                shared->entries.reset();
            }
            return shared->result == 0 ? 1 : -1;
        },
        [=] {
            // The count of the process's info is raised only when that info still exists.
            if (const auto info = TarvoDispatch::infoForObject(key))
                ++info->count;
            const size_t n = shared->read.size();
            TarvoColorString::postHistoryMessage_color(
                "Read " + std::to_string(n) + " records from history of Vault: /" + name, TarvoColorBlack);
            // A first read hands its array over whole; a later one appends.
            if (records->empty())
                *records = std::move(shared->read);
            else if (n != 0)
                records->insert(records->end(), std::make_move_iterator(shared->read.begin()),
                                std::make_move_iterator(shared->read.end()));
            TLogDebug("Total records: %ld", static_cast<long>(records->size()));
            core().lastRecvRate().calc();
            if (postAction)
                postAction();
        },
        [=] {
            TarvoColorString::postHistoryMessage_color(
                "Unable to read history of Vault /" + name + " : " + errorText(shared->result), TarvoColorRed);
        });
}

void TarvoHistoryOperations::coreOparation_cleanupVault(const TarvoTreeNodePtr &vault, TarvoPostAction postAction)
{
    const auto object = vault ? vault->coreObject() : nullptr;
    if (!object || !object->isVault()) {
        // Only a vault may be wiped: anything else would hand the storage a
        // name that is not a vault's.
        TarvoColorString::postMessageString_color("Internal Error", TarvoColorRed);
        return;
    }
    const std::string path = vault->path();
    // The vault's path starts with "/", which the library call does not take: "/V" gives "V". An
    // empty path stays empty.
    const std::string name = path.empty() ? path : path.substr(1);
    resetRecvRate();

    const TarvoProcessKey key = core().nextObjectID();
    auto result = std::make_shared<int32_t>(0);
    TarvoDispatch::dispatch_asyncFor(
        key, std::nullopt, true, {},
        [=] {
            TarvoColorString::postMessageString_color("Cleaning up Vault /" + name + " ...", TarvoColorBlue);
            TarvoLib *lib = core().tarvoLib();
            *result = lib ? lib->libtarvo_cleanupevault(name) : -1;
            return *result == 0 ? 1 : -1;
        },
        [=] {
            const auto children = vault->childNodes();  // removeNode changes the list
            for (const auto &child : children)
                vault->removeNode(child);
            // The old children are removed first, then the fresh trash folder is made, then the
            // index paths are rebuilt over the new children, all before the file view reloads.
            TarvoCoreOparations::coreOparation_createTrashFolderForNewVault(vault);
            vault->fillIndexPath();
            TarvoNotification::postNotification_object_key(TarvoreloadFileView, &core(), std::nullopt);
            TarvoColorString::postMessageString_color("Successfully cleaned up Vault: /" + name, TarvoColorBlack);
            core().lastRecvRate().calc();
            if (postAction)
                postAction();
        },
        [=] {
            TarvoColorString::postMessageString_color("Error cleaning up Vault /" + name + " : " + errorText(*result),
                                                      TarvoColorRed);
        });
}

HistoryCollection::Reader TarvoHistoryOperations::historyReader()
{
    return [](const std::optional<std::string> &vault, TarvoDate from, TarvoDate to,
              std::function<void(std::vector<TarvoHistoryRecord>)> done) {
        // Each read gets a fresh array, so the first-read branch moves the records in whole. done
        // then receives them by move; a null done just drops them.
        auto records = std::make_shared<std::vector<TarvoHistoryRecord>>();
        coreOparation_readVaultHistory(vault, records, from, to, [records, done = std::move(done)] {
            if (done)
                done(std::move(*records));
        });
    };
}

}  // namespace halvane::history
