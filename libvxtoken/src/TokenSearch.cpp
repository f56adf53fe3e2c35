// The exported key search and the waits for a key's removal.
#include "TokenSearch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "ContextData.h"
#include "IPTokenFinder.h"
#include "TokenDevice.h"
#include "TokenHandle.h"
#include "TokenRemoval.h"
#include "log.h"
#include "vxtoken/search.h"

namespace vxtoken {

namespace {

// Every search call gets at least 200 ms in total, spent in turns of at most 100 ms per finder.
const long minimumSearchMs = 200;
const long sliceMs = 100;

std::mutex makerLock;
FinderMaker finderMaker;

// The maker is copied under the lock and called outside it, so a slow maker does not hold the
// lock, and a maker swapped meanwhile does not affect this call.
TokenFinder *newFinder(unsigned kind)
{
    FinderMaker current;
    {
        std::lock_guard<std::mutex> guard(makerLock);
        current = finderMaker;
    }
    try {
        if (current)
            return current(kind);
        // Any kind other than kSearchPCSC gets the built-in network finder.
        return kind == kSearchPCSC ? newPCSCTokenFinder() : newIPTokenFinder();
    } catch (...) {
        return nullptr;
    }
}

// A finder whose init fails is still kept, after a warning; only a finder that could not be made
// at all is left out.
void addFinder(TokenSearch *search, unsigned kind)
{
    std::unique_ptr<TokenFinder> finder(newFinder(kind));
    if (!finder)
        return;
    if (finder->init(search->flags) != 0)
        warning("Key finder could not be prepared: %s", finder->getError());
    search->finders.push_back(std::move(finder));
}

// Each finder gets cleanupSearch before the list is cleared. The context reference is released
// only when initSearch kept one, which contextData marks.
void destroySearch(TokenSearch *search)
{
    for (auto &finder : search->finders)
        finder->cleanupSearch();
    search->finders.clear();
    if (search->contextData)
        releaseContextReference(search->context);
    delete search;
}

// The removal wait when the context gives no watcher: the key in a reader,
// if there is one, is watched instead; no key at all counts as removed.
int waitForAnyReaderKey(long ms)
{
    // The probe search has no context, uses only the reader finder, and gets two slices (200 ms)
    // to find a key.
    TokenSearch *search = initSearch(deadContext, kSearchPCSC);
    if (!search)
        return 1;
    TokenInfo *found = vxtoken_findNextToken(search, 2 * sliceMs);
    std::unique_ptr<TokenDevice> token(found ? TokenDevice::createToken(found) : nullptr);
    std::unique_ptr<TokenRemoval> watcher(token ? token->getTokenRemovalObj() : nullptr);
    // The search is destroyed before the wait; the watcher is owned separately and lives on for
    // it.
    destroySearch(search);
    // No key found, no key object or no watcher all report the key as removed (1).
    if (!watcher)
        return 1;
    return watcher->wait(ms);
}

int waitContextTokenRemoval(VXTokenContext ctx, long ms, bool locking)
{
    // With locking, the context mutex is held only while the watcher is made from the context's
    // current key.
    std::unique_ptr<TokenRemoval> watcher;
    {
        ContextHold hold(ctx);
        if (hold) {
            VXTokenContextData *data = hold.data();
            if (locking)
                data->lock.lock();
            TokenDevice *token = data->token.load();
            if (token)
                watcher.reset(token->getTokenRemovalObj());
            if (locking)
                data->lock.unlock();
        }
    }
    // The wait runs without the context mutex, so the context stays usable.
    if (watcher)
        return watcher->wait(ms);
    // A context that is gone or holds no key falls back to watching whatever reader key turns up.
    return waitForAnyReaderKey(ms);
}

}  // namespace

FinderMaker setFinderMaker(FinderMaker replacement)
{
    std::lock_guard<std::mutex> guard(makerLock);
    FinderMaker previous = std::move(finderMaker);
    finderMaker = std::move(replacement);
    return previous;
}

TokenSearch *initSearch(const VXTokenContext &context, unsigned flags)
{
    auto *search = new (std::nothrow) TokenSearch;
    if (!search)
        return nullptr;
    search->context = context;
    // The reference is kept only when the context has data; otherwise the one just taken is handed
    // back. This makes contextData mark exactly when destroySearch must release.
    if (acquireContextReference(context)) {
        if (context.data)
            search->contextData = context.data;
        else
            releaseContextReference(context);
    }
    // A caller with a live context checks the key application itself.
    search->flags = search->contextData ? (flags & ~static_cast<unsigned>(kSearchAppCheck)) : flags;
    // newFinder catches maker exceptions itself, so what lands here is a throw such as bad_alloc
    // from the vector; the half-built search is then torn down.
    try {
        if (search->flags & kSearchPCSC)
            addFinder(search, kSearchPCSC);
        if (search->flags & kSearchNetwork)
            addFinder(search, kSearchNetwork);
    } catch (...) {
        destroySearch(search);
        return nullptr;
    }
    // count is fixed at creation, and a search with no finders makes vxtoken_findNextToken return
    // null at once.
    search->count = static_cast<int>(search->finders.size());
    return search;
}

}  // namespace vxtoken

