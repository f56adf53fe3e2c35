/*
 * Searches the PC/SC readers for a card that can be opened as a key, in slices of at most
 * kSliceMs, so a cancel or rescan request is seen between them. Each slice lists the readers,
 * merges them into the kept Reader records and waits on their states, starting from the state each
 * was last accepted in, so only a card that arrived since then is handled. A new card becomes a
 * TokenInfo. When the search flags ask for it, a key is opened and must pass the select or
 * capability checks; a key that fails stays pending, so that card is not examined again until it
 * leaves. prepareSearch empties the records, and cleanupSearch releases the context.
 */
#include "PCSCTokenFinder.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "log.h"

namespace vxtoken {

namespace {

// The upper bound of one wait; the last slice of a search is whatever time remains, e.g. 250 ms
// runs as 100, 100 and 50.
constexpr long kSliceMs = 100;

const char enumerateErrorText[] = "Internal error, failed to enumerate smart card readers(%08x)";

// The names of a reader multi-string (each name ends in NUL, one more NUL
// ends the list), never read past its reported length.
std::vector<std::string> splitReaderList(const char *list, DWORD length, size_t limit)
{
    std::vector<std::string> names;
    if (!list)
        return names;
    const char *end = list + length;
    // The limit keeps readers no larger than the states array findDevice fills.
    for (const char *name = list; name < end && *name && names.size() < limit;) {
        const char *nul = static_cast<const char *>(memchr(name, '\0', static_cast<size_t>(end - name)));
        if (!nul)
            break;
        names.emplace_back(name, nul);
        name = nul + 1;
    }
    return names;
}

// Non-positive durations, as when remaining equals one slice, do not sleep at all.
void sleepFor(long ms)
{
    if (ms > 0)
        SleepMS(static_cast<unsigned>(ms));
}

}  // namespace

PCSCTokenFinder::PCSCTokenFinder() = default;

PCSCTokenFinder::~PCSCTokenFinder()
{
    readers.clear();
    context.release();
}

int PCSCTokenFinder::prepareSearch()
{
    readers.clear();
    // A cancel from an earlier search does not carry over.
    cancelled = false;
    return 0;
}

void PCSCTokenFinder::cleanupSearch() { context.release(); }

void PCSCTokenFinder::cancelSearch() { cancelled = true; }

TokenInfo *PCSCTokenFinder::createTokenInfo(const char *reader)
{
    // calloc zeroes every field not set here; findDevice releases a turned-down record with
    // vxtoken_freeTokenInfo.
    auto *info = static_cast<TokenInfo *>(calloc(1, sizeof(TokenInfo)));
    if (!info)
        return nullptr;
    info->kind = VXTOKEN_KIND_PCSC;
    info->name = strdup(reader ? reader : "");
    if (!info->name) {
        free(info);
        return nullptr;
    }
    return info;
}

void PCSCTokenFinder::updateReaders(const std::vector<std::string> &names, bool rescanAll)
{
    std::vector<Reader> listed;
    listed.reserve(names.size());
    for (const std::string &name : names) {
        // Records are matched by name, so a reader's state and pending key survive between slices;
        // the new order follows the service's listing.
        auto old = std::find_if(readers.begin(), readers.end(), [&](const Reader &r) { return r.name == name; });
        if (old == readers.end()) {
            Reader fresh;
            fresh.name = name;
            listed.push_back(std::move(fresh));
            continue;
        }
        Reader kept = std::move(*old);
        // isValid 1 means the same card is still in place; 0 (gone) and 2 (reset and reconnected)
        // both drop the pending key.
        if (kept.pending && kept.pending->isValid() != 1) {
            // The card that failed the checks left (or was reset): whatever
            // is in the reader now is looked at afresh.
            kept.pending.reset();
            kept.currentState = SCARD_STATE_UNAWARE;
        }
        if (rescanAll)
            kept.currentState = SCARD_STATE_UNAWARE;
        listed.push_back(std::move(kept));
    }
    // Readers that left go with their pending keys.
    readers = std::move(listed);
}

bool PCSCTokenFinder::passesChecks(TokenDevice &token)
{
    const unsigned searchFlags = getFlags();
    // Both probes run inside one transaction, even when only one flag is set.
    token.startTransaction();
    bool selected = token.selectAID() == 0;
    std::unique_ptr<TokenCapabilities> caps = token.getCapabilities();
    token.endTransaction(false);
    bool appOk = !(searchFlags & kSearchAppCheck) || selected;
    // A check passes whenever its flag is clear; with only kSearchAppCheck set, a successful
    // select is enough.
    bool capsOk = !(searchFlags & kSearchCapabilityCheck) || (caps && caps->flagBit3);
    return appOk && capsOk;
}

TokenInfo *PCSCTokenFinder::findDevice(long ms)
{
    // ms 0 only clears a pending cancel and returns at once.
    if (ms == 0) {
        cancelled = false;
        return nullptr;
    }
    for (long remaining = ms; remaining > 0;) {
        if (cancelled)
            break;
        const long slice = std::min(remaining, kSliceMs);
        // Taken once per slice; a rescan sets every reader back to UNAWARE, so cards already
        // present are reported again.
        const bool rescanAll = takeRescan();

        SCARDCONTEXT ctx = context();
        if (!ctx) {
            warning("Cannot obtain valid SCARDCONTEXT for token finder");
            sleepFor(slice);
            remaining -= slice;
            continue;
        }

        char *list = nullptr;
        DWORD listLength = SCARD_AUTOALLOCATE;
        LONG rv = SCardListReaders(ctx, nullptr, reinterpret_cast<LPSTR>(&list), &listLength);
        std::vector<std::string> names;
        // Success with an unchanged length means no list came back; the search gives up after
        // sleeping out the time left beyond this slice.
        if (rv == SCARD_S_SUCCESS && listLength == SCARD_AUTOALLOCATE) {
            warning("SCardListReaders returned invalid values");
            setError(enumerateErrorText, pcscCode(SCARD_E_NO_MEMORY));
            if (list)
                SCardFreeMemory(ctx, list);
            sleepFor(remaining - slice);
            return nullptr;
        }
        if (rv == SCARD_S_SUCCESS) {
            names = splitReaderList(list, listLength, kMaxReaders);
            SCardFreeMemory(ctx, list);
        } else if (rv == SCARD_E_CANCELLED) {
            remaining -= slice;
            continue;
        } else if (rv != SCARD_E_NO_READERS_AVAILABLE) {
            setError(enumerateErrorText, pcscCode(rv));
            sleepFor(remaining - slice);
            return nullptr;
        }

        updateReaders(names, rescanAll);
        if (readers.empty()) {
            sleepFor(slice);
            remaining -= slice;
            continue;
        }

        SCARD_READERSTATE states[kMaxReaders];
        const size_t count = readers.size();
        for (size_t i = 0; i < count; ++i) {
            memset(&states[i], 0, sizeof states[i]);
            states[i].szReader = readers[i].name.c_str();
            states[i].pvUserData = readers[i].pending.get();
            // The wait returns as soon as any reader differs from the state last accepted for it,
            // or when the slice runs out.
            states[i].dwCurrentState = readers[i].currentState;
        }
        rv = SCardGetStatusChange(ctx, static_cast<DWORD>(slice), states, static_cast<DWORD>(count));
        if (rv == SCARD_E_CANCELLED || rv == SCARD_E_TIMEOUT) {
            remaining -= slice;
            continue;
        }
        // A reader vanished between listing and waiting; the context is cancelled and released so
        // the next call establishes a fresh one.
        if (rv == SCARD_E_UNKNOWN_READER) {
            warning("Forcing context re-establish");
            context.cancel();
            context.release();
            return nullptr;
        }
        if (rv != SCARD_S_SUCCESS) {
            setError("Internal error, failed to get Key status(%08x)", pcscCode(rv));
            return nullptr;
        }
        for (size_t i = 0; i < count; ++i) {
            readers[i].eventState = states[i].dwEventState;
            DWORD atrLength = std::min<DWORD>(states[i].cbAtr, sizeof states[i].rgbAtr);
            readers[i].atr.assign(states[i].rgbAtr, states[i].rgbAtr + atrLength);
        }

        for (Reader &reader : readers) {
            // Both bits are needed: the state changed and a card is now present.
            const DWORD arrived = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT;
            if ((reader.eventState & arrived) != arrived)
                continue;
            TokenInfo *info = createTokenInfo(reader.name.c_str());
            std::unique_ptr<TokenDevice> token(info ? TokenDevice::createToken(info) : nullptr);
            if (!token) {
                // Not reachable now: try again at the next slice.
                vxtoken_freeTokenInfo(info);
                // currentState is left as before, so the next wait reports this arrival again.
                reader.eventState = 0;
                continue;
            }
            // From here on the card counts as seen, and the next wait on this reader returns only
            // for a new change.
            reader.currentState = reader.eventState;
            // With no check flags, the first card that arrives is returned, and the opened key is
            // destroyed with token.
            if (!(getFlags() & (kSearchAppCheck | kSearchCapabilityCheck)))
                return info;
            if (passesChecks(*token)) {
                // A key found earlier in this reader is no longer pending.
                reader.pending.reset();
                return info;
            }
            // The opened key is kept so that updateReaders can later tell whether this card is
            // still in the reader.
            reader.pending = std::move(token);
            vxtoken_freeTokenInfo(info);
            reader.eventState = 0;
        }

        sleepFor(slice);
        remaining -= slice;
    }
    cancelled = false;
    return nullptr;
}

// NULL instead of an exception when allocation fails.
TokenFinder *newPCSCTokenFinder() { return new (std::nothrow) PCSCTokenFinder(); }

}  // namespace vxtoken
