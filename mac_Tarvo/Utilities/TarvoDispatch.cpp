/*
 * Runs asynchronous operations in steps and keeps a shared table of the running ones, keyed by a
 * process key such as a tree node's represented key. runAsyncForKey adds the key to the
 * TarvoDispatchNotification table, then drives a TarvoProcessRun through a start step, a repeated
 * process step and a final or error step, each on the runner's queue for it. Before each step the
 * run checks that the table still holds its entry and that it was not rejected. Each entry belongs
 * to a group id; text, data and a final action are kept on the entry stored under that id, which
 * runs its final block and is removed when the group's last member leaves. runAsyncLoop is a
 * separate timer-driven wait for a condition.
 */
#include "TarvoDispatch.h"

#include "TarvoCore.h"
#include "TarvoLog.h"
#include "TarvoStepResult.h"

#include <atomic>
#include <exception>
#include <sstream>
#include <typeinfo>

namespace dispatch = halvane::dispatch;
using namespace std::chrono_literals;

namespace {

// Process-wide hooks and semaphore override, set through TarvoDispatch and read under hooksMutex
// from any queue.
std::mutex hooksMutex;
TarvoTerminationHooks *terminationHooks = nullptr;
dispatch::SemaphorePtr semaphoreOverride;

TarvoTerminationHooks *hooks()
{
    std::lock_guard lock(hooksMutex);
    return terminationHooks;
}

// An override from setSemaphore wins over the core's semaphore; the lock is released before the
// core is asked.
dispatch::SemaphorePtr operationSemaphore()
{
    {
        std::lock_guard lock(hooksMutex);
        if (semaphoreOverride)
            return semaphoreOverride;
    }
    return TarvoCore::sharedInstance().semaphore();
}

// Name and reason of the exception being handled.
std::pair<std::string, std::string> currentException()
{
    // Rethrowing the exception being handled sorts it by type; this must only be called inside a
    // catch block. typeid(...).name() gives implementation-defined text.
    try {
        throw;
    } catch (const std::exception &e) {
        return {typeid(e).name(), e.what()};
    } catch (...) {
        return {"unknown", "(none)"};
    }
}

// The group's data as the dump shows it: each record by its text, then the
// folders by their paths.
std::string describe(const TarvoProcessData &data)
{
    // Items are joined with ", "; a null record shows as an empty TarvoCoreOperationInfo().
    std::string text;
    const auto add = [&text](const std::string &item) { text += (text.empty() ? "" : ", ") + item; };
    for (const auto &record : data.records)
        add(record ? "TarvoCoreOperationInfo(" + record->msg + ")" : "TarvoCoreOperationInfo()");
    for (const auto &folder : data.storageFolders)
        add(folder);
    for (const auto &folder : data.localFolders)
        add(folder.path());
    return text;
}

// Runs on the main queue: at once on the main thread, else queued there.
void onMain(dispatch::Block block)
{
    // On the main thread the block runs before onMain returns; from elsewhere it runs later.
    if (dispatch::isMainThread())
        block();
    else
        dispatch::mainQueue()->async(std::move(block));
}

}  // namespace

// ---- table entry -------------------------------------------------------------

void TarvoDispatchNotificationObject::runFinalBlock()
{
    // The text is posted before the final action runs; either may be missing.
    if (finalText)
        finalText->post();
    if (finalAction)
        finalAction(finalData);
}

// ---- table -------------------------------------------------------------------

TarvoDispatchNotification &TarvoDispatchNotification::sharedInstance()
{
    // Never deleted, so steps still queued can reach it while the process exits.
    static TarvoDispatchNotification *table = new TarvoDispatchNotification;  // lives until the process ends
    return *table;
}

void TarvoDispatchNotification::postBusy(int64_t count)
{
    // Posts the busy count on the main queue; addProcess posts 1, a removal posts the table size,
    // which counts group entries too.
    TarvoNotification::postOnMainNotification_object_key(TarvoBusyProcess, this, count);
}

