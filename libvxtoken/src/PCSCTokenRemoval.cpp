#include "PCSCTokenRemoval.h"

#include <stdint.h>

#include "log.h"

namespace vxtoken {

namespace {

constexpr unsigned kPollStepMs = 100;

} // namespace

int pollForRemoval(long ms, const std::function<bool()> &gone)
{
    if (ms <= 0) {
        // No limit: wait until the card goes, but pause between polls, each
        // of which is a round trip to the PC/SC service.
        for (;;) {
            if (gone())
                return 1;
            SleepMS(kPollStepMs);
        }
    }
    uint32_t slept = 0;
    do {
        if (gone())
            return 1;
        SleepMS(kPollStepMs);
        slept += kPollStepMs;
    } while (slept <= static_cast<uint32_t>(ms));
    return 0;
}

int PCSCTokenRemoval::wait(long ms)
{
    return pollForRemoval(ms, [this] {
        if (!card)
            return true;
        char reader[1024];
        DWORD readerLength = sizeof reader;
        DWORD state = 0, activeProtocol = 0;
        BYTE atr[MAX_ATR_SIZE];
        DWORD atrLength = sizeof atr;
        LONG rv = SCardStatus(card, reader, &readerLength, &state, &activeProtocol, atr, &atrLength);
        // A card another program reset is still in the reader; the key's
        // own next call reconnects to it.
        if (rv == SCARD_W_RESET_CARD)
            return false;
        return rv != SCARD_S_SUCCESS || (state & SCARD_ABSENT) != 0;
    });
}

} // namespace vxtoken
