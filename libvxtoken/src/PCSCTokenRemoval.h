// Waits for a card to leave its reader, knowing only the card handle.
#ifndef VXTOKEN_SRC_PCSCTOKENREMOVAL_H
#define VXTOKEN_SRC_PCSCTOKENREMOVAL_H

#include <functional>

#include <PCSC/winscard.h>

#include "TokenRemoval.h"

namespace vxtoken {

// Polls gone() every 100 ms until it answers true (1) or ms have passed (0):
// a card that stays is polled floor(ms / 100) + 1 times. ms of 0 or less
// waits without limit until the card goes.
int pollForRemoval(long ms, const std::function<bool()> &gone);

class PCSCTokenRemoval : public TokenRemoval {
public:
    explicit PCSCTokenRemoval(SCARDHANDLE handle) : card(handle) {}

    // 1 when the card is gone (handle 0, its status unreadable, or absent),
    // 0 when it is still present after ms.
    int wait(long ms) override;

    SCARDHANDLE getCardHandle() const { return card; }

private:
    SCARDHANDLE card;
};

} // namespace vxtoken

#endif