void TarvoDispatchNotification::countMember(TarvoProcessKey key, const TarvoDispatchEntryPtr &entry, bool added)
{
    // members_ counts, per group id, the entries stored under a key other than that id; empty
    // slots and the group's own entry are not counted. A count reaching 0 erases the id, which
    // removal reads as no member left.
    if (!entry || key == entry->processID)
        return;
    if (added) {
        ++members_[entry->processID];
    } else if (const auto it = members_.find(entry->processID); it != members_.end() && --it->second == 0) {
        members_.erase(it);
    }
}

TarvoDispatchEntryPtr TarvoDispatchNotification::addProcess(TarvoProcessKey key, std::optional<int64_t> processID)
{
    std::lock_guard lock(mutex_);
    // A process that a new one supersedes ends as if stopped, so that its
    // group does not wait for it for ever.
    if (const auto it = processDictionary_.find(key);
        it != processDictionary_.end() && (!processID || it->second->processID != *processID))
        removeProcessUnlocked(key, true);
    TarvoDispatchEntryPtr entry;
    // Without a given id the process gets a new one from numID_ and is the only member of its own
    // group.
    if (processID) {
        entry = TarvoDispatchNotificationObject::initWitProcessID(*processID);
    } else {
        const int64_t id = --numID_;
        entry = TarvoDispatchNotificationObject::initWitProcessID(id);
        // A separate object stored under the new id collects the group's text, data and final
        // action and runs them when the group ends.
        processDictionary_[id] = TarvoDispatchNotificationObject::initWitProcessID(id);
    }
    // The slot's old membership is dropped before the new one is counted, so re-adding key 10 with
    // the same id 5 leaves members_[5] at 1.
    auto &slot = processDictionary_[key];
    countMember(key, slot, false);
    slot = entry;
    countMember(key, slot, true);
    postBusy(1);
    // Callers keep the returned entry to tell later, through isCurrent, whether the key is still
    // theirs.
    return entry;
}

void TarvoDispatchNotification::removeProcessLocked(std::optional<TarvoProcessKey> key)
{
    std::lock_guard lock(mutex_);
    removeProcessUnlocked(key, true);
}

void TarvoDispatchNotification::removeProcessUnlocked(std::optional<TarvoProcessKey> key, bool runFinalBlock)
{
    // Callers outside the table hold the lock through runBlock; it is
    // recursive, so taking it again here costs nothing and guards the rest.
    std::lock_guard lock(mutex_);
    // An empty key drops every entry and group count without running any final block.
    if (!key) {
        processDictionary_.clear();
        members_.clear();
        return;
    }
    const auto it = processDictionary_.find(*key);
    if (it == processDictionary_.end())
        return;
    // Example: group 5 with entries under keys 5, 10 and 11, members_[5] = 2; removing 10 leaves 1
    // and the entry under 5 stays; removing 11 erases the count, runs the entry under 5 and erases
    // it. Removing key 5 itself erases it and then finds no group entry, so nothing runs.
    const int64_t id = it->second->processID;
    countMember(it->first, it->second, false);
    processDictionary_.erase(it);
    const auto headIt = processDictionary_.find(id);
    const TarvoDispatchEntryPtr head = headIt == processDictionary_.end() ? nullptr : headIt->second;
    const bool othersLeft = members_.count(id) != 0;
    if (head && !othersLeft) {
        // The final block runs with the table lock held; the lock is recursive, so the final
        // action may call back into the table. Action and data are then cleared so a run still
        // holding the entry no longer keeps them.
        if (runFinalBlock)
            head->runFinalBlock();
        head->finalAction = nullptr;
        head->finalData.reset();
        processDictionary_.erase(id);
    }
    postBusy(static_cast<int64_t>(processDictionary_.size()));
}

void TarvoDispatchNotification::removeEntry(TarvoProcessKey key, const TarvoDispatchEntryPtr &entry)
{
    std::lock_guard lock(mutex_);
    // A run superseded by a newer addProcess for the same key is not current any more, so it
    // cannot remove the newer entry.
    if (isCurrent(key, entry))
        removeProcessUnlocked(key, true);
}

bool TarvoDispatchNotification::isCurrent(TarvoProcessKey key, const TarvoDispatchEntryPtr &entry)
{
    std::lock_guard lock(mutex_);
    const auto it = processDictionary_.find(key);
    return it != processDictionary_.end() && it->second == entry;
}

