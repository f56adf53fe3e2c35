// The key application's commands on top of a key's one-APDU transport:
// SELECT, the ticket, GET INFO, capabilities, and the nesting transaction.
#include "TokenDevice.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "VadiDISession.h"
#include "log.h"
#include "wire/frontend.h"
#include "wire/key_apdu.h"

namespace vxtoken {

namespace key = halvane::wire::key;
namespace fe = halvane::wire::frontend;

// SELECT by name of the current and of the legacy application.
const unsigned char APDU_SELECT_VEXLOR_AID[15] = {key::cla::kIso,   key::ins::kSelect, key::kSelectByName, 0x00,
                                                  sizeof key::kAid, key::kAid[0],      key::kAid[1],       key::kAid[2],
                                                  key::kAid[3],     key::kAid[4],      key::kAid[5],       key::kAid[6],
                                                  key::kAid[7],     key::kAid[8],      key::kAid[9]};
// The legacy SELECT is tried second by selectAID and getCapabilities, and only after the current
// AID's reply fails to end with 90 00.
const unsigned char APDU_SELECT_VEXLOR_AID_LEGACY[15] = {
    key::cla::kIso,         key::ins::kSelect,  key::kSelectByName, 0x00,
    sizeof key::kLegacyAid, key::kLegacyAid[0], key::kLegacyAid[1], key::kLegacyAid[2],
    key::kLegacyAid[3],     key::kLegacyAid[4], key::kLegacyAid[5], key::kLegacyAid[6],
    key::kLegacyAid[7],     key::kLegacyAid[8], key::kLegacyAid[9]};
// GET TICKET and GET INFO (next line) are header-only commands: CLA, INS, P1 and P2 with no Lc,
// data or Le byte.
const unsigned char apdu_get_ticket[4] = {key::cla::kIso, key::ins::kGetTicket, 0x00, 0x00};
const unsigned char apdu_get_info[4] = {key::cla::kIso, key::ins::kGetInfo, 0x00, 0x00};

namespace {

// Pairs each SELECT command with its length so the list below can be walked without knowing its
// size.
struct SelectApdu {
    const unsigned char *apdu;
    size_t length;
};

// The order is the try order, current AID first; the nullptr entry stops the loops in selectAID
// and getCapabilities.
const SelectApdu selectAidAPDUs[] = {
    {APDU_SELECT_VEXLOR_AID, sizeof APDU_SELECT_VEXLOR_AID},
    {APDU_SELECT_VEXLOR_AID_LEGACY, sizeof APDU_SELECT_VEXLOR_AID_LEGACY},
    {nullptr, 0},
};

const char noApplicationText[] = "Key has no Vexlor application installed, probably not a Vexlor key";
const char readTicketFailedText[] = "Failed to read ticket from token";

// Longest ticket the key takes: its length must fit the APDU's Lc byte.
constexpr size_t kMaxTicketLength = 255;

// The status word at the end of a reply; 0 when there is none.
unsigned statusWordOf(const unsigned char *reply, size_t length)
{
    // For example, a reply ending in bytes 0x6A 0x82 gives 0x6A82, while a reply of 0 or 1 bytes
    // gives 0.
    return length >= 2 ? static_cast<unsigned>(reply[length - 2]) << 8 | reply[length - 1] : 0;
}

bool endsWithOk(const unsigned char *reply, size_t length) { return statusWordOf(reply, length) == key::sw::kOk; }

// APDUs for which the key waits until the user confirms on its display.
bool waitsForConfirmation(const unsigned char *apdu, size_t length)
{
    namespace ap = key::applet;
    // An APDU of fewer than 4 bytes has no P1 or P2 to test, so it is treated as not waiting for
    // the user.
    if (length < 4 || apdu[1] != key::ins::kApplet)
        return false;
    unsigned char p1 = apdu[2], p2 = apdu[3];
    // Confirming personalisation counts only with P2 0x00; every other P1 listed counts whatever
    // its P2.
    return p1 == ap::kConfirmOperation || p1 == ap::kImportIdentityConfirmed || p1 == ap::kConfirmChange ||
        (p1 == ap::kConfirmPersonalisation && p2 == 0x00);
}

}  // namespace

TokenDevice::TokenDevice() : AuthFactor(AUTH_FACTOR_TOKEN) {}

TokenDevice::~TokenDevice() { releaseSavedReply(); }

// The base transport takes no card lock and reports success; transports that can lock the card
// override these two methods.
int TokenDevice::_startTransaction() { return 0; }

int TokenDevice::_endTransaction(bool) { return 0; }

int TokenDevice::send(const void *apdu, size_t length, void *reply, size_t *replyLength)
{
    int result;
    // A null APDU is not inspected and goes straight to the transport.
    if (!apdu || !waitsForConfirmation(static_cast<const unsigned char *>(apdu), length)) {
        result = send_impl(apdu, length, reply, replyLength);
    } else {
        debug("%s: gui notification pending", "send");
        // The notice is switched on before the exchange and off after it, whatever the exchange
        // returned.
        if (session)
            session->sendConfirmationNotification(true);
        result = send_impl(apdu, length, reply, replyLength);
        if (session)
            session->sendConfirmationNotification(false);
    }
    // A failed exchange may mean the key was taken out: the next command
    // asks the transport again.
    if (result != 0)
        presentInTransaction.store(false);
    return result;
}

int TokenDevice::exchange(const void *apdu, size_t length, unsigned char *reply, size_t capacity, size_t *replyLength)
{
    // send takes the capacity in *replyLength and overwrites it with the reply length; the min
    // keeps a reported length from exceeding the buffer.
    size_t n = capacity;
    int result = send(apdu, length, reply, &n);
    *replyLength = std::min(n, capacity);
    return result;
}

int TokenDevice::startTransaction()
{
    int64_t depth = transactionDepth.load();
    // The compare-exchange loop raises the depth atomically. Afterwards depth holds the old value,
    // so only the caller that moved it from 0 to 1 goes on.
    while (!transactionDepth.compare_exchange_weak(depth, depth + 1)) {}
    if (depth != 0)
        return 0;
    // Cleared so the first validForCommand inside this transaction asks the transport.
    presentInTransaction.store(false);
    int result = _startTransaction();
    // Set only when the card lock was taken; otherwise validForCommand asks the transport on every
    // call.
    transactionHeld.store(result == 0);
    return result;
}

int TokenDevice::endTransaction(bool reset)
{
    int64_t depth = transactionDepth.load();
    // The depth is never taken below zero, so an unmatched end returns 0 and does nothing. Only
    // the caller that moves it from 1 to 0 releases the card.
    do {
        if (depth == 0)
            return 0;
    } while (!transactionDepth.compare_exchange_weak(depth, depth - 1));
    if (depth != 1)
        return 0;
    // Both flags are cleared before the card is released, so a cached answer never outlives the
    // lock.
    transactionHeld.store(false);
    presentInTransaction.store(false);
    return _endTransaction(reset);
}

int TokenDevice::validForCommand(bool *known)
{
    // Example: at depth 1 with the lock held, the first call asks isValid and gets 1, which sets
    // presentInTransaction. The next call returns 1 with *known true and does not ask the
    // transport.
    bool inside = transactionDepth.load() > 0 && transactionHeld.load();
    *known = inside && presentInTransaction.load();
    if (*known)
        return 1;
    int valid = isValid();
    presentInTransaction.store(inside && valid > 0);
    return valid;
}

// When presentInTransaction is still set, no exchange has failed, and false comes back without
// asking isValid.
bool TokenDevice::lostDuringCommand() { return !presentInTransaction.load() && isValid() <= 0; }

void TokenDevice::cancel() {}

int TokenDevice::reconnect(bool) { return 0; }

int TokenDevice::setHCard(const void *) { return 0; }

// Reflects the last successful selectAID; before one, the capabilities are default-constructed.
bool TokenDevice::hasDisplay() { return capabilities.display; }

int TokenDevice::sendAPDU(const void *apdu, size_t length, void *reply, size_t *replyLength)
{
    // The capacity is saved before send overwrites *replyLength, so the status word is read only
    // from bytes inside the buffer. A null replyLength gives a capacity of 0.
    size_t capacity = replyLength ? *replyLength : 0;
    int result = send(apdu, length, reply, replyLength);
    unsigned char head[4] = {0, 0, 0, 0};
    // Copies at most 4 bytes for the log line; a shorter APDU leaves the remaining bytes zero.
    if (apdu)
        memcpy(head, apdu, std::min<size_t>(length, sizeof head));
    debug("%s: %02X%02X%02X%02X len=%ld ret=%08x error=%s", "sendAPDU", head[0], head[1], head[2], head[3],
          static_cast<long>(length), static_cast<unsigned>(result), getError());
    if (result != 0)
        return result;
    size_t n = replyLength ? std::min(*replyLength, capacity) : 0;
    if (!reply || n < 2)
        return kReplyWithoutStatusWord;
    const unsigned char *bytes = static_cast<const unsigned char *>(reply);
    unsigned sw = statusWordOf(bytes, n);
    if (sw == key::sw::kOk)
        return 0;
    debug("%s: SW=%04X", "sendAPDU", sw);
    // A non-OK status word such as 0x6A82 comes back as a positive int. Transport errors were
    // already returned unchanged at the earlier check.
    return static_cast<int>(sw);
}

int TokenDevice::selectAID()
{
    // Cleared first, so a failed selection leaves no stale reply.
    selectReply.clear();
    for (const SelectApdu *select = selectAidAPDUs; select->apdu; ++select) {
        unsigned char reply[264];
        size_t replyLength = 0;
        // A transport failure returns -1 at once, without trying the legacy AID or setting this
        // method's error text.
        if (exchange(select->apdu, select->length, reply, sizeof reply, &replyLength) != 0)
            return -1;
        if (endsWithOk(reply, replyLength)) {
            selectReply.assign(reply, reply + replyLength);
            // The capabilities are parsed from the whole SELECT reply, status word included.
            capabilities = TokenCapabilities(reply, replyLength);
            return 0;
        }
    }
    // Reached only when every AID was exchanged and none of them answered OK.
    setError(fe::status::kNotAcceptable, noApplicationText);
    return -1;
}

int TokenDevice::putTicket(const char *ticket)
{
    if (!ticket) {
        setError("Ticket is NULL");
        return -1;
    }
    size_t length = strlen(ticket);
    if (length > kMaxTicketLength) {
        setError("Ticket too long");
        return -1;
    }
    // The buffer holds 5 header bytes plus up to 255 ticket bytes, 260 in all.
    unsigned char apdu[5 + kMaxTicketLength];
    apdu[0] = key::cla::kIso;
    apdu[1] = key::ins::kPutTicket;
    // An '@' anywhere in the ticket selects the kCcw form.
    apdu[2] = strchr(ticket, '@') ? key::ticket::kCcw : key::ticket::kPlain;
    apdu[3] = key::ticket::kWrite;
    apdu[4] = static_cast<unsigned char>(length);
    // Only the ticket's characters are sent, without its NUL; Lc counts exactly those.
    memcpy(apdu + 5, ticket, length);

    unsigned char reply[2];
    size_t replyLength = 0;
    if (exchange(apdu, 5 + length, reply, sizeof reply, &replyLength) != 0) {
        setError("Failed to send ticket to token");
        return -1;
    }
    // A reply of any length other than 2 gets status word 0 and falls through to the generic
    // error, which shows whatever bytes arrived.
    const unsigned sw = replyLength == 2 ? statusWordOf(reply, replyLength) : 0;
    if (sw == key::sw::kOk)
        return 0;
    if (sw == key::sw::kNotPersonalised) {
        setError(fe::status::kNotPersonalised, "Key is not personalized, use personalized key");
    } else if (sw == key::sw::kUserCancelled) {
        setError(fe::status::kCancelled, "User has cancelled the operation");
    } else {
        setError("Can not put ticket to token: size=%08x, %02x %02x", static_cast<unsigned>(replyLength),
                 replyLength > 0 ? reply[0] : 0, replyLength > 1 ? reply[1] : 0);
    }
    return -1;
}

Ticket TokenDevice::getTicket()
{
    unsigned char reply[300];
    size_t replyLength = 0;
    if (exchange(apdu_get_ticket, sizeof apdu_get_ticket, reply, sizeof reply, &replyLength) != 0 ||
        !endsWithOk(reply, replyLength)) {
        setError(readTicketFailedText);
        return Ticket();
    }
    // The key's bytes carry no terminator of their own: the text is the
    // data before the status word, up to a NUL when one comes earlier.
    const char *text = reinterpret_cast<const char *>(reply);
    // Example: data "ABC" followed by 90 00 has replyLength 5 and limit 3, giving "ABC". Data
    // "AB", NUL, "C" followed by 90 00 gives "AB".
    std::string ticket(text, strnlen(text, replyLength - 2));
    return Ticket(ticket.c_str());
}

std::unique_ptr<unsigned char[]> TokenDevice::getInfo(size_t *length)
{
    if (length)
        *length = 0;
    // Selecting first also refreshes selectReply and capabilities, as a side effect of getInfo.
    if (selectAID() != 0)
        return nullptr;
    unsigned char reply[300];
    size_t replyLength = 0;
    if (exchange(apdu_get_info, sizeof apdu_get_info, reply, sizeof reply, &replyLength) != 0 ||
        !endsWithOk(reply, replyLength)) {
        setError(readTicketFailedText);
        return nullptr;
    }
    size_t n = replyLength - 2;
    // When the reply is only the status word, n is 0, yet one byte is still allocated, so a
    // non-null pointer comes back with *length 0.
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[n ? n : 1]);
    if (!data) {
        setError("Out of memory");
        return nullptr;
    }
    memcpy(data.get(), reply, n);
    if (length)
        *length = n;
    return data;
}

