// Waits for a card to leave its reader. The card handle is read once, when
// the watcher is made (under the caller's care for the key); the wait itself
// watches the reader on a PC/SC context of its own, because the key may
// close its handle on another thread while the wait runs, and a client-side
// handle used by two threads while one closes it is not safe.
//
// A key that is closed (deleted by its handle's owner, or by its context when
// the context drops it or is released) ends the waits of its watchers at
// once: the thread waiting is typically joined right after the close, and
// must not hold its joiner for the rest of a polling step or time-out.
#ifndef VXTOKEN_SRC_PCSCTOKENREMOVAL_H
#define VXTOKEN_SRC_PCSCTOKENREMOVAL_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <PCSC/winscard.h>

#include "TokenRemoval.h"

namespace vxtoken {

// Shared by a key and the watchers made from it; the key closes it when it
// goes. Closing is final.
class KeyClosing {
public:
    void close();
    bool isClosed();
    // Sleeps ms, less when the key is closed meanwhile (or was already).
    // true when it is closed.
    bool sleepUnlessClosed(unsigned ms);

private:
    std::mutex lock;
    std::condition_variable closedSignal;
    bool closed = false;
};

// Polls gone() every 100 ms until it answers true (1) or ms have passed (0):
// a card that stays is polled floor(ms / 100) + 1 times. ms of 0 or less
// waits without limit until the card goes. With closing, a close of the key
// ends the wait at once with 0 (a card that left before it is still
// reported: the poll comes first).
int pollForRemoval(long ms, const std::function<bool()> &gone, KeyClosing *closing = nullptr);

class PCSCTokenRemoval : public TokenRemoval {
public:
    // Reads the reader's name and its card-event count through the handle.
    // closing, when given, is the watched key's.
    explicit PCSCTokenRemoval(SCARDHANDLE handle, std::shared_ptr<KeyClosing> closing = nullptr);
    ~PCSCTokenRemoval() override;

    // 1 when the card is gone (no handle, its status unreadable, the reader
    // empty or gone, or another card put in since), 0 when it is still
    // present after ms, or when the key was closed: a closed key is not a
    // removed card, and whoever closed it is done with its removal.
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
    std::shared_ptr<KeyClosing> closing;
};

}  // namespace vxtoken

#endif