std::optional<int64_t> TarvoDispatchNotification::processID(std::optional<TarvoProcessKey> key)
{
    if (!key)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = processDictionary_.find(*key);
    if (it == processDictionary_.end())
        return std::nullopt;
    // The key's group id; the data and text calls then address the entry stored under that id.
    return it->second->processID;
}

void TarvoDispatchNotification::rejectProcessFor(std::optional<TarvoProcessKey> key)
{
    if (!key)
        return;
    std::lock_guard lock(mutex_);
    const auto it = processDictionary_.find(*key);
    if (it != processDictionary_.end())
        it->second->rejected = true;
}

bool TarvoDispatchNotification::isProcessRejectedFor(std::optional<TarvoProcessKey> key)
{
    if (!key)
        return false;
    std::lock_guard lock(mutex_);
    const auto it = processDictionary_.find(*key);
    return it != processDictionary_.end() && it->second->rejected;
}

size_t TarvoDispatchNotification::rejectAllProcesses()
{
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (auto &[key, entry] : processDictionary_) {
        // Only entries under positive keys are marked and counted.
        if (key > 0) {
            entry->rejected = true;
            ++count;
        }
    }
    return count;
}

void TarvoDispatchNotification::textString_color_forProcessID(const std::string &text, const std::string &color,
                                                              int64_t processID)
{
    std::lock_guard lock(mutex_);
    const auto it = processDictionary_.find(processID);
    if (it != processDictionary_.end())
        it->second->finalText = TarvoColorString(text, color);
}

template <typename Add> void TarvoDispatchNotification::changeData(int64_t processID, Add add)
{
    // Data is created empty on first use and changed under the lock; a group id with no entry is
    // ignored.
    std::lock_guard lock(mutex_);
    const auto it = processDictionary_.find(processID);
    if (it == processDictionary_.end())
        return;
    auto &data = it->second->finalData;
    if (!data)
        data = TarvoProcessData{};
    add(*data);
}

void TarvoDispatchNotification::addDataObject_forProcessID(const TarvoCoreOperationInfoPtr &record, int64_t processID)
{
    changeData(processID, [&](TarvoProcessData &data) { data.records.push_back(record); });
}

void TarvoDispatchNotification::addDataObject_forProcessID(const std::string &storageFolder, int64_t processID)
{
    changeData(processID, [&](TarvoProcessData &data) { data.storageFolders.push_back(storageFolder); });
}

void TarvoDispatchNotification::addDataObject_forProcessID(const TarvoLocalTarget &localFolder, int64_t processID)
{
    changeData(processID, [&](TarvoProcessData &data) { data.localFolders.push_back(localFolder); });
}

void TarvoDispatchNotification::addDataObject_forProcessID(std::nullopt_t, int64_t processID)
{
    // Replaces any collected data with an empty set rather than removing it.
    changeData(processID, [](TarvoProcessData &data) { data = TarvoProcessData{}; });
}

std::optional<TarvoProcessData> TarvoDispatchNotification::getDataObjectsForProcessID(int64_t processID)
{
    std::lock_guard lock(mutex_);
    const auto it = processDictionary_.find(processID);
    if (it == processDictionary_.end())
        return std::nullopt;
    // A copy taken under the lock.
    return it->second->finalData;
}

TarvoCoreOperationInfoPtr TarvoDispatchNotification::firstRecordForProcessID(int64_t processID)
{
    std::lock_guard lock(mutex_);
    const auto it = processDictionary_.find(processID);
    if (it == processDictionary_.end() || !it->second->finalData)
        return nullptr;
    return it->second->finalData->firstRecord();
}

void TarvoDispatchNotification::setFinalAction_forProcessID(TarvoFinalAction action, int64_t processID)
{
    std::lock_guard lock(mutex_);
    const auto it = processDictionary_.find(processID);
    if (it != processDictionary_.end())
        it->second->finalAction = std::move(action);
}

bool TarvoDispatchNotification::runBlock(const std::function<bool()> &block)
{
    // Runs the block under the table lock, so several table calls inside it see no change from
    // other threads in between; no block gives false.
    std::lock_guard lock(mutex_);
    return block ? block() : false;
}

