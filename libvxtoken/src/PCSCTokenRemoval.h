// Waits for a card to leave its reader. The card handle is read once, when
// the watcher is made (under the caller's care for the key); the wait itself
// watches the reader on a PC/SC context of its own, because the key may
// close its handle on another thread while the wait runs, and a client-side
// handle used by two threads while one closes it is not safe.
#ifndef VXTOKEN_SRC_PCSCTOKENREMOVAL_H
#define VXTOKEN_SRC_PCSCTOKENREMOVAL_H

#include <functional>
#include <string>

#include <PCSC/winscard.h>

#include "TokenRemoval.h"

namespace vxtoken {

// Polls gone() every 100 ms until it answers true (1) or ms have passed (0):
// a card that stays is polled floor(ms / 100) + 1 times. ms of 0 or less
// waits without limit until the card goes.
int pollForRemoval(long ms, const std::function<bool()> &gone);

class PCSCTokenRemoval : public TokenRemoval {
public:
    // Reads the reader's name and its card-event count through the handle.
    explicit PCSCTokenRemoval(SCARDHANDLE handle);
    ~PCSCTokenRemoval() override;

    // 1 when the card is gone (no handle, its status unreadable, the reader
    // empty or gone, or another card put in since), 0 when it is still
    // present after ms.
    int wait(long ms) override;

    SCARDHANDLE getCardHandle() const { return card; }

private:
    bool gone();

    SCARDHANDLE card;
    std::string reader;
    // Upper 16 bits of the reader state: counts insertions and removals.
    DWORD events = 0;
    bool known = false;
    SCARDCONTEXT context = 0;
};

} // namespace vxtoken

#endif
