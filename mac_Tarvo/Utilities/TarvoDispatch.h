// The asynchronous process runner of the storage application. Every storage
// operation runs as a process: a start step, a process step repeated until
// it reports finished (1) or failed (-1), then a final or an error step,
// each on its own queue. The process table names each running process by
// the object key it works on; processes can share a process ID so that one
// final action runs when the last of the group has ended. A process can be
// rejected (it ends through its error block at its next step) or stopped
// (its entry goes at once and its queued steps do nothing). Processes that
// change the storage take the core's operation semaphore, so only one of
// them works at a time. Beside processes, a timed loop tests a condition
// once a second until it holds or its ticks run out.
//
// Every entry removal that a step makes happens on the main queue, and
// "TarvoBusyProcess" is posted there, because its observers are widgets.
#ifndef TARVO_DISPATCH_H
#define TARVO_DISPATCH_H

#include "TarvoCoreObject.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoLocalFolder.h"
#include "TarvoNotification.h"

#include "platform/dispatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Keys of the process table: positive object keys name processes, negative
// process IDs name group heads.
using TarvoProcessKey = int64_t;

// What a group of processes gathers for its final action: the operation's
// record and the folders the operation went through.
struct TarvoProcessData {
    // The operation's records in the order added: the steps work on the
    // first, the summaries read the last.
    std::vector<TarvoCoreOperationInfoPtr> records;
    // Storage paths of the source folders a copy enumerated, a folder
    // before its subfolders.
    std::vector<std::string> storageFolders;
    // Local folders an upload read, a folder before its subfolders: an
    // upload that moves removes those it left empty.
    std::vector<TarvoLocalTarget> localFolders;

    // The first and the last record, or none.
    TarvoCoreOperationInfoPtr firstRecord() const { return records.empty() ? nullptr : records.front(); }
    TarvoCoreOperationInfoPtr lastRecord() const { return records.empty() ? nullptr : records.back(); }
};

using TarvoStartBlock = std::function<bool()>;
using TarvoProcessBlock = std::function<int32_t()>;
using TarvoStepBlock = std::function<void()>;
using TarvoFinalAction = std::function<void(const std::optional<TarvoProcessData> &data)>;

// What the runner needs of the application frame: whether a termination is
// under way, holding a termination while a timed loop runs, and ending the
// application with an alert.
class TarvoTerminationHooks {
public:
    virtual ~TarvoTerminationHooks() = default;
    virtual int terminationCode() = 0;
    virtual void blockTermination(bool block) = 0;
    virtual void terminateWithAlert(const std::string &text) = 0;
};

// One entry of the process table.
class TarvoDispatchNotificationObject {
public:
    explicit TarvoDispatchNotificationObject(int64_t processID) : processID(processID) {}
    static std::shared_ptr<TarvoDispatchNotificationObject> initWitProcessID(int64_t processID)
    {
        return std::make_shared<TarvoDispatchNotificationObject>(processID);
    }
    // Posts the final text, then calls the final action with the data.
    void runFinalBlock();

    int64_t processID;
    TarvoFinalAction finalAction;
    std::optional<TarvoColorString> finalText;
    std::optional<TarvoProcessData> finalData;
    bool rejected = false;
};
using TarvoDispatchEntryPtr = std::shared_ptr<TarvoDispatchNotificationObject>;

// The table of running processes and group heads (one per application).
class TarvoDispatchNotification {
public:
    static TarvoDispatchNotification &sharedInstance();

    // Registers key for a process; without a process ID a new group is made
    // (IDs -1, -2, ...) with its head under the ID. Replaces an entry the key
    // already has. Returns the process's entry.
    TarvoDispatchEntryPtr addProcess(TarvoProcessKey key, std::optional<int64_t> processID);
    // Removes key's entry (or all entries for none) under the lock, running
    // the group's final action when it was the group's last process.
    void removeProcessLocked(std::optional<TarvoProcessKey> key);
    void removeProcessUnlocked(std::optional<TarvoProcessKey> key, bool runFinalBlock);
    // As removeProcessLocked, but only when key's entry is still entry (a
    // later process for the same key keeps its own).
    void removeEntry(TarvoProcessKey key, const TarvoDispatchEntryPtr &entry);
    // True when entry is still key's entry.
    bool isCurrent(TarvoProcessKey key, const TarvoDispatchEntryPtr &entry);

    std::optional<int64_t> processID(std::optional<TarvoProcessKey> key);
    void rejectProcessFor(std::optional<TarvoProcessKey> key);
    bool isProcessRejectedFor(std::optional<TarvoProcessKey> key);
    // Rejects every process entry; returns how many were marked.
    size_t rejectAllProcesses();

    void textString_color_forProcessID(const std::string &text, const std::string &color, int64_t processID);
    // Appends to the group's data (made on first use); none empties it.
    void addDataObject_forProcessID(const TarvoCoreOperationInfoPtr &record, int64_t processID);
    void addDataObject_forProcessID(const std::string &storageFolder, int64_t processID);
    void addDataObject_forProcessID(const TarvoLocalTarget &localFolder, int64_t processID);
    void addDataObject_forProcessID(std::nullopt_t none, int64_t processID);
    std::optional<TarvoProcessData> getDataObjectsForProcessID(int64_t processID);
    // The group's first operation record, read in place: the steps ask for
    // it once per file, and the group's folders need not be copied for it.
    TarvoCoreOperationInfoPtr firstRecordForProcessID(int64_t processID);
    void setFinalAction_forProcessID(TarvoFinalAction action, int64_t processID);