size_t TarvoDispatchNotification::numProcesses()
{
    std::lock_guard lock(mutex_);
    return processDictionary_.size();
}

void TarvoDispatchNotification::dump()
{
    std::lock_guard lock(mutex_);
    TLogInfo("=====TarvoDispatchNotification:dump========");
    for (const auto &[key, entry] : processDictionary_) {
        if (entry->finalData) {
            const std::string data = describe(*entry->finalData);
            TLogInfo("key=%lld  processID=%lld  data=(%s)", static_cast<long long>(key),
                     static_cast<long long>(entry->processID), data.c_str());
        } else {
            TLogInfo("key=%lld  processID=%lld", static_cast<long long>(key), static_cast<long long>(entry->processID));
        }
    }
    TLogInfo("%s", std::string(41, '=').c_str());
}

void TarvoDispatchNotification::cleanup()
{
    std::lock_guard lock(mutex_);
    // Empties the table without running any final block.
    processDictionary_.clear();
    members_.clear();
}

// ---- one process -------------------------------------------------------------

namespace {

// The state that the steps of one process share; the steps keep it (and
// through it the runner) alive until the process has ended.
struct TarvoProcessRun : std::enable_shared_from_this<TarvoProcessRun> {
    // Holding the runner keeps its queues alive while steps are pending.
    std::shared_ptr<TarvoDispatch> runner;
    TarvoProcessKey key = 0;
    TarvoDispatchEntryPtr entry;
    TarvoStartBlock startBlock;
    TarvoProcessBlock processBlock;
    TarvoStepBlock finalBlock;
    TarvoStepBlock errorBlock;
    dispatch::SemaphorePtr semaphore;  // none without the semaphore flag
    // Set once a unit was acquired; exchange(false) in releaseSemaphore makes the release happen
    // at most once, whichever path ends the run.
    std::atomic<bool> semaphoreHeld{false};

    TarvoDispatchNotification &table() { return TarvoDispatchNotification::sharedInstance(); }
    // A run stops acting once the table no longer holds its own entry under its key, that is after
    // it was superseded or stopped.
    bool current() { return table().isCurrent(key, entry); }
    bool rejected()
    {
        // Checked under the table lock, so the entry cannot be replaced between the currency check
        // and the read of the flag.
        return table().runBlock([this] { return current() && entry->rejected; });
    }

    void releaseSemaphore()
    {
        if (semaphore && semaphoreHeld.exchange(false))
            semaphore->signal();
    }
    // Ends the process without a final or error step.
    void endHere()
    {
        releaseSemaphore();
        auto self = shared_from_this();
        // The removal happens on the main queue, at once when already there.
        onMain([self] { self->table().removeEntry(self->key, self->entry); });
    }

    void queueProcessStep()
    {
        auto self = shared_from_this();
        runner->queueProcess()->async([self] { self->processStep(); });
    }
    void queueFinalStep()
    {
        auto self = shared_from_this();
        runner->queueFinal()->async([self] { self->finalStep(); });
    }
    void queueErrorStep()
    {
        auto self = shared_from_this();
        runner->queueError()->async([self] { self->errorStep(); });
    }
    void errorPath()
    {
        // A run no longer current only returns its semaphore unit; its key's table slot is no
        // longer its own to remove.
        if (!current())
            releaseSemaphore();
        else if (errorBlock)
            queueErrorStep();
        else
            endHere();
    }
    void successPath()
    {
        if (!current())
            releaseSemaphore();
        else if (finalBlock)
            queueFinalStep();
        else
            endHere();
    }

    void startStep()
    {
        if (!current()) {
            releaseSemaphore();
            return;
        }
        bool goOn = false;
        // An exception from the start block is logged and counts as a false return.
        try {
            goOn = startBlock();
        } catch (...) {
            const auto [name, reason] = currentException();
            TLogError("runAsync strtBlock exception:%s  reason: %s", name.c_str(), reason.c_str());
            goOn = false;
        }
        // A false start or a rejection during start takes the error path.
        if (!goOn || rejected()) {
            errorPath();
            return;
        }
        // Checked again because the start block itself may have stopped or superseded the process.
        if (!current()) {
            releaseSemaphore();
            return;
        }
        if (processBlock)
            queueProcessStep();
        else
            successPath();
    }

