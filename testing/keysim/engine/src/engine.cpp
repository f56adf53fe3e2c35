/*
 * Simulates a smart-card key. transmit takes one APDU under mutex_ and first serves pending GET
 * RESPONSE data or an expected resend. It then checks the fault table, dispatches by CLA and INS
 * to the command handlers, saves the card through the state folder when a handler marked it
 * changed, and applies the T=0 style 61 xx / 6C xx layer. CardState card_ is the persistent part,
 * saved by persist, while Session holds what a reset or SELECT discards. control parses text
 * commands that change config_, the fault table or the personalised flag under the same mutex, so
 * they never interleave with an APDU.
 */
#include "keysim/engine.h"

#include <cstdio>
#include <sstream>

#include "engine_session.h"
#include "keysim/applet.h"

namespace keysim {

namespace cla = halvane::wire::key::cla;
namespace ins = halvane::wire::key::ins;
namespace keys = halvane::wire::key::keys;

// Builds the default ATR and appends its check byte TCK, the XOR of every byte after the first
// (TS), so that the XOR of T0 through TCK comes to zero.
Bytes defaultAtr()
{
    Bytes atr{0x3B, 0x88, 0x80, 0x01, 0x00, 0x10, 'V', 'e', 'x', 'l', 'o', 'r'};
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

// Serialises a reply as it goes on the wire: the data bytes followed by the status word, high byte
// first, so a bare status gives exactly two bytes.
Bytes Response::bytes() const
{
    Bytes out = data;
    putBe16(out, sw);
    return out;
}

Engine::Engine(EngineConfig config, CardState card)
    : config_(std::move(config)), card_(std::move(card)), session_(std::make_unique<Session>())
{}

Engine::~Engine() = default;

// Opens or creates the card kept in dir. A load that yields no card and no message means nothing
// is saved yet, so a new card is built from fresh. A load that fails with a message passes that
// message on through error and creates nothing.
std::unique_ptr<Engine> Engine::open(const std::string &dir, EngineConfig config, const NewCardOptions &fresh,
                                     std::string *error)
{
    auto folder = StateFolder::open(dir, error);
    if (!folder)
        return nullptr;
    std::string why;
    auto card = folder->load(&why);
    bool created = false;
    if (!card) {
        if (!why.empty()) {
            if (error)
                *error = why;
            return nullptr;
        }
        card = newCard(fresh);
        created = true;
    }
    auto engine = std::make_unique<Engine>(std::move(config), std::move(*card));
    engine->folder_ = std::move(folder);
    // A just-created card is saved before returning, so a second open of the same folder loads it
    // rather than building a new one.
    if (created && !engine->persist(error))
        return nullptr;
    return engine;
}

void Engine::setLogger(Logger logger)
{
    std::lock_guard lock(mutex_);
    logger_ = std::move(logger);
}

// Does not lock; it relies on the caller already holding mutex_.
void Engine::log(const std::string &line)
{
    if (logger_)
        logger_(line);
}

Bytes Engine::atr() const
{
    std::lock_guard lock(mutex_);
    return config_.atr;
}

EngineConfig Engine::config() const
{
    std::lock_guard lock(mutex_);
    return config_;
}

void Engine::setConfig(const EngineConfig &config)
{
    std::lock_guard lock(mutex_);
    config_ = config;
}

CardState Engine::card() const
{
    std::lock_guard lock(mutex_);
    return card_;
}

void Engine::reset()
{
    std::lock_guard lock(mutex_);
    resetLocked();
}

// Replaces the whole session, dropping selection, crypto operation, authentication and any pending
// GET RESPONSE or resend data; the Session destructor wipes held reply bytes. The caller must hold
// mutex_.
void Engine::resetLocked() { session_ = std::make_unique<Session>(); }

// Clears dirty_ before saving, so a failed save is not retried by the next command. Without a
// state folder the card lives only in memory and this reports success.
bool Engine::persist(std::string *error)
{
    dirty_ = false;
    if (!folder_)
        return true;
    return folder_->save(card_, error);
}

namespace {

// Names a command for the log only. The applet class is tested first because its write-ticket
// instruction shares its value with the ISO PUT TICKET; the key-store instruction is split further
// by P1.
const char *commandName(std::uint8_t klass, std::uint8_t instruction, std::uint8_t p1)
{
    if (klass == cla::kApplet && instruction == ins::kApplet)
        return "APPLET";
    if (klass == cla::kApplet && instruction == ins::kPutTicket)
        return "WRITE TICKET";
    switch (instruction) {
    case ins::kSelect:
        return "SELECT";
    case ins::kGetInfo:
        return "GET INFO";
    case ins::kPutTicket:
        return "PUT TICKET";
    case ins::kGetTicket:
        return "GET TICKET";
    case ins::kGetResponse:
        return "GET RESPONSE";
    case ins::kCipherSelect:
        return "CIPHER SELECT";
    case ins::kCipherProcess:
        return "CIPHER PROCESS";
    case ins::kEraseBlob:
        return "ERASE BLOB";
    case ins::kCreateBlob:
        return "CREATE BLOB";
    case ins::kWriteBlob:
        return "WRITE BLOB";
    case ins::kReadBlob:
        return "READ BLOB";
    case ins::kKeys:
        switch (p1) {
        case keys::kList:
            return "LIST KEYS";
        case keys::kGenerate:
            return "GENERATE KEY";
        case keys::kUpload:
            return "UPLOAD KEY";
        case keys::kDownload:
            return "DOWNLOAD KEY";
        case keys::kDelete:
            return "DELETE KEY";
        case keys::kInfo:
            return "KEY INFO";
        case keys::kImport:
            return "IMPORT KEY";
        case keys::kSetName:
            return "SET NAME";
        case keys::kFind:
            return "FIND BY NAME";
        case keys::kRandom:
            return "RANDOM";
        case keys::kGeneratePair:
            return "GENERATE PAIR";
        case keys::kLoadBlob:
            return "LOAD FROM BLOB";
        case keys::kCopyToBlob:
            return "COPY TO BLOB";
        case keys::kLoadCrt:
            return "LOAD CRT BLOB";
        default:
            return "KEY STORE";
        }
    default:
        return "APDU";
    }
}

// Matches only an ISO-class GET RESPONSE with P1 and P2 zero, either the bare four-byte header or
// with one Le byte.
bool isGetResponse(ByteView apdu)
{
    return apdu.size() >= 4 && apdu.size() <= 5 && apdu[0] == cla::kIso && apdu[1] == ins::kGetResponse &&
        apdu[2] == 0 && apdu[3] == 0;
}

}  // namespace

// Order matters: pending GET RESPONSE data is served first, then an expected resend, then the
// fault table, and only then the real command. A fault answer skips dispatch, saving and the T=0
// layer.
Response Engine::transmit(ByteView apdu)
{
    std::lock_guard lock(mutex_);
    Session &s = *session_;
    Response reply;
    char header[96];
    if (apdu.size() >= 4) {
        std::snprintf(header, sizeof header, "%s %02X%02X%02X%02X len=%zu", commandName(apdu[0], apdu[1], apdu[2]),
                      apdu[0], apdu[1], apdu[2], apdu[3], apdu.size());
    } else {
        std::snprintf(header, sizeof header, "short APDU len=%zu", apdu.size());
    }

    // Any command other than GET RESPONSE abandons the pending data, which is wiped and dropped
    // before the command is handled normally.
    if (s.getResponseData) {
        if (isGetResponse(apdu)) {
            Bytes &pending = *s.getResponseData;
            // A Le of 00 asks for 256 bytes, and no Le asks for all pending bytes. Example: with
            // 40 bytes pending and Le 0A, 10 bytes go out with 61 1E for the 30 left.
            std::size_t want = apdu.size() == 5 ? (apdu[4] == 0 ? 256 : apdu[4]) : pending.size();
            std::size_t n = std::min(want, pending.size());
            reply.data.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            if (pending.empty()) {
                s.getResponseData.reset();
            } else {
                // Status 61 xx carries only the low byte of the count left.
                reply.sw = static_cast<std::uint16_t>(sw::kSw1MoreData << 8 | (pending.size() & 0xFF));
            }
            log(std::string(header) + " -> " +
                toHex(Bytes{static_cast<std::uint8_t>(reply.sw >> 8), static_cast<std::uint8_t>(reply.sw)}) +
                " data=" + std::to_string(reply.data.size()));
            return reply;
        }
        wipe(s.getResponseData->data(), s.getResponseData->size());
        s.getResponseData.reset();
    }

    const Command c = parseCommand(apdu);
    // After a 6C xx the host is expected to repeat the exact APDU with the corrected Le. A
    // byte-for-byte match returns the stored reply; anything else wipes it and the command runs as
    // new.
    if (s.resendApdu) {
        bool again = Bytes(apdu.begin(), apdu.end()) == *s.resendApdu;
        s.resendApdu.reset();
        if (again) {
            reply = std::move(s.resendReply);
            s.resendReply = Response{};
            // The stored reply still passes the T=0 layer, so with GET RESPONSE enabled it can be
            // handed out as 61 xx.
            reply = t0Layer(apdu, std::move(reply), c);
            log(std::string(header) + " (sent again with Le) -> " +
                toHex(Bytes{static_cast<std::uint8_t>(reply.sw >> 8), static_cast<std::uint8_t>(reply.sw)}));
            return reply;
        }
        wipe(s.resendReply.data.data(), s.resendReply.data.size());
        s.resendReply = Response{};
    }

    if (!c.wellFormed) {
        reply = Response::status(sw::kWrongLength);
    } else if (auto fault = faults_.take(c.ins, c.p1)) {
        reply = Response::status(*fault);
        log(std::string(header) + " fault switch hit");
    } else {
        // dispatch can replace the session (SELECT calls resetLocked), so s must not be used after
        // this point; t0Layer reads session_ again.
        reply = dispatch(c, apdu);
        // Handlers mark the card changed. A save failure turns the reply into a memory failure and
        // wipes any data it carried, so the host never sees a success whose effect was not stored.
        if (dirty_) {
            std::string error;
            if (!persist(&error)) {
                log("cannot save the card state: " + error);
                wipe(reply.data.data(), reply.data.size());
                reply = Response::status(sw::kMemoryFailure);
            }
        }
        reply = t0Layer(apdu, std::move(reply), c);
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, " -> %04X data=%zu%s", reply.sw, reply.data.size(),
                  reply.delay.count() ? " (after confirmation delay)" : "");
    log(std::string(header) + tail);
    return reply;
}

// Only a success with data is reshaped. With wrongLength set, a reply whose length byte does not
// match Le is held back and answered with 6C and that byte; for example, 20 data bytes and no Le
// give 6C 14. Otherwise, with getResponse set, the data is parked and 61 xx is sent.
Response Engine::t0Layer(ByteView raw, Response reply, const Command &c)
{
    Session &s = *session_;
    if (reply.sw != sw::kOk || reply.data.empty())
        return reply;
    const std::uint8_t lengthByte = static_cast<std::uint8_t>(reply.data.size() & 0xFF);
    if (config_.wrongLength && !s.resendApdu) {
        bool leMatches = c.le && (*c.le & 0xFF) == lengthByte && *c.le <= 256;
        if (!leMatches) {
            s.resendApdu = withLe(raw, lengthByte);
            s.resendReply = std::move(reply);
            Response r = Response::status(static_cast<std::uint16_t>(sw::kSw1WrongLe << 8 | lengthByte));
            // The confirmation delay moves onto the 6C reply and is cleared from the stored one,
            // so the host waits once, not again on the resend.
            r.delay = s.resendReply.delay;
            s.resendReply.delay = {};
            return r;
        }
    }
    if (config_.getResponse) {
        Response r = Response::status(static_cast<std::uint16_t>(sw::kSw1MoreData << 8 | lengthByte));
        r.delay = reply.delay;
        s.getResponseData = std::move(reply.data);
        return r;
    }
    return reply;
}

// SELECT is always accepted, and a GET RESPONSE that reaches here has no data waiting. Every other
// command needs a selected application; otherwise the class is refused.
Response Engine::dispatch(const Command &c, ByteView)
{
    Session &s = *session_;
    if (c.cla == cla::kIso && c.ins == ins::kSelect)
        return select(c);
    if (c.cla == cla::kIso && c.ins == ins::kGetResponse)
        return Response::status(sw::kConditionsNotSatisfied);
    if (!s.selected)
        return Response::status(sw::kClaNotSupported);
    if (c.cla == cla::kIso) {
        switch (c.ins) {
        case ins::kGetInfo:
            return getInfo(c);
        case ins::kPutTicket:
            return putTicket(c);
        case ins::kGetTicket:
            return getTicket(c);
        case ins::kKeys:
            return keyStore(c);
        case ins::kCipherSelect:
            return cipherSelect(c);
        case ins::kCipherProcess:
            return cipherProcess(c);
        case ins::kEraseBlob:
        case ins::kCreateBlob:
        case ins::kWriteBlob:
        case ins::kReadBlob:
            return blob(c);
        default:
            return Response::status(sw::kInsNotSupported);
        }
    }
    if (c.cla == applet::kCla) {
        if (c.ins == applet::kIns)
            return applet(c);
        if (c.ins == applet::kInsWriteTicket)
            return writeTicket(c);
        return Response::status(sw::kInsNotSupported);
    }
    return Response::status(sw::kClaNotSupported);
}

// Accepts only select-by-name of the AID that fits the configured mode, and AppMode::None fits
// neither. The session is reset before the check, so a failed SELECT also drops the current
// selection.
Response Engine::select(const Command &c)
{
    bool current = c.data.size() == sizeof kCurrentAid && std::equal(c.data.begin(), c.data.end(), kCurrentAid);
    bool legacy = c.data.size() == sizeof kLegacyAid && std::equal(c.data.begin(), c.data.end(), kLegacyAid);
    bool ok = c.p1 == halvane::wire::key::kSelectByName &&
        ((current && config_.mode == AppMode::Current) || (legacy && config_.mode == AppMode::LegacyOnly));
    resetLocked();
    if (!ok)
        return Response::status(sw::kNotFound);
    session_->selected = true;
    Response r;
    // The reply is TLV: 1A holds the display flag, 80 and 81 the configured one-byte values, and
    // 5A the serial after its length byte.
    r.data = {0x1A,
              0x01,
              static_cast<std::uint8_t>(config_.display ? 1 : 0),
              0x80,
              0x01,
              static_cast<std::uint8_t>(config_.aidValue),
              0x81,
              0x01,
              static_cast<std::uint8_t>(config_.aidValue81),
              0x5A,
              static_cast<std::uint8_t>(card_.serial.size())};
    append(r.data, card_.serial);
    return r;
}

// A configured override wins; otherwise the value follows the personalised flag.
std::uint8_t Engine::infoFlags() const
{
    if (config_.infoFlags)
        return *config_.infoFlags;
    return card_.personalised ? 0x0E : 0x02;
}

Response Engine::getInfo(const Command &)
{
    Response r;
    // Appends tag, length and value, cutting the value to 64 bytes so the one-byte length stays
    // valid.
    auto tlv = [&](std::uint8_t tag, ByteView value) {
        std::size_t n = std::min<std::size_t>(value.size(), 64);
        r.data.push_back(tag);
        r.data.push_back(static_cast<std::uint8_t>(n));
        r.data.insert(r.data.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
    };
    tlv(0x10, config_.info10);
    tlv(0x11, config_.info11);
    std::uint8_t flags = infoFlags();
    tlv(0x12, ByteView(&flags, 1));
    tlv(0x18, view(config_.info18));
    return r;
}

// The confirmation delay is attached whether the user accepts or refuses.
Response Engine::confirmation()
{
    Response r = Response::status(config_.confirmRefuse ? sw::kUserCancelled : sw::kOk);
    r.delay = config_.confirmDelay;
    return r;
}

// Stores the ticket only for plain or CCW P1 on a personalised card. When a display is configured,
// it also waits for a confirmation that was not refused, and the returned reply carries that
// confirmation delay.
Response Engine::putTicket(const Command &c)
{
    namespace ticket = halvane::wire::key::ticket;
    if (c.p1 != ticket::kPlain && c.p1 != ticket::kCcw)
        return Response::status(sw::kWrongP1P2);
    if (!card_.personalised)
        return Response::status(sw::kNotPersonalised);
    Response r;
    if (config_.display) {
        r = confirmation();
        if (r.sw != sw::kOk)
            return r;
    }
    card_.ticket = std::string(c.data.begin(), c.data.end());
    card_.ticketCcw = c.p1 == ticket::kCcw;
    changed();
    return r;
}

Response Engine::getTicket(const Command &)
{
    if (!card_.ticket)
        return Response::status(sw::kNotFound);
    Response r;
    r.data.assign(card_.ticket->begin(), card_.ticket->end());
    return r;
}

// Returns the card to the unpersonalised state and drops the current crypto operation. The ticket,
// recovery digest, all key slots and the blob are cleared; the serial is kept.
void Engine::blankCard()
{
    card_.personalised = false;
    card_.ticket.reset();
    card_.ticketCcw = false;
    wipe(card_.recoveryDigest.data(), card_.recoveryDigest.size());
    card_.recoveryDigest.clear();
    for (KeySlot &k : card_.slots)
        k = KeySlot{};
    card_.blob.reset();
    session_->operation.reset();
    changed();
}

// ---------------------------------------------------------------------------
// Text commands.

namespace {

std::optional<bool> onOff(const std::string &w)
{
    if (w == "on" || w == "1" || w == "true")
        return true;
    if (w == "off" || w == "0" || w == "false")
        return false;
    return std::nullopt;
}

// Parses a decimal integer with an optional leading minus and no plus or blanks. Nine characters
// at most keep the value within a long before the range check; for example "-128" gives -128,
// while "-" or "12a" give nothing.
std::optional<long> number(const std::string &w, long lo, long hi)
{
    if (w.empty() || w.size() > 9)
        return std::nullopt;
    std::size_t at = 0;
    bool negative = w[0] == '-';
    if (negative)
        at = 1;
    if (at == w.size())
        return std::nullopt;
    long v = 0;
    for (; at < w.size(); ++at) {
        if (w[at] < '0' || w[at] > '9')
            return std::nullopt;
        v = v * 10 + (w[at] - '0');
    }
    if (negative)
        v = -v;
    if (v < lo || v > hi)
        return std::nullopt;
    return v;
}

}  // namespace

// Runs one text command whose words are split on whitespace; every reply begins with ok or error.
// Settings change config_ in memory only, and only the personalised flag is saved to the state
// folder at once.
std::string Engine::control(std::string_view line)
{
    std::istringstream in{std::string(line)};
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    if (w.empty())
        return "error empty command";
    std::lock_guard lock(mutex_);
    const std::string &cmd = w[0];
    if (cmd == "reset" && w.size() == 1) {
        resetLocked();
        log("card reset");
        return "ok";
    }
    if (cmd == "show" && w.size() == 1) {
        std::ostringstream out;
        out << "ok serial=" << toHex(card_.serial) << " personalised=" << (card_.personalised ? "on" : "off")
            << " mode="
            << (config_.mode == AppMode::Current          ? "current"
                    : config_.mode == AppMode::LegacyOnly ? "legacy"
                                                          : "none")
            << " display=" << (config_.display ? "on" : "off") << " keys=";
        int n = 0;
        for (const KeySlot &k : card_.slots)
            n += k.used;
        out << n << " faults=" << faults_.rules().size();
        return out.str();
    }
    if (cmd == "fault") {
        if (w.size() == 2 && w[1] == "clear") {
            faults_.clear();
            return "ok";
        }
        // The rule text is everything after the word fault in the raw line, so the rule parser
        // sees the original separators.
        auto rule = parseFaultRule(line.substr(line.find("fault") + 5));
        if (!rule)
            return "error usage: fault INS P1 SW [COUNT|always] | fault clear";
        faults_.add(*rule);
        log("fault switch " + describe(*rule));
        return "ok";
    }
    if (cmd != "set" || w.size() < 3)
        return "error unknown command";
    const std::string &knob = w[1];
    // The text of info18 may hold blanks: everything after the knob's name.
    if (knob == "info18") {
        // Leading blanks are dropped, and the 64-byte limit matches what getInfo sends for a TLV
        // value.
        std::string_view rest = line.substr(line.find("info18") + 6);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        if (rest.size() > 64)
            return "error info18 too long";
        config_.info18 = std::string(rest);
        return "ok";
    }
    // Every other knob takes exactly one value word.
    if (w.size() != 3)
        return "error usage: set KNOB VALUE";
    const std::string &value = w[2];
    if (knob == "display" || knob == "confirm-refuse" || knob == "get-response" || knob == "wrong-length" ||
        knob == "personalised") {
        auto v = onOff(value);
        if (!v)
            return "error expected on or off";
        if (knob == "display")
            config_.display = *v;
        if (knob == "confirm-refuse")
            config_.confirmRefuse = *v;
        if (knob == "get-response")
            config_.getResponse = *v;
        if (knob == "wrong-length")
            config_.wrongLength = *v;
        if (knob == "personalised") {
            card_.personalised = *v;
            std::string error;
            // The personalised flag belongs to the card, not the config, so it is saved now; if
            // saving fails the flag stays changed in memory.
            if (!persist(&error))
                return "error " + error;
        }
    } else if (knob == "mode") {
        if (value == "current")
            config_.mode = AppMode::Current;
        else if (value == "legacy")
            config_.mode = AppMode::LegacyOnly;
        else if (value == "none")
            config_.mode = AppMode::None;
        else
            return "error expected current, legacy or none";
    } else if (knob == "confirm-delay") {
        auto v = number(value, 0, 600000);
        if (!v)
            return "error expected milliseconds";
        config_.confirmDelay = std::chrono::milliseconds(*v);
    } else if (knob == "aid80" || knob == "aid81") {
        // Accepts signed or unsigned byte notation: 255 and -1 both store the bit pattern FF,
        // which select sends as 0xFF.
        auto v = number(value, -128, 255);
        if (!v)
            return "error expected a byte";
        (knob == "aid80" ? config_.aidValue : config_.aidValue81) = static_cast<std::int8_t>(*v);
    } else if (knob == "info-flags") {
        if (value == "auto") {
            config_.infoFlags.reset();
        } else {
            auto b = fromHex(value);
            if (!b || b->size() != 1)
                return "error expected one hex byte or auto";
            config_.infoFlags = (*b)[0];
        }
    } else if (knob == "atr" || knob == "info10" || knob == "info11") {
        auto b = fromHex(value);
        // An ATR must have 2 to 33 bytes, and info10 and info11 up to 64, the most getInfo sends.
        if (!b || b->size() > (knob == "atr" ? 33u : 64u) || (knob == "atr" && b->size() < 2))
            return "error bad hex value";
        if (knob == "atr")
            config_.atr = *b;
        if (knob == "info10")
            config_.info10 = *b;
        if (knob == "info11")
            config_.info11 = *b;
    } else {
        return "error unknown knob " + knob;
    }
    // info18 returns earlier, so its changes are not logged here.
    log("set " + knob + " " + value);
    return "ok";
}

}  // namespace keysim