    // Runs block at once on the calling thread under the table lock.
    bool runBlock(const std::function<bool()> &block);
    size_t numProcesses();
    void dump();
    // Empties the table; nothing runs and nothing is posted.
    void cleanup();

private:
    TarvoDispatchNotification() = default;
    void postBusy(int64_t count);
    // Runs add on the group's data (made on first use) under the lock.
    template <typename Add> void changeData(int64_t processID, Add add);

    std::recursive_mutex mutex_;
    std::map<TarvoProcessKey, TarvoDispatchEntryPtr> processDictionary_;
    // For each process ID, how many entries under other keys carry it: a
    // group ends when its last member leaves, told without a walk of the
    // whole table (a large upload holds one entry per file).
    std::unordered_map<int64_t, size_t> members_;
    void countMember(TarvoProcessKey key, const TarvoDispatchEntryPtr &entry, bool added);
    int64_t numID_ = 0;
};

class TarvoDispatch : public std::enable_shared_from_this<TarvoDispatch> {
public:
    // Every step on the main queue, the loop on the default global queue.
    static std::shared_ptr<TarvoDispatch> init();
    // Process steps on the core's communication queue, the rest as init().
    static std::shared_ptr<TarvoDispatch> initWithDefaultQueues();
    static std::shared_ptr<TarvoDispatch> initWithFinalQueue(halvane::dispatch::QueuePtr queue);

    // Starts a process for a tree node (its object key) or for a number key,
    // on a runner with the default queues. No object: an error is logged and
    // nothing runs.
    static void dispatch_asyncFor(const TarvoTreeNodePtr &node, std::optional<int64_t> processID, bool semaphore,
                                  TarvoStartBlock startBlock, TarvoProcessBlock processBlock, TarvoStepBlock finalBlock,
                                  TarvoStepBlock errorBlock);
    static void dispatch_asyncFor(std::optional<TarvoProcessKey> key, std::optional<int64_t> processID, bool semaphore,
                                  TarvoStartBlock startBlock, TarvoProcessBlock processBlock, TarvoStepBlock finalBlock,
                                  TarvoStepBlock errorBlock);

    static std::optional<TarvoProcessKey> keyForObject(const TarvoTreeNodePtr &node);
    static std::optional<int64_t> processIDforObject(std::optional<TarvoProcessKey> key);
    static void rejectProcessFor(std::optional<TarvoProcessKey> key);
    static bool isProcessRejectedFor(std::optional<TarvoProcessKey> key);
    static void stopAsync(std::optional<TarvoProcessKey> key);
    static void cancelProcess_runFinalBlock(std::optional<TarvoProcessKey> key, bool runFinalBlock);
    static bool dispatch_block(const std::function<bool()> &block);
    static void setText_forObject(const std::string &text, std::optional<TarvoProcessKey> key);
    // Appends to the group's data; none empties it.
    static void addData_forObject(const TarvoCoreOperationInfoPtr &record, std::optional<TarvoProcessKey> key);
    static void addData_forObject(const std::string &storageFolder, std::optional<TarvoProcessKey> key);
    static void addData_forObject(const TarvoLocalTarget &localFolder, std::optional<TarvoProcessKey> key);
    static void addData_forObject(std::nullopt_t none, std::optional<TarvoProcessKey> key);
    static std::optional<TarvoProcessData> dataForObject(std::optional<TarvoProcessKey> key);
    // The first operation record of the group, or none.
    static TarvoCoreOperationInfoPtr infoForObject(std::optional<TarvoProcessKey> key);
    static void setFinalAction_forObject(TarvoFinalAction action, std::optional<TarvoProcessKey> key);
    static size_t numProcesses();
    static void dump();
    static void cleanup();

    // The application frame's hooks (none: no termination is ever under way).
    static void setTerminationHooks(TarvoTerminationHooks *hooks);
    // The semaphore of processes started with the semaphore flag; by default
    // the core's operation semaphore.
    static void setSemaphore(halvane::dispatch::SemaphorePtr semaphore);
    // Makes the core reject every running process before it starts or ends
    // the storage library, so that those processes end through their error
    // blocks instead of calling into a library that is going away.
    static void installLibraryHook();

    void runAsyncForKey(std::optional<TarvoProcessKey> key, std::optional<int64_t> processID, bool semaphore,
                        TarvoStartBlock startBlock, TarvoProcessBlock processBlock, TarvoStepBlock finalBlock,
                        TarvoStepBlock errorBlock);
    // The timed loop: condition once at once, then once a second; timeout
    // counts ticks (0: no limit).
    void runAsyncLoop(std::function<bool()> condition, uint32_t timeout, TarvoStepBlock startBlock,
                      TarvoStepBlock processBlock, TarvoStepBlock finalBlock, TarvoStepBlock errorBlock);

    halvane::dispatch::QueuePtr queueWait() const;
    halvane::dispatch::QueuePtr queueStart() const;
    halvane::dispatch::QueuePtr queueProcess() const;
    halvane::dispatch::QueuePtr queueFinal() const;
    halvane::dispatch::QueuePtr queueError() const;
    void setQueueWait(halvane::dispatch::QueuePtr queue);
    void setQueueStart(halvane::dispatch::QueuePtr queue);
    void setQueueProcess(halvane::dispatch::QueuePtr queue);
    void setQueueFinal(halvane::dispatch::QueuePtr queue);
    void setQueueError(halvane::dispatch::QueuePtr queue);

private:
    TarvoDispatch();
    mutable std::mutex queuesMutex_;
    halvane::dispatch::QueuePtr queueWait_, queueStart_, queueProcess_, queueFinal_, queueError_;
};

#endif