    void processStep()
    {
        if (!current()) {
            releaseSemaphore();
            return;
        }
        if (rejected()) {
            errorPath();
            return;
        }
        // Any result other than TarvoStepFailed or TarvoStepDone means not finished: the step is
        // queued again, so the block is polled until it reports done or failed.
        int32_t result = TarvoStepFailed;
        try {
            result = processBlock();
        } catch (...) {
            const auto [name, reason] = currentException();
            TLogError("runAsync process exception:%s  reason: %s", name.c_str(), reason.c_str());
            result = TarvoStepFailed;
        }
        // A rejection during the block overrides whatever it returned.
        if (rejected())
            result = TarvoStepFailed;
        if (result == TarvoStepFailed) {
            errorPath();
        } else if (result == TarvoStepDone) {
            successPath();
        } else if (current()) {
            queueProcessStep();
        } else {
            releaseSemaphore();
        }
    }

    void finalStep()
    {
        // The unit is returned before the final block runs, so the next waiting operation can
        // start meanwhile.
        releaseSemaphore();
        if (!current())
            return;
        // A process rejected after its last process step runs the error block instead of the final
        // block.
        if (rejected()) {
            if (errorBlock)
                errorBlock();
        } else if (finalBlock) {
            finalBlock();
        }
        // removeEntry removes the entry only while it is still this run's.
        table().removeEntry(key, entry);
    }

    void errorStep()
    {
        releaseSemaphore();
        if (!current())
            return;
        if (errorBlock)
            errorBlock();
        table().removeEntry(key, entry);
    }
};

}  // namespace

// ---- runner ------------------------------------------------------------------

TarvoDispatch::TarvoDispatch()
    : queueWait_(dispatch::globalQueue(dispatch::Priority::Default)), queueStart_(dispatch::mainQueue()),
      queueProcess_(dispatch::mainQueue()), queueFinal_(dispatch::mainQueue()), queueError_(dispatch::mainQueue())
{}

// Runs use shared_from_this, so a runner must be owned by a shared_ptr; init gives one with the
// wait queue on the default global queue and every step queue on the main queue.
std::shared_ptr<TarvoDispatch> TarvoDispatch::init() { return std::shared_ptr<TarvoDispatch>(new TarvoDispatch); }

std::shared_ptr<TarvoDispatch> TarvoDispatch::initWithDefaultQueues()
{
    auto runner = init();
    // Process steps move to the core's communication queue; start, final and error stay on the
    // main queue.
    runner->setQueueProcess(TarvoCore::sharedInstance().tarvoCommunicationQueue());
    return runner;
}

std::shared_ptr<TarvoDispatch> TarvoDispatch::initWithFinalQueue(dispatch::QueuePtr queue)
{
    auto runner = init();
    runner->setQueueFinal(std::move(queue));
    return runner;
}

#define TARVO_QUEUE_ACCESSORS(Name, field)                                                                             \
    dispatch::QueuePtr TarvoDispatch::Name() const                                                                     \
    {                                                                                                                  \
        std::lock_guard lock(queuesMutex_);                                                                            \
        return field;                                                                                                  \
    }
// Each step reads its queue when it is queued, so a queue changed during a run affects only later
// steps.
TARVO_QUEUE_ACCESSORS(queueWait, queueWait_)
TARVO_QUEUE_ACCESSORS(queueStart, queueStart_)
TARVO_QUEUE_ACCESSORS(queueProcess, queueProcess_)
TARVO_QUEUE_ACCESSORS(queueFinal, queueFinal_)
TARVO_QUEUE_ACCESSORS(queueError, queueError_)
#undef TARVO_QUEUE_ACCESSORS

