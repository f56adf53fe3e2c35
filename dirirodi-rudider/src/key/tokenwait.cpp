/*
 * Polls a key-count callback every step until it turns non-zero or the timeout's whole steps are
 * spent, mapping the not-initialised answer to 0.
 */
#include "key/tokenwait.h"

namespace {

unsigned long present(unsigned long count) { return count == kCryptokiNotInitialized ? 0 : count; }

}  // namespace

unsigned long waitForTokenCount(int timeoutMs, const std::function<unsigned long()> &count,
                                const std::function<void(int)> &sleep)
{
    unsigned long last = count();
    if (last == kCryptokiNotInitialized || timeoutMs < kTokenWaitStepMs || last != 0)
        return present(last);
    // Only whole steps count: a 1200 ms timeout gives two sleeps of 500 ms after the first count.
    for (int step = timeoutMs / kTokenWaitStepMs; step > 0; --step) {
        sleep(kTokenWaitStepMs);
        last = count();
        if (last != 0)
            break;
    }
    return present(last);
}
