/*
 * Drives one smart-card key through the PC/SC service. connect picks a reader that holds a card
 * and opens a shared handle, while assignHandle and setHCard adopt a handle the host already
 * holds. The handle and protocol request live in atomics, so cancel and removal watchers can read
 * them from other threads. The adopted and inTransaction flags decide whether the object may lock,
 * reset or disconnect the card. Every APDU goes through send_impl, which retries a wrong-Le answer
 * with the corrected Le and fetches waiting data with GET RESPONSE, both over transmit, which
 * reconnects once after another program resets the card.
 */
#include "PCSCToken.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "PCSCTokenRemoval.h"
#include "VadiDISession.h"
#include "log.h"
#include "wire/key_apdu.h"

namespace vxtoken {

namespace {

namespace key = halvane::wire::key;

// Both protocols are offered when connecting or reconnecting; the service picks one, and
// requestFor turns it into the request transmit uses.
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// Readers beyond this many are not looked at.
constexpr size_t kMaxReaders = 16;
// Room for the reader name SCardStatus writes; cardStatus reads it only to satisfy the call and
// throws it away.
constexpr size_t kReaderNameCapacity = 1024;

// The protocol request that goes with the protocol the card runs.
unsigned long requestFor(DWORD activeProtocol)
{
    // Any other value, including 0 when nothing was reported, falls back to the T=1 request, the
    // same value the protocol field starts with.
    switch (activeProtocol) {
    case SCARD_PROTOCOL_T0:
        return SCARD_PROTOCOL_T0;
    case SCARD_PROTOCOL_RAW:
        return SCARD_PROTOCOL_RAW;
    default:
        return SCARD_PROTOCOL_T1;
    }
}

// Formatted by setError with the PC/SC result passed through pcscCode, so it prints as eight hex
// digits.
const char communicationErrorText[] = "Internal error occurred while communicating with Key(%08x)";

}  // namespace

// Example: a 4-byte header, Lc 2 and two data bytes give length 7 = 5 + Lc, so le is appended and
// out has 8 bytes; with an Le already after the body, length 8 = 6 + Lc and that last byte is
// overwritten.
bool apduWithLe(const unsigned char *apdu, size_t length, unsigned char le, std::vector<unsigned char> &out)
{
    if (!apdu || length < 4)
        return false;
    size_t leOffset;
    // Length 4 makes the offset equal the length, so le is appended; length 5 overwrites the
    // existing Le at index 4.
    if (length == 4 || length == 5) {
        // Case 1 (no body) gains an Le; case 2 has its Le replaced.
        leOffset = 4;
    } else {
        size_t lc = apdu[4];
        // Lc 0 in front of a body is the extended-length form, which has no
        // one-byte Le to patch.
        if (lc == 0)
            return false;
        // Lc is at most 255 here, so 5 + lc cannot overflow; any other length means the Lc byte
        // does not describe the buffer.
        if (length == 5 + lc)
            leOffset = length;  // case 3
        else if (length == 6 + lc)
            leOffset = length - 1;  // case 4
        else
            return false;
    }
    // out is rebuilt from the input each time, so a reused vector keeps nothing from before, and
    // the input itself is never changed.
    out.assign(apdu, apdu + length);
    if (leOffset == length)
        out.push_back(le);
    else
        out[leOffset] = le;
    return true;
}

// closing exists from construction on, so getTokenRemovalObj always has one to hand to a watcher.
PCSCToken::PCSCToken() : closing(std::make_shared<KeyClosing>()) {}

PCSCToken::~PCSCToken()
{
    // First, so a waiting watcher's thread is on its way out while the card
    // is let go.
    closing->close();
    dropCard();
}

void PCSCToken::dropCard()
{
    // exchange clears the field first, so a second call (the destructor after connect already
    // dropped the card, say) finds 0 and disconnects nothing.
    SCARDHANDLE held = card.exchange(0);
    // An adopted handle belongs to the host and is only forgotten; SCARD_LEAVE_CARD leaves the
    // card as it is for the next user.
    if (held && !adopted)
        SCardDisconnect(held, SCARD_LEAVE_CARD);
    // Both flags return to their defaults, so the next handle starts unadopted and outside any
    // transaction.
    adopted = false;
    inTransaction = false;
}

int PCSCToken::init(VadiDISession *served, void *buffer, unsigned long *length)
{
    // A failed lock returns its code, and the base init never runs.
    if (!adopted) {
        int started = startTransaction();
        if (started != 0)
            return started;
    }
    return TokenDevice::init(served, buffer, length);
}

void PCSCToken::cleanup(VadiDISession *served)
{
    if (!adopted) {
        // With a NULL argument, the session the object last served decides; with neither, the card
        // is not reset.
        VadiDISession *running = served ? served : session;
        endTransaction(running ? running->tokenStateMayChange() : false);
    }
    TokenDevice::cleanup(served);
}

int PCSCToken::connect(const TokenInfo *info)
{
    // context() re-establishes a context the service rejected, and gives 0 when the service cannot
    // be reached.
    SCARDCONTEXT ctx = context();
    if (!ctx) {
        setError("Cannot connect to SmartCard (PCSC) service.");
        return -1;
    }
    // A second connect replaces the card the object held.
    dropCard();

    char *readerList = nullptr;
    // SCARD_AUTOALLOCATE makes the service allocate the list; readerList then points at that
    // memory and listLength holds its size.
    DWORD listLength = SCARD_AUTOALLOCATE;
    LONG rv = SCardListReaders(ctx, nullptr, reinterpret_cast<LPSTR>(&readerList), &listLength);
    // Set before the list is read, so each early -1 below (no names, no card present, no matching
    // reader) leaves this text; other failures overwrite it.
    setError("No Key found");
    if (rv != SCARD_S_SUCCESS) {
        setError("Internal error, failed to enumerate smart card reades(%08x)", pcscCode(rv));
        return -1;
    }
    // Frees the service-allocated list on every return from here on.
    struct ListFree {
        SCARDCONTEXT ctx;
        char *list;
        ~ListFree()
        {
            if (list)
                SCardFreeMemory(ctx, list);
        }
    } listGuard{ctx, readerList};

    SCARD_READERSTATE states[kMaxReaders];
    size_t count = 0;
    // A length still equal to SCARD_AUTOALLOCATE means the service filled nothing in, so nothing
    // is parsed.
    if (listLength != SCARD_AUTOALLOCATE && listLength > 0) {
        // A multi-string: names one after the other, each ending in NUL, and
        // one more NUL at the end; never read past the reported length.
        const char *end = readerList + listLength;
        // The walk stops at the closing empty name, at the end of the buffer, after kMaxReaders
        // names, or at a name whose NUL is not inside the buffer.
        for (const char *name = readerList; name < end && *name && count < kMaxReaders;) {
            const char *nul = static_cast<const char *>(memchr(name, '\0', static_cast<size_t>(end - name)));
            if (!nul)
                break;
            memset(&states[count], 0, sizeof states[count]);
            states[count].szReader = name;
            // UNAWARE together with timeout 0 makes SCardGetStatusChange report each reader's
            // current state at once instead of waiting for a change.
            states[count].dwCurrentState = SCARD_STATE_UNAWARE;
            ++count;
            name = nul + 1;
        }
    }
    if (count == 0)
        return -1;

    rv = SCardGetStatusChange(ctx, 0, states, static_cast<DWORD>(count));
    if (rv != SCARD_S_SUCCESS) {
        setError("Internal error, failed to get key status(%08x)", pcscCode(rv));
        return -1;
    }

    const SCARD_READERSTATE *chosen = nullptr;
    // The first reader in list order that holds a card wins; with info, only an exact name match
    // counts, and a NULL name compares as empty.
    for (size_t i = 0; i < count && !chosen; ++i) {
        if (!(states[i].dwEventState & SCARD_STATE_PRESENT))
            continue;
        if (info && strcmp(states[i].szReader, info->name ? info->name : "") != 0)
            continue;
        chosen = &states[i];
    }
    if (!chosen)
        return -1;

    SCARDHANDLE handle = 0;
    DWORD activeProtocol = 0;
    // Shared mode lets other programs use the card as well, which is why transactions and reset
    // handling are needed elsewhere.
    rv = SCardConnect(ctx, chosen->szReader, SCARD_SHARE_SHARED, kProtocols, &handle, &activeProtocol);
    if (rv != SCARD_S_SUCCESS) {
        setError("Internal error, failed to connect to Key(%08x)", pcscCode(rv));
        return -1;
    }
    card.store(handle);
    protocol.store(requestFor(activeProtocol));
    // The ATR from the status check is kept, clipped to the array size if the reported length is
    // larger.
    DWORD atrLength = std::min<DWORD>(chosen->cbAtr, sizeof chosen->rgbAtr);
    atr.assign(chosen->rgbAtr, chosen->rgbAtr + atrLength);
    // Clears the "No Key found" text set above once a card is held.
    setError(0, "%s", "");
    return 0;
}

LONG PCSCToken::cardStatus(SCARDHANDLE handle, DWORD *state, DWORD *activeProtocol, std::vector<unsigned char> *atrOut)
{
    char reader[kReaderNameCapacity];
    DWORD readerLength = sizeof reader;
    BYTE atrBytes[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atrBytes;
    DWORD st = 0, proto = 0;
    LONG rv = SCardStatus(handle, reader, &readerLength, &st, &proto, atrBytes, &atrLength);
    if (state)
        *state = st;
    if (activeProtocol)
        *activeProtocol = proto;
    // The ATR is copied only on success, so on failure *atrOut keeps its old contents; state and
    // protocol are written either way.
    if (rv == SCARD_S_SUCCESS && atrOut)
        atrOut->assign(atrBytes, atrBytes + std::min<DWORD>(atrLength, sizeof atrBytes));
    return rv;
}

int PCSCToken::isValid()
{
    SCARDHANDLE handle = card.load();
    if (!handle) {
        setError("No connection with Key");
        return 0;
    }
    DWORD state = 0;
    // Stays 1 unless a reset was answered; the 2 tells the caller that the card's state was lost.
    int present = 1;
    LONG rv = cardStatus(handle, &state, nullptr);
    if (rv == SCARD_W_RESET_CARD) {
        debug("Card was reset in SCardStatus. Reconnecting.");
        // Reconnecting acknowledges the reset to the service while the handle keeps its value, so
        // the status is read again on it; a failed reconnect shows up in that second rv.
        reconnect(false);
        rv = cardStatus(handle, &state, nullptr);
        present = 2;
    }
    if (rv != SCARD_S_SUCCESS) {
        setError("Internal error, failed to get Key status");
        return 0;
    }
    // With a successful read, any state without SCARD_ABSENT counts as present.
    if (state & SCARD_ABSENT)
        return 0;
    return present;
}

int PCSCToken::waitForRemoval(unsigned milliseconds)
{
    // The poll treats any 0 from isValid (no handle, unreadable status or absent card) as removal.
    return pollForRemoval(static_cast<long>(milliseconds), [this] { return isValid() == 0; });
}

int PCSCToken::reconnectCard(bool reset, bool recordError)
{
    info("Reconnecting card. Reset: %d", reset ? 1 : 0);
    SCARDHANDLE handle = card.load();
    if (!handle) {
        if (recordError)
            setError("No connection with Key");
        return -1;
    }
    DWORD activeProtocol = 0;
    // The handle keeps its value across a reconnect, so card is not updated; only the protocol the
    // card now runs is stored.
    LONG rv = SCardReconnect(handle, SCARD_SHARE_SHARED, kProtocols, reset ? SCARD_RESET_CARD : SCARD_LEAVE_CARD,
                             &activeProtocol);
    if (rv != SCARD_S_SUCCESS) {
        if (recordError)
            setError(communicationErrorText, pcscCode(rv));
        return -1;
    }
    protocol.store(requestFor(activeProtocol));
    return 0;
}

int PCSCToken::reconnect(bool reset) { return reconnectCard(reset, true); }

void PCSCToken::cancel() { reconnectCard(true, false); }

LONG PCSCToken::transmit(const unsigned char *apdu, size_t length, unsigned char *reply, DWORD *replyLength)
{
    // SCardTransmit overwrites *replyLength with the reply size, so the retry needs the original
    // capacity restored.
    const DWORD capacity = *replyLength;
    SCARD_IO_REQUEST request{protocol.load(), sizeof(SCARD_IO_REQUEST)};
    LONG rv = SCardTransmit(card.load(), &request, apdu, static_cast<DWORD>(length), nullptr, reply, replyLength);
    if (rv == SCARD_W_RESET_CARD) {
        debug("Card was reset from SCardTransmit. Reconnecting.");
        reconnect(false);
        // The reconnect may settle on another protocol, so the request is rebuilt from the new
        // value.
        request.dwProtocol = protocol.load();
        *replyLength = capacity;
        rv = SCardTransmit(card.load(), &request, apdu, static_cast<DWORD>(length), nullptr, reply, replyLength);
    }
    return rv;
}

int PCSCToken::send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength)
{
    if (!apdu || !reply || !replyLength) {
        setError(communicationErrorText, pcscCode(SCARD_E_INVALID_PARAMETER));
        return -1;
    }
    // Commands longer than the service's extended-APDU limit are refused before anything is sent.
    if (length > MAX_BUFFER_SIZE_EXTENDED) {
        setError(communicationErrorText, pcscCode(SCARD_E_INSUFFICIENT_BUFFER));
        return -1;
    }
    // The service refuses reply buffers larger than its own limit.
    const DWORD capacity = static_cast<DWORD>(std::min<size_t>(*replyLength, MAX_BUFFER_SIZE_EXTENDED));
    auto *out = static_cast<unsigned char *>(reply);

    DWORD got = capacity;
    LONG rv = transmit(static_cast<const unsigned char *>(apdu), length, out, &got);
    // Only a bare two-byte status counts, and got == 2 also makes out[1] safe to read.
    if (rv == SCARD_S_SUCCESS && got == 2 && out[0] == key::sw::kSw1WrongLe) {
        // Wrong Le: the card says how many bytes it has; ask again with that.
        std::vector<unsigned char> again;
        // apduWithLe refuses malformed and extended APDUs; in that case the wrong-Le status goes
        // back to the caller as the reply.
        if (apduWithLe(static_cast<const unsigned char *>(apdu), length, out[1], again)) {
            got = capacity;
            rv = transmit(again.data(), again.size(), out, &got);
        } else {
            debug("%s: 6C%02X to an APDU of %zu bytes that has no Le to set; passed on", "send_impl", out[1], length);
        }
    }
    // Checked after the Le retry, so a retried command that answers with more data is followed up
    // too.
    if (rv == SCARD_S_SUCCESS && got == 2 && out[0] == key::sw::kSw1MoreData) {
        // More data waiting: fetch it with GET RESPONSE.
        const unsigned char getResponse[5] = {key::cla::kIso, key::ins::kGetResponse, 0x00, 0x00, out[1]};
        got = capacity;
        rv = transmit(getResponse, sizeof getResponse, out, &got);
    }
    if (rv != SCARD_S_SUCCESS) {
        setError(communicationErrorText, pcscCode(rv));
        return -1;
    }
    *replyLength = got;
    setError(0, "Success");
    return 0;
}

int PCSCToken::_startTransaction()
{
    // A nested call or an adopted handle succeeds without locking, so the lock is never taken
    // twice.
    if (adopted || inTransaction)
        return 0;
    // isValid may itself reconnect after a reset before the lock is requested.
    if (isValid() == 0)
        return -1;
    SCARDHANDLE handle = card.load();
    LONG rv = SCardBeginTransaction(handle);
    // locked records whether the lock was granted, because rv is overwritten by the status check
    // that follows.
    bool locked = rv == SCARD_S_SUCCESS;
    if (locked) {
        DWORD state = 0;
        // Reading the status under the lock reveals a reset that happened before the lock, rather
        // than on the first APDU.
        rv = cardStatus(handle, &state, nullptr);
    }
    if (rv == SCARD_S_SUCCESS) {
        inTransaction = true;
        return 0;
    }
    if (rv == SCARD_W_RESET_CARD) {
        debug("Card was reset in SCardStatus/_startTransaction. Reconnecting.");
        if (reconnect(false) == 0) {
            // The service refuses the lock while a reset is unanswered: take
            // it now, or the operation would run without it.
            if (!locked)
                rv = SCardBeginTransaction(handle);
            // When the lock was already held, only the reset needed answering, so the reconnect
            // alone completes the start.
            if (rv == SCARD_S_SUCCESS || locked) {
                inTransaction = true;
                return 0;
            }
            setError(communicationErrorText, pcscCode(rv));
            return -1;
        }
        setError(communicationErrorText, pcscCode(SCARD_W_RESET_CARD));
        return -1;
    }
    setError(communicationErrorText, pcscCode(rv));
    return -1;
}

int PCSCToken::_endTransaction(bool reset)
{
    // An adopted handle never took a lock, so there is nothing to end.
    if (adopted)
        return 0;
    // Ending without a start returns -1 and changes nothing.
    if (!inTransaction)
        return -1;
    // With the card gone or unreadable, no end call is made, but inTransaction is still cleared
    // below.
    if (isValid() != 0) {
        SCARDHANDLE handle = card.load();
        // With reset true (cleanup passes it when the state may have changed), the card is reset
        // as the lock is released.
        const DWORD disposition = reset ? SCARD_RESET_CARD : SCARD_LEAVE_CARD;
        LONG rv = SCardEndTransaction(handle, disposition);
        if (rv == SCARD_W_RESET_CARD) {
            debug("SCardEndTransaction returned reset");
            if (reconnect(false) != 0) {
                error("Failed to reconnect after ending transaction, disconnecting from card");
                // The handle can no longer be used, so it is disconnected with a reset and
                // forgotten, and later calls see no connection.
                rv = SCardDisconnect(handle, SCARD_RESET_CARD);
                debug("SCardDisconnect status=%08X", pcscCode(rv));
                card.store(0);
            } else {
                // The lock is still held when the service answered with the
                // reset: release it now, or other programs wait on the card.
                SCardEndTransaction(handle, disposition);
            }
        }
    }
    // Cleared on every path past the first two checks, so a failed end never leaves the object
    // believing it holds the lock.
    inTransaction = false;
    return 0;
}

int PCSCToken::assignHandle(SCARDHANDLE handle, const SCARD_IO_REQUEST *request, const unsigned char *atrBytes,
                            unsigned char atrLength)
{
    if (!handle) {
        setError("Internal error, invalid Key handle");
        return -1;
    }
    // The default when neither the request nor the card's status names a protocol.
    unsigned long wanted = SCARD_PROTOCOL_T1;
    if (request) {
        wanted = request->dwProtocol;
    } else {
        DWORD activeProtocol = 0;
        if (cardStatus(handle, nullptr, &activeProtocol) == SCARD_S_SUCCESS)
            wanted = requestFor(activeProtocol);
    }
    // Assigning the handle already held keeps it; any other handle is dropped first, which also
    // clears adopted before it is set again below.
    if (card.load() != handle)
        dropCard();
    card.store(handle);
    protocol.store(wanted);
    adopted = true;
    // The caller's ATR replaces the old one; if none is given, the ATR is cleared rather than read
    // from the card.
    if (atrBytes && atrLength > 0)
        atr.assign(atrBytes, atrBytes + atrLength);
    else
        atr.clear();
    return 0;
}

int PCSCToken::setHCard(const void *hCard)
{
    if (!hCard)
        return -1;
    // memcpy reads the 32-bit value without assuming that hCard is aligned for int32_t.
    int32_t value;
    memcpy(&value, hCard, sizeof value);
    const SCARDHANDLE handle = cardHandleFromInt32(value);
    // Handle 0 names no card, even on an object that has none yet.
    if (handle != 0 && handle == card.load())
        return 0;
    DWORD state = 0, activeProtocol = 0;
    std::vector<unsigned char> cardAtr;
    // The status check proves the handle works before anything held is dropped; a failing handle
    // leaves the object as it was.
    LONG rv = cardStatus(handle, &state, &activeProtocol, &cardAtr);
    if (rv != SCARD_S_SUCCESS) {
        setError("Internal error, failed to get Key status");
        return -1;
    }
    dropCard();
    card.store(handle);
    protocol.store(requestFor(activeProtocol));
    adopted = true;
    atr = std::move(cardAtr);
    return 0;
}

// NULL when allocation fails; the watcher receives the handle value held at this moment together
// with the shared closing object.
TokenRemoval *PCSCToken::getTokenRemovalObj() { return new (std::nothrow) PCSCTokenRemoval(card.load(), closing); }

}  // namespace vxtoken