void TarvoDispatch::setQueueWait(dispatch::QueuePtr queue)
{
    std::lock_guard lock(queuesMutex_);
    queueWait_ = std::move(queue);
}
void TarvoDispatch::setQueueStart(dispatch::QueuePtr queue)
{
    std::lock_guard lock(queuesMutex_);
    queueStart_ = std::move(queue);
}
void TarvoDispatch::setQueueProcess(dispatch::QueuePtr queue)
{
    std::lock_guard lock(queuesMutex_);
    queueProcess_ = std::move(queue);
}
void TarvoDispatch::setQueueFinal(dispatch::QueuePtr queue)
{
    std::lock_guard lock(queuesMutex_);
    queueFinal_ = std::move(queue);
}
void TarvoDispatch::setQueueError(dispatch::QueuePtr queue)
{
    std::lock_guard lock(queuesMutex_);
    queueError_ = std::move(queue);
}

void TarvoDispatch::setTerminationHooks(TarvoTerminationHooks *newHooks)
{
    std::lock_guard lock(hooksMutex);
    terminationHooks = newHooks;
}

void TarvoDispatch::setSemaphore(dispatch::SemaphorePtr semaphore)
{
    std::lock_guard lock(hooksMutex);
    semaphoreOverride = std::move(semaphore);
}

void TarvoDispatch::installLibraryHook()
{
    // Before the library starts or ends, every process under a positive key is marked rejected, so
    // running ones take the error path at their next check.
    TarvoCore::sharedInstance().setBeforeLibraryStartOrEnd(
        [] { TarvoDispatchNotification::sharedInstance().rejectAllProcesses(); });
}

void TarvoDispatch::runAsyncForKey(std::optional<TarvoProcessKey> key, std::optional<int64_t> processID, bool semaphore,
                                   TarvoStartBlock startBlock, TarvoProcessBlock processBlock,
                                   TarvoStepBlock finalBlock, TarvoStepBlock errorBlock)
{
    if (!key) {
        TLogError("Internal error: can not start runAsyncForKey: no key");
        return;
    }
    auto run = std::make_shared<TarvoProcessRun>();
    run->runner = shared_from_this();
    run->key = *key;
    run->startBlock = std::move(startBlock);
    run->processBlock = std::move(processBlock);
    run->finalBlock = std::move(finalBlock);
    run->errorBlock = std::move(errorBlock);
    // The semaphore is fetched now; a later setSemaphore does not affect this run.
    if (semaphore)
        run->semaphore = operationSemaphore();
    // The entry is in the table before any step is queued, so the first step finds itself current.
    run->entry = TarvoDispatchNotification::sharedInstance().addProcess(*key, processID);

    // The semaphore is taken without parking a thread: the step is queued on
    // its queue once a unit is free, so neither the main queue nor the
    // communication queue ever waits for it.
    auto queueFirst = [run](const dispatch::QueuePtr &queue, dispatch::Block step) {
        if (run->semaphore) {
            run->semaphore->acquireAsync(queue, [run, step = std::move(step)] {
                run->semaphoreHeld = true;
                step();
            });
        } else {
            queue->async(std::move(step));
        }
    };
    // The first block present decides where the run starts; with only a final block it is queued
    // directly without the semaphore, so semaphoreHeld stays false and finalStep releases nothing.
    if (run->startBlock)
        queueFirst(queueStart(), [run] { run->startStep(); });
    else if (run->processBlock)
        queueFirst(queueProcess(), [run] { run->processStep(); });
    else if (run->finalBlock)
        queueFinal()->async([run] { run->finalStep(); });
}