std::unique_ptr<TokenCapabilities> TokenDevice::getCapabilities()
{
    unsigned char selected[264];
    size_t selectedLength = 0;
    bool found = false;
    // Stops at the first OK reply, which stays in selected. Unlike selectAID, this loop leaves
    // selectReply and capabilities untouched.
    for (const SelectApdu *select = selectAidAPDUs; select->apdu && !found; ++select) {
        if (exchange(select->apdu, select->length, selected, sizeof selected, &selectedLength) != 0) {
            setError("Select AID failed");
            warning("Unable to token capabilities, send returned error on AID selection");
            return nullptr;
        }
        found = endsWithOk(selected, selectedLength);
    }
    if (!found) {
        setError(fe::status::kNotAcceptable, noApplicationText);
        return nullptr;
    }
    unsigned char info[264];
    size_t infoLength = 0;
    if (exchange(apdu_get_info, sizeof apdu_get_info, info, sizeof info, &infoLength) != 0 ||
        !endsWithOk(info, infoLength)) {
        setError("apdu_get_info failed");
        warning("Unable to token capabilities, get info failed");
        return nullptr;
    }
    // Both replies are passed with their status words.
    return std::make_unique<TokenCapabilities>(selected, selectedLength, info, infoLength);
}

void TokenDevice::releaseSavedReply()
{
    // The bytes are wiped in place before clear, because clear keeps the vector's storage and
    // would leave them there.
    if (!savedReply.empty())
        explicit_bzero(savedReply.data(), savedReply.size());
    savedReply.clear();
}

void TokenDevice::saveCardReply(const unsigned char *data, int length)
{
    // The old reply is wiped even when the new data is null or length is 0 or less; the saved
    // reply is then empty.
    releaseSavedReply();
    if (data && length > 0)
        savedReply.assign(data, data + length);
}

TokenDevice *TokenDevice::createToken(const TokenInfo *info)
{
    // A null info means the PC/SC kind.
    TokenDevice *token = newTokenOfKind(info ? info->kind : VXTOKEN_KIND_PCSC);
    if (!token)
        return nullptr;
    // When the connection fails, the unconnected object is deleted here and the caller only sees
    // nullptr.
    if (token->connect(info) != 0) {
        delete token;
        return nullptr;
    }
    return token;
}

}  // namespace vxtoken
