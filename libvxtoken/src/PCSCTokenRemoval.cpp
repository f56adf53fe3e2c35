#include "PCSCTokenRemoval.h"

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <utility>

#include "log.h"

namespace vxtoken {

namespace {

constexpr unsigned kPollStepMs = 100;

// The pause between two polls; true when the key was closed meanwhile.
bool pauseBetweenPolls(KeyClosing *closing)
{
    if (closing)
        return closing->sleepUnlessClosed(kPollStepMs);
    SleepMS(kPollStepMs);
    return false;
}

}  // namespace

void KeyClosing::close()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
    }
    closedSignal.notify_all();
}

bool KeyClosing::isClosed()
{
    std::lock_guard<std::mutex> guard(lock);
    return closed;
}

bool KeyClosing::sleepUnlessClosed(unsigned ms)
{
    std::unique_lock<std::mutex> guard(lock);
    return closedSignal.wait_for(guard, std::chrono::milliseconds(ms), [this] { return closed; });
}

int pollForRemoval(long ms, const std::function<bool()> &gone, KeyClosing *closing)
{
    if (ms <= 0) {
        // No limit: wait until the card goes, but pause between polls, each
        // of which is a round trip to the PC/SC service.
        for (;;) {
            if (gone())
                return 1;
            if (pauseBetweenPolls(closing))
                return 0;
        }
    }
    uint32_t slept = 0;
    do {
        if (gone())
            return 1;
        if (pauseBetweenPolls(closing))
            return 0;
        slept += kPollStepMs;
    } while (slept <= static_cast<uint32_t>(ms));
    return 0;
}

namespace {

// The reader's state through a context; false when the reader is unknown or
// the service does not answer.
bool readerState(SCARDCONTEXT context, const std::string &reader, DWORD *state)
{
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(context, 0, &rs, 1) != SCARD_S_SUCCESS)
        return false;
    *state = rs.dwEventState;
    return (rs.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) == 0;
}

}  // namespace

PCSCTokenRemoval::PCSCTokenRemoval(SCARDHANDLE handle, std::shared_ptr<KeyClosing> keyClosing)
    : card(handle), closing(std::move(keyClosing))
{
    if (!card)
        return;
    char name[1024];
    DWORD nameLength = sizeof name;
    DWORD state = 0, activeProtocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    if (SCardStatus(card, name, &nameLength, &state, &activeProtocol, atr, &atrLength) != SCARD_S_SUCCESS ||
        nameLength == 0 || nameLength > sizeof name)
        return;
    reader.assign(name, strnlen(name, nameLength));
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        context = 0;
        return;
    }
    DWORD readerNow = 0;
    if (readerState(context, reader, &readerNow) && (readerNow & SCARD_STATE_PRESENT)) {
        events = readerNow >> 16;
        known = true;
    }
}

PCSCTokenRemoval::~PCSCTokenRemoval()
{
    if (context)
        SCardReleaseContext(context);
}

bool PCSCTokenRemoval::gone()
{
    if (!known)
        return true;
    DWORD state = 0;
    if (!readerState(context, reader, &state))
        return true;
    // A card another program reset is still the same card in the reader;
    // the key's own next call reconnects to it. A removal, even one followed
    // by another insertion, moves the reader's event count.
    return (state & SCARD_STATE_PRESENT) == 0 || (state & SCARD_STATE_EMPTY) != 0 || (state >> 16) != events;
}

int PCSCTokenRemoval::wait(long ms)
{
    return pollForRemoval(
        ms, [this] { return gone(); }, closing.get());
}

}  // namespace vxtoken