using vxtoken::TokenSearch;

extern "C" {

VXTOKEN_EXPORT void *vxtoken_initSearch(void)
{
    return vxtoken::initSearch(deadContext, vxtoken::kSearchPCSC | vxtoken::kSearchNetwork);
}

VXTOKEN_EXPORT void *vxtoken_initSearchWithFlags(unsigned flags) { return vxtoken::initSearch(deadContext, flags); }

VXTOKEN_EXPORT void *vxtoken_initSearchWithContext(VXTokenContext ctx)
{
    return vxtoken::initSearch(ctx, vxtoken::kSearchPCSC | vxtoken::kSearchNetwork);
}

VXTOKEN_EXPORT void *vxtoken_initSearchWithContextAndFlags(VXTokenContext ctx, unsigned flags)
{
    return vxtoken::initSearch(ctx, flags);
}

VXTOKEN_EXPORT TokenInfo *vxtoken_findNextToken(void *handle, long ms)
{
    auto *search = static_cast<TokenSearch *>(handle);
    if (!search || search->count <= 0)
        return nullptr;
    // Example with two finders: ms 250 gives slices of 100, 100 and 50 to finders 0, 1 and 0. An
    // ms of 0 is raised to 200, giving slices of 100 and 100.
    long remaining = std::max(ms, vxtoken::minimumSearchMs);
    size_t current = 0;
    for (;;) {
        long slice = std::min(remaining, vxtoken::sliceMs);
        TokenInfo *info = nullptr;
        try {
            info = search->finders[current]->findNext(slice);
        } catch (...) {
            info = nullptr;
        }
        // exchange clears the flag as it reads it, so one cancel ends only the call that sees it.
        if (search->cancel.exchange(0)) {
            // A key found in this slice stays in its finder's list.
            return nullptr;
        }
        if (info)
            return info;
        // The finders take turns.
        current = (current + 1) % search->finders.size();
        // remaining equals slice only on the last turn, when 100 ms or less was left.
        if (remaining == slice)
            return nullptr;
        remaining -= slice;
    }
}

VXTOKEN_EXPORT void vxtoken_forgetFoundToken(void *handle, TokenInfo *info)
{
    auto *search = static_cast<TokenSearch *>(handle);
    if (!search || !info)
        return;
    // Every finder is told, since the search does not record which finder produced the descriptor.
    for (auto &finder : search->finders)
        finder->forgetToken(info);
}

VXTOKEN_EXPORT void vxtoken_cancelSearch(void *handle)
{
    auto *search = static_cast<TokenSearch *>(handle);
    if (!search)
        return;
    // The flag is set before the finders are woken, so a findNext that returns because of
    // cancelSearch finds the flag already set when it is checked.
    search->cancel = 1;
    for (auto &finder : search->finders)
        finder->cancelSearch();
}

VXTOKEN_EXPORT void vxtoken_destroySearch(void *handle)
{
    auto *search = static_cast<TokenSearch *>(handle);
    if (search)
        vxtoken::destroySearch(search);
}

VXTOKEN_EXPORT int vxtoken_waitTokenRemoval(_TokenHandle *handle, long ms)
{
    // Returns -1 for no handle, no key or no watcher, and on exceptions; otherwise the watcher's
    // answer: 1 means removed, 0 means still present.
    if (!handle || !handle->token)
        return -1;
    try {
        std::unique_ptr<vxtoken::TokenRemoval> watcher(handle->token->getTokenRemovalObj());
        if (!watcher)
            return -1;
        return watcher->wait(ms);
    } catch (...) {
        return -1;
    }
}

VXTOKEN_EXPORT int vxtoken_waitContextTokenRemoval(VXTokenContext ctx, long ms)
{
    try {
        // Here an exception counts as removed (1), unlike the handle form, which returns -1.
        return vxtoken::waitContextTokenRemoval(ctx, ms, true);
    } catch (...) {
        return 1;
    }
}

VXTOKEN_EXPORT int vxtoken_waitContextTokenRemovalNonLocking(VXTokenContext ctx, long ms)
{
    try {
        return vxtoken::waitContextTokenRemoval(ctx, ms, false);
    } catch (...) {
        return 1;
    }
}

}  // extern "C"
