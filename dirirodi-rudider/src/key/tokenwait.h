// Waiting for the PKCS#11 module to report a key: the module's count of
// keys asked at once and then every 500 ms until one shows or the time is
// up. The certificate store's worker waits this way before it reads the
// key's public data.
#ifndef DASHBOARD_TOKENWAIT_H
#define DASHBOARD_TOKENWAIT_H

#include <functional>

// The module's answer when it was not initialised: no count at all.
constexpr unsigned long kCryptokiNotInitialized = 0x190;
constexpr int kTokenWaitStepMs = 500;

// count asks the module (C_GetAvailableTokensCount); sleep waits the given
// milliseconds. Returns the last count, 0 when no key showed. A module that
// answers "not initialised" has no key to report and will not get one by
// waiting: that ends the wait at once with 0.
unsigned long waitForTokenCount(int timeoutMs, const std::function<unsigned long()> &count,
                                const std::function<void(int)> &sleep);

#endif
