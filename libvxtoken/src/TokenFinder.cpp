// The known-key list shared by every finder.
#include "TokenFinder.h"

#include <algorithm>
#include <chrono>

#include "TokenDevice.h"

namespace vxtoken {

TokenFinder::TokenFinder() = default;

TokenFinder::~TokenFinder() { cleanupKnownTokens(); }

int TokenFinder::init(unsigned searchFlags)
{
    // Emptying the list first lets keys reported in an earlier search be reported again.
    cleanupKnownTokens();
    flags = searchFlags;
    return prepareSearch();
}

TokenInfo *TokenFinder::findNext(long ms)
{
    // Keys reported before are skipped, but only within the time given: a
    // finder that keeps seeing the same key must not hold the caller forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    // The first call waits the whole ms; after a repeat only the time left is used. For example,
    // with ms 1000 and a known key seen at 300 ms, the next wait is 700.
    long wait = ms;
    for (;;) {
        TokenInfo *info = findDevice(wait);
        if (!info)
            return nullptr;
        if (isKnownToken(info)) {
            // Reported before (a card pulled out and put back): not news.
            vxtoken_freeTokenInfo(info);
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Once the deadline passes, nullptr is returned even though keys keep turning up. A
            // negative ms puts the deadline at the start, so the first repeat ends the call.
            if (left.count() <= 0)
                return nullptr;
            wait = static_cast<long>(left.count());
            continue;
        }
        // The known-list check and this push each take the lock separately.
        std::lock_guard<std::recursive_mutex> guard(lock);
        try {
            // When the push fails, the info is freed and nullptr is returned, so nothing leaks.
            known.push_back(info);
        } catch (...) {
            vxtoken_freeTokenInfo(info);
            return nullptr;
        }
        return info;
    }
}

void TokenFinder::forgetToken(TokenInfo *info)
{
    if (!info)
        return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Matches by pointer, not by isEqualTokens, so an equal copy of a known info is not removed.
    auto it = std::find(known.begin(), known.end(), info);
    if (it == known.end())
        return;
    known.erase(it);
    vxtoken_freeTokenInfo(info);
    // Set only when an entry was actually removed.
    rescan = true;
}

void TokenFinder::cleanupKnownTokens()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (TokenInfo *info : known)
        vxtoken_freeTokenInfo(info);
    known.clear();
}

void TokenFinder::rememberToken(TokenInfo *info)
{
    if (!info)
        return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    try {
        known.push_back(info);
    } catch (...) {
        // When the push fails, the info is freed here, because ownership already passed to the
        // finder.
        vxtoken_freeTokenInfo(info);
    }
}

bool TokenFinder::isKnownToken(const TokenInfo *info)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const TokenInfo *entry : known) {
        if (TokenDevice::isEqualTokens(entry, info))
            return true;
    }
    return false;
}

size_t TokenFinder::knownCount()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return known.size();
}

}  // namespace vxtoken
