// The key's side of the conversation with the VadiDI front end, and the
// computations the front end needs to take part in it.
//
// The front end reaches the key only through card messages that the host
// library relays under its allow-list: `messageToCard` (kind 2),
// `saveCardReply` (kind 4), `sendSavedData` (kind 5) and the recovery APDU
// (kind 11). Every APDU below is one the list lets through for the kind it is
// meant for. Class 80, instruction D8 unless stated; "auth" means the command
// needs a front-end session opened by EXTERNAL AUTHENTICATE since the last
// SELECT or reset, else 69 82.
//
//   APDU                     kind  auth  meaning and reply
//   80 D8 01 00              2     no    GET IDENTITY: serial (8), key-set
//                                         version (1), personalised (1),
//                                         recovery key set (1)
//   80 D8 02 00 08 hc        2     no    INTERNAL AUTHENTICATE with the host
//                                         challenge hc (8 bytes): replies the
//                                         key challenge kc (8) and
//                                         HMAC-SHA1(authKey, "key" | hc | kc |
//                                         serial | SHA-1(ticket)) (20); the
//                                         ticket is the one the key holds
//                                         (empty when none)
//   80 D8 03 00 14 m         2     no    EXTERNAL AUTHENTICATE: m =
//                                         HMAC-SHA1(authKey, "host" | kc | hc);
//                                         opens the session; 69 82 when wrong,
//                                         69 85 without a preceding INTERNAL
//                                         AUTHENTICATE (each kc serves once)
//   80 D8 10 00 [Lc text]    2     no    CONFIRM the operation on the key
//   80 D8 40 00 [Lc text]    2     no    CONFIRM a change of the key
//   80 D8 2A 00 [Lc text]    2     no    CONFIRM personalisation
//                                         The three wait for the user (the
//                                         confirmation delay), then 90 00, or
//                                         91 FF when the user refuses
//   80 D8 30 00 [01 v]       2     yes   PERSONALISE, optionally setting the
//                                         key-set version v
//   80 D8 31 00              2     yes   BLANK the key: not personalised; the
//                                         ticket, recovery key, key store and
//                                         blob are erased
//   80 DA 01 xx Lc ticket    2     yes   WRITE TICKET: the authenticated
//                                         ticket that the host reads at the
//                                         end of "auth" (00 DC 00 00)
//   80 D8 21 00              4     yes   EXPORT IDENTITY for a replacement key:
//                                         50 bytes, IV (8) | triple-DES CBC of
//                                         serial | authKey | key-set version |
//                                         personalised | pad (32) | MAC (10),
//                                         under keys derived from the issuer
//                                         secret (transferKeys below)
//   80 D8 24 00              4     yes   EXPORT IDENTITY and BLANK this key
//   80 D8 22 00 33 32 blob   5     yes   IMPORT IDENTITY: the front end sends
//                                         80 D8 22 00 33, the host appends the
//                                         saved length byte (32 = 50) and the
//                                         saved reply (Lc 33 = 51); the key
//                                         takes over the exported identity
//                                         and its session ends
//   80 D8 25 00 33 32 blob   5     yes   IMPORT IDENTITY after a confirmation
//                                         on the key (delay, 91 FF on refusal)
//   80 D8 11 01 Lc key       11    yes   SET RECOVERY KEY (keeps its SHA-1)
//   80 D8 11 02 Lc key       11    yes   VERIFY RECOVERY KEY: 90 00 or 69 82;
//                                         69 85 when none is set
//
// The front end composes the recovery APDU as its `data` (80 D8 11 01 or 02
// and Lc = keyLength) followed by the derived key.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "keysim/bytes.h"
#include "wire/key_apdu.h"

namespace keysim::applet {

// Class, instruction and P1 values of the applet, named once for the key and
// its hosts.
using namespace halvane::wire::key::applet;
inline constexpr std::uint8_t kCla = halvane::wire::key::cla::kApplet;
inline constexpr std::uint8_t kIns = halvane::wire::key::ins::kApplet;
inline constexpr std::uint8_t kInsWriteTicket = halvane::wire::key::ins::kPutTicket;

constexpr std::size_t kChallengeLength = 8;
constexpr std::size_t kCryptogramLength = 20;
constexpr std::size_t kTransferBlobLength = 50;

using Challenge = std::array<std::uint8_t, kChallengeLength>;
using Cryptogram = std::array<std::uint8_t, kCryptogramLength>;

Cryptogram keyCryptogram(ByteView authKey, const Challenge &hostChallenge, const Challenge &keyChallenge,
                         ByteView serial, std::string_view ticket);
Cryptogram hostCryptogram(ByteView authKey, const Challenge &keyChallenge, const Challenge &hostChallenge);

struct TransferKeys {
    SecureBytes encryption;  // 24 bytes, three-key triple-DES
    SecureBytes mac;         // 32 bytes, HMAC-SHA1 key
};
// encryption = the first 24 bytes of HMAC-SHA256(issuer, "Vexlor-transfer-enc"),
// mac = HMAC-SHA256(issuer, "Vexlor-transfer-mac").
TransferKeys transferKeys(ByteView issuerSecret);

}  // namespace keysim::applet
