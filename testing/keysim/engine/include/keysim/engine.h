// The simulated Tessivo key: one APDU in, one reply out. Transports (the
// PC/SC card through vpcd, the network key, the in-process fake) all sit on
// this engine.
//
// Key application (class 00 unless stated):
//
//   SELECT 00 A4 04 00 0A <AID>   current AID A0000004910000000101, legacy
//          A00000006203010D0101; which answers depends on the mode (current:
//          the current AID only; legacy: the legacy AID only; none: neither,
//          6A 82). Reply TLVs: 1A 01 display (00/01), 80 01 aidValue,
//          81 01 aidValue81, 5A 08 serial, then 90 00. Any other SELECT
//          deselects the application and answers 6A 82.
//   GET INFO     00 EA 00 00      TLVs 10 (version bytes), 11 (second version
//          field), 12 01 flags, 18 (firmware text). Flags default to 0E for a
//          personalised key (status 7) and 02 for a blank one (status 4 with
//          aidValue81 1).
//   PUT TICKET   00 DA P1 01 Lc t P1 01, or 02 for a ticket holding '@'; 9F 05
//          when the key is not personalised; with a display the user
//          confirms on the key (delay; 91 FF on refusal).
//   GET TICKET   00 DC 00 00      the ticket text; 6A 82 when none.
//   Front-end applet (class 80): see applet.h.
//   Key store (00 F0/F2/F4) and blob (00 0E, D0, D6, B0): see key_store.cpp.
//
// Until an application is selected (after power-on, a reset or a failed
// SELECT) every other APDU answers 6E 00, as a card whose default applet is
// not ours does; hosts repair that by selecting again.
//
// Transport-level behaviour of a T=0 card can be switched on: with
// `getResponse` every reply with data is answered 61 xx and served by
// GET RESPONSE 00 C0 00 00 xx; with `wrongLength` every APDU whose Le differs
// from the reply's length is answered 6C xx, and the same APDU sent again
// with Le xx gets the reply (the command runs once).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <cryptopp/osrng.h>

#include "keysim/apdu.h"
#include "keysim/bytes.h"
#include "keysim/card_state.h"
#include "keysim/crypto_operation.h"
#include "keysim/faults.h"

namespace keysim {

enum class AppMode { Current, LegacyOnly, None };

inline constexpr const std::uint8_t (&kCurrentAid)[10] = halvane::wire::key::kAid;
inline constexpr const std::uint8_t (&kLegacyAid)[10] = halvane::wire::key::kLegacyAid;

// 3B 88 80 01, historical bytes 00 10 "Vexlor", TCK: T=1, and the six bytes
// before the last are the maker's marker.
Bytes defaultAtr();

struct EngineConfig {
    Bytes atr = defaultAtr();
    AppMode mode = AppMode::Current;
    bool display = false;
    std::int8_t aidValue = 1;               // SELECT tag 80
    std::int8_t aidValue81 = 1;             // SELECT tag 81
    std::optional<std::uint8_t> infoFlags;  // GET INFO tag 12; default by state
    Bytes info10{0x01, 0x02};
    Bytes info11{0x01, 0x00};
    std::string info18 = "1.0";
    std::chrono::milliseconds confirmDelay{0};
    bool confirmRefuse = false;
    bool getResponse = false;
    bool wrongLength = false;
};

struct Response {
    Bytes data;
    std::uint16_t sw = sw::kOk;
    // How long the key takes before it answers (a confirmation on the key).
    // Transports wait this long before they pass the reply on.
    std::chrono::milliseconds delay{0};

    Bytes bytes() const;
    static Response status(std::uint16_t sw) { return Response{{}, sw, {}}; }
};

class Engine {
public:
    using Logger = std::function<void(const std::string &)>;

    // An engine on a card held in memory only.
    Engine(EngineConfig config, CardState card);
    // An engine whose card lives in a state folder: loaded when present, else
    // made from `fresh` and saved. Null with *error set on failure.
    static std::unique_ptr<Engine> open(const std::string &dir, EngineConfig config, const NewCardOptions &fresh,
                                        std::string *error);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    Response transmit(ByteView apdu);
    Bytes atr() const;
    // Power cycle or warm reset: the selected application, the running cipher,
    // the front-end session and any T=0 reply kept back are gone.
    void reset();

    EngineConfig config() const;
    void setConfig(const EngineConfig &config);
    FaultTable &faults() { return faults_; }
    void setLogger(Logger logger);

    // Text commands for tests and the control channel; "ok ..." or "error ...".
    //   reset | show | fault INS P1 SW [COUNT|always] | fault clear |
    //   set display|confirm-refuse|get-response|wrong-length|personalised on|off
    //   set mode current|legacy|none | set confirm-delay MS | set atr HEX |
    //   set info-flags HEX|auto | set aid80 N | set aid81 N |
    //   set info10 HEX | set info11 HEX | set info18 TEXT
    std::string control(std::string_view line);

    // A copy of the card as it stands (tests, the wrap tool).
    CardState card() const;

private:
    struct Session;

    Response dispatch(const Command &c, ByteView raw);
    Response select(const Command &c);
    Response getInfo(const Command &c);
    Response putTicket(const Command &c);
    Response getTicket(const Command &c);
    Response applet(const Command &c);
    Response writeTicket(const Command &c);
    Response confirmation();
    Response keyStore(const Command &c);
    Response cipherSelect(const Command &c);
    Response cipherProcess(const Command &c);
    Response blob(const Command &c);
    Response t0Layer(ByteView raw, Response reply, const Command &c);
    void resetLocked();
    void log(const std::string &line);
    void changed() { dirty_ = true; }
    bool persist(std::string *error);
    std::uint8_t infoFlags() const;
    void blankCard();

    // Key-store helpers (key_store.cpp).
    int freeSlot() const;
    Response placeKey(std::uint8_t slotArg, std::uint8_t type, std::uint16_t bits, SecureBytes value);
    Response listKeys();

    mutable std::mutex mutex_;
    EngineConfig config_;
    CardState card_;
    std::unique_ptr<StateFolder> folder_;
    FaultTable faults_;
    Logger logger_;
    CryptoPP::AutoSeededRandomPool rng_;
    std::unique_ptr<Session> session_;
    bool dirty_ = false;
};

}  // namespace keysim