void TarvoDispatch::runAsyncLoop(std::function<bool()> condition, uint32_t timeout, TarvoStepBlock startBlock,
                                 TarvoStepBlock processBlock, TarvoStepBlock finalBlock, TarvoStepBlock errorBlock)
{
    auto self = shared_from_this();
    bool holds = false;
    // The condition is checked once, synchronously on the wait queue; if it already holds, only
    // the final block is queued and no timer is made.
    queueWait()->sync([&] { holds = condition && condition(); });
    if (holds) {
        if (finalBlock)
            queueFinal()->async(finalBlock);
        return;
    }
    // Shared by both timer handlers; its mutex keeps a tick and the cancel handler from working on
    // it at once.
    struct LoopState {
        std::mutex mutex;
        dispatch::TimerPtr timer;
        uint32_t ticks = 0;
        bool done = false;
    };
    auto state = std::make_shared<LoopState>();
    state->timer = dispatch::TimerSource::create(queueWait());
    // Without a timer the loop cannot run; the termination hooks, if set, end the application with
    // an alert.
    if (!state->timer) {
        if (auto *h = hooks())
            h->terminateWithAlert("TarvoCore(Dispatch): waitOn: Internal error");
        return;
    }
    // Fires at once, then every second, with 7000 ns of leeway.
    state->timer->setTimer(0ns, 1s, 7000ns);
    state->timer->setEventHandler([self, state, condition, timeout, startBlock, processBlock] {
        std::lock_guard lock(state->mutex);
        // Ignores a tick delivered after the timer was cancelled.
        if (!state->timer || state->timer->isCancelled())
            return;
        if (condition && condition()) {
            state->done = true;
            state->timer->cancel();
            return;
        }
        // A nonzero termination code ends the loop as a failure, so the error block runs.
        if (auto *h = hooks(); h && h->terminationCode() != 0) {
            state->timer->cancel();
            return;
        }
        // Example with timeout 3: the first tick queues the start block (ticks 1), the next two
        // queue the process block (ticks 2 and 3), the fourth makes ticks 4 > 3 and cancels
        // without done, so the error block runs. Timeout 0 never cancels by count.
        if (state->ticks == 0) {
            state->ticks = 1;
            if (startBlock)
                self->queueStart()->async(startBlock);
            return;
        }
        if (timeout != 0 && ++state->ticks > timeout) {
            state->timer->cancel();
            return;
        }
        if (processBlock)
            self->queueProcess()->async(processBlock);
    });
    state->timer->setCancelHandler([self, state, finalBlock, errorBlock] {
        bool done;
        {
            std::lock_guard lock(state->mutex);
            done = state->done;
            // Dropping the timer breaks the cycle timer, handler, state, timer, so the loop's
            // objects can be freed.
            state->timer.reset();  // the loop has ended: nothing keeps the timer any more
        }
        // Undoes the blockTermination(true) made when the loop started.
        dispatch::mainQueue()->async([] {
            if (auto *h = hooks())
                h->blockTermination(false);
        });
        if (done) {
            if (finalBlock)
                self->queueFinal()->async(finalBlock);
        } else if (errorBlock) {
            self->queueError()->async(errorBlock);
        }
    });
    // Termination is blocked while the loop waits; the cancel handler lifts it.
    if (auto *h = hooks())
        h->blockTermination(true);
    state->timer->resume();
}

// ---- class operations ----------------------------------------------------------

std::optional<TarvoProcessKey> TarvoDispatch::keyForObject(const TarvoTreeNodePtr &node)
{
    if (!node)
        return std::nullopt;
    // The node's represented key serves as the process key; a null node yields none, which the
    // callers refuse.
    return static_cast<TarvoProcessKey>(node->representedKey());
}

void TarvoDispatch::dispatch_asyncFor(const TarvoTreeNodePtr &node, std::optional<int64_t> processID, bool semaphore,
                                      TarvoStartBlock startBlock, TarvoProcessBlock processBlock,
                                      TarvoStepBlock finalBlock, TarvoStepBlock errorBlock)
{
    if (!node) {
        TLogError("Internal error: can not start dispatch_asyncFor: no object");
        return;
    }
    // Each call makes a new runner with the default queues.
    initWithDefaultQueues()->runAsyncForKey(keyForObject(node), processID, semaphore, std::move(startBlock),
                                            std::move(processBlock), std::move(finalBlock), std::move(errorBlock));
}

void TarvoDispatch::dispatch_asyncFor(std::optional<TarvoProcessKey> key, std::optional<int64_t> processID,
                                      bool semaphore, TarvoStartBlock startBlock, TarvoProcessBlock processBlock,
                                      TarvoStepBlock finalBlock, TarvoStepBlock errorBlock)
{
    if (!key) {
        TLogError("Internal error: can not start dispatch_asyncFor: no object");
        return;
    }
    initWithDefaultQueues()->runAsyncForKey(key, processID, semaphore, std::move(startBlock), std::move(processBlock),
                                            std::move(finalBlock), std::move(errorBlock));
}

