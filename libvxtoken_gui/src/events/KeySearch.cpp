/*
 * Runs the reader search for one key request and ends the insert-key dialog from a worker thread.
 * TokenSearchHandle guards the library's search handle with a mutex but waits outside it, so
 * cancel() can reach a search that is blocked in findNext. KeySearchThread::run waits for key
 * removal if needed, then for a key, and ends the dialog through the InsertDialogLink unless it
 * was cancelled. TaskInsertTokenDialog keeps the current thread and a searchEnded flag under
 * threadLock. It cuts the link on destruction, so threads that end late touch no dialog.
 */
#include "events/KeySearch.h"

#include <utility>

#include "dialogs/DialogTimeouts.h"
#include "tasks/TokenCalls.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

// ------------------------------------------------------------ the search

TokenSearchHandle::TokenSearchHandle(VXTokenContext context) : ctx(context) { holdsContext = vxtoken_addRef(ctx) == 0; }

// The search is destroyed before the context is released. The context reference is released only
// if the constructor's addRef returned 0.
TokenSearchHandle::~TokenSearchHandle()
{
    if (search != nullptr)
        vxtoken_destroySearch(search);
    if (holdsContext)
        vxtoken_releaseContext(ctx);
}

bool TokenSearchHandle::open()
{
    std::lock_guard<std::mutex> guard(lock);
    // A failed open leaves search null, so a later call tries again.
    if (search == nullptr)
        search = vxtoken_initSearchWithContextAndFlags(ctx, VXTOKEN_SEARCH_PCSC);
    return search != nullptr;
}

TokenInfo *TokenSearchHandle::findNext(long ms)
{
    void *handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        handle = search;
    }
    if (handle == nullptr)
        return nullptr;
    TokenInfo *info = vxtoken_findNextToken(handle, ms);
    // Only a non-null result replaces lastFound, so an empty search keeps the key found earlier.
    if (info != nullptr)
        lastFound.store(info);
    return info;
}

void TokenSearchHandle::cancel()
{
    std::lock_guard<std::mutex> guard(lock);
    if (search != nullptr)
        vxtoken_cancelSearch(search);
}

TokenInfo *TokenSearchHandle::found() { return lastFound.load(); }

// ------------------------------------------------------------ one search run

KeySearchThread::KeySearchThread(std::shared_ptr<TokenSearchHandle> s, std::shared_ptr<InsertDialogLink> l)
    : search(std::move(s)), link(std::move(l))
{}

KeySearchThread::~KeySearchThread() = default;

void KeySearchThread::run()
{
    const VXTokenContext ctx = search->context();
    const bool replace = tokenGetParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE) != 0;
    // If opening fails, findNext returns null and the run ends like a time-out, with -1.
    search->open();
    if (replace) {
        guiLog(VXLOGGER_DEBUG, "Waiting for current token removal\n");
        // The removal wait runs in steps of kRemovalStepMs so that cancellation is noticed between
        // steps; a nonzero return ends the wait.
        for (;;) {
            if (cancelled.load())
                return;
            if (vxtoken_waitContextTokenRemovalNonLocking(ctx, kRemovalStepMs) != 0)
                break;
        }
    }
    if (cancelled.load())
        return;
    result.store(0);
    guiLog(VXLOGGER_DEBUG, "waiting for the first token available\n");
    TokenInfo *info = search->findNext(static_cast<long>(scaledTimeoutMs(kKeySearchTimeoutMs)));
    // A stopped search ends without touching the dialog: whoever stopped it
    // is done with the dialog already.
    if (cancelled.load())
        return;
    if (info == nullptr) {
        guiLog(VXLOGGER_DEBUG, "Waiting for a token timed out\n");
        result.store(-1);
        // The link drops the call if the dialog has already gone.
        link->closeDialog(-1);
        return;
    }
    guiLog(VXLOGGER_DEBUG, "Using %s\n", info->name != nullptr ? info->name : "");
    result.store(1);
    link->closeDialog(1);
}

void KeySearchThread::cancel()
{
    guiLog(VXLOGGER_DEBUG, "BaseInsertTokenDialog::cancel");
    // The flag is set before the search is cancelled, so run sees it as soon as findNext returns.
    cancelled.store(true);
    search->cancel();
}

// ------------------------------------------------------------ the dialog

TaskInsertTokenDialog::TaskInsertTokenDialog(VXTokenContext context, std::shared_ptr<TokenSearchHandle> s)
    : InsertTokenDialog(context), search(std::move(s)), link(std::make_shared<InsertDialogLink>(this))
{}

TaskInsertTokenDialog::~TaskInsertTokenDialog()
{
    // The link is cut first so a thread that ends from here on cannot reach this dialog.
    link->cut();
    std::shared_ptr<KeySearchThread> running;
    {
        std::lock_guard<std::mutex> guard(threadLock);
        // Setting searchEnded keeps a startKeySearch that runs at the same time from storing a new
        // thread.
        searchEnded = true;
        running = std::move(current);
    }
    // The thread owns itself until it ends; it is only told to end, so the
    // main thread is not held up by a search that is slow to stop.
    if (running && !running->isFinished())
        running->cancel();
}

bool TaskInsertTokenDialog::isDialogNeeded()
{
    const VXTokenContext ctx = search->context();
    if (tokenGetParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE) != 0)
        return true;
    if (!search->open())
        return true;
    // A wait of 0 only asks what is already present.
    TokenInfo *info = search->findNext(0);
    if (info == nullptr)
        return true;
    // If the found key cannot be stored in the context, the user is still asked.
    return tokenSetParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info) != 0;
}

void TaskInsertTokenDialog::endSearch(unsigned ms)
{
    std::shared_ptr<KeySearchThread> running;
    {
        std::lock_guard<std::mutex> guard(threadLock);
        searchEnded = true;
        // The thread is copied, not moved, so the destructor can still cancel it later.
        running = current;
    }
    if (running)
        running->stop(ms);
}

void TaskInsertTokenDialog::startKeySearch()
{
    std::shared_ptr<KeySearchThread> previous;
    {
        std::lock_guard<std::mutex> guard(threadLock);
        // searchEnded is checked again after the previous thread has stopped. Stopping can take up
        // to kKeySearchStopMs, and endSearch or the destructor may have run in the meantime.
        if (searchEnded)
            return;
        previous = current;
    }
    // The previous run ended the previous showing; it is at its end.
    if (previous)
        previous->stop(kKeySearchStopMs);
    auto next = std::make_shared<KeySearchThread>(search, link);
    {
        std::lock_guard<std::mutex> guard(threadLock);
        if (searchEnded)
            return;
        current = next;
    }
    if (next->start() != 0) {
        // Without a search nothing would ever end the dialog.
        guiLog(VXLOGGER_ERROR, "key search could not start\n");
        closeDialog(-1);
    }
}

}  // namespace VEXLOR