std::optional<int64_t> TarvoDispatch::processIDforObject(std::optional<TarvoProcessKey> key)
{
    return TarvoDispatchNotification::sharedInstance().processID(key);
}

void TarvoDispatch::rejectProcessFor(std::optional<TarvoProcessKey> key)
{
    TarvoDispatchNotification::sharedInstance().rejectProcessFor(key);
}

bool TarvoDispatch::isProcessRejectedFor(std::optional<TarvoProcessKey> key)
{
    return TarvoDispatchNotification::sharedInstance().isProcessRejectedFor(key);
}

void TarvoDispatch::stopAsync(std::optional<TarvoProcessKey> key)
{
    // Always runs the group's final block when the last member leaves; cancelProcess_runFinalBlock
    // lets the caller skip it.
    if (key)
        TarvoDispatchNotification::sharedInstance().removeProcessLocked(key);
}

void TarvoDispatch::cancelProcess_runFinalBlock(std::optional<TarvoProcessKey> key, bool runFinalBlock)
{
    // removeProcessUnlocked takes the table lock itself, so this is also safe to call without
    // holding it.
    if (key)
        TarvoDispatchNotification::sharedInstance().removeProcessUnlocked(key, runFinalBlock);
}

bool TarvoDispatch::dispatch_block(const std::function<bool()> &block)
{
    return TarvoDispatchNotification::sharedInstance().runBlock(block);
}

void TarvoDispatch::setText_forObject(const std::string &text, std::optional<TarvoProcessKey> key)
{
    // Text, data and final actions go through the key's group id to the group's entry and show
    // when the whole group ends; a key not in the table is ignored.
    if (const auto id = processIDforObject(key))
        TarvoDispatchNotification::sharedInstance().textString_color_forProcessID(text, TarvoColorBlack, *id);
}

void TarvoDispatch::addData_forObject(const TarvoCoreOperationInfoPtr &record, std::optional<TarvoProcessKey> key)
{
    if (const auto id = processIDforObject(key))
        TarvoDispatchNotification::sharedInstance().addDataObject_forProcessID(record, *id);
}

void TarvoDispatch::addData_forObject(const std::string &storageFolder, std::optional<TarvoProcessKey> key)
{
    if (const auto id = processIDforObject(key))
        TarvoDispatchNotification::sharedInstance().addDataObject_forProcessID(storageFolder, *id);
}

void TarvoDispatch::addData_forObject(const TarvoLocalTarget &localFolder, std::optional<TarvoProcessKey> key)
{
    if (const auto id = processIDforObject(key))
        TarvoDispatchNotification::sharedInstance().addDataObject_forProcessID(localFolder, *id);
}

void TarvoDispatch::addData_forObject(std::nullopt_t none, std::optional<TarvoProcessKey> key)
{
    if (const auto id = processIDforObject(key))
        TarvoDispatchNotification::sharedInstance().addDataObject_forProcessID(none, *id);
}

std::optional<TarvoProcessData> TarvoDispatch::dataForObject(std::optional<TarvoProcessKey> key)
{
    if (const auto id = processIDforObject(key))
        return TarvoDispatchNotification::sharedInstance().getDataObjectsForProcessID(*id);
    return std::nullopt;
}

TarvoCoreOperationInfoPtr TarvoDispatch::infoForObject(std::optional<TarvoProcessKey> key)
{
    if (const auto id = processIDforObject(key))
        return TarvoDispatchNotification::sharedInstance().firstRecordForProcessID(*id);
    return nullptr;
}

void TarvoDispatch::setFinalAction_forObject(TarvoFinalAction action, std::optional<TarvoProcessKey> key)
{
    if (const auto id = processIDforObject(key))
        TarvoDispatchNotification::sharedInstance().setFinalAction_forProcessID(std::move(action), *id);
}

size_t TarvoDispatch::numProcesses() { return TarvoDispatchNotification::sharedInstance().numProcesses(); }

void TarvoDispatch::dump() { TarvoDispatchNotification::sharedInstance().dump(); }

// Empties the table without final blocks; pending runs then find themselves no longer current and
// stop.
void TarvoDispatch::cleanup() { TarvoDispatchNotification::sharedInstance().cleanup(); }
