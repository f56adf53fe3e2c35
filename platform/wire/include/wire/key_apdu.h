// Numbers of the key's command APDUs: classes, instruction bytes, the P1
// values of the applet and key-store instructions, and the status words the
// key answers with.
#ifndef HALVANE_WIRE_KEY_APDU_H
#define HALVANE_WIRE_KEY_APDU_H

#include <stdint.h>

namespace halvane::wire::key {

namespace cla {
inline constexpr uint8_t kIso = 0x00;
inline constexpr uint8_t kApplet = 0x80;
}  // namespace cla

namespace ins {
inline constexpr uint8_t kSelect = 0xA4;
inline constexpr uint8_t kGetResponse = 0xC0;
inline constexpr uint8_t kGetInfo = 0xEA;
inline constexpr uint8_t kPutTicket = 0xDA;  // also "write ticket" under the applet's class
inline constexpr uint8_t kGetTicket = 0xDC;
inline constexpr uint8_t kApplet = 0xD8;
inline constexpr uint8_t kKeys = 0xF0;
inline constexpr uint8_t kCipherSelect = 0xF2;
inline constexpr uint8_t kCipherProcess = 0xF4;
inline constexpr uint8_t kEraseBlob = 0x0E;
inline constexpr uint8_t kCreateBlob = 0xD0;
inline constexpr uint8_t kWriteBlob = 0xD6;
inline constexpr uint8_t kReadBlob = 0xB0;
}  // namespace ins

// SELECT by name (P1), and the names of the key's application: the current
// one and the one older keys carry.
inline constexpr uint8_t kSelectByName = 0x04;
inline constexpr uint8_t kAid[10] = {0xA0, 0x00, 0x00, 0x04, 0x91, 0x00, 0x00, 0x00, 0x01, 0x01};
inline constexpr uint8_t kLegacyAid[10] = {0xA0, 0x00, 0x00, 0x00, 0x62, 0x03, 0x01, 0x0D, 0x01, 0x01};

// P1 of a ticket written with ins::kPutTicket: a plain ticket, or one with
// an '@' in it.
namespace ticket {
inline constexpr uint8_t kPlain = 0x01;
inline constexpr uint8_t kCcw = 0x02;
// P2 of the write.
inline constexpr uint8_t kWrite = 0x01;
}  // namespace ticket

// P1 of the applet instruction (cla::kApplet, ins::kApplet).
namespace applet {
inline constexpr uint8_t kGetIdentity = 0x01;
inline constexpr uint8_t kInternalAuthenticate = 0x02;
inline constexpr uint8_t kExternalAuthenticate = 0x03;
inline constexpr uint8_t kConfirmOperation = 0x10;
inline constexpr uint8_t kRecovery = 0x11;
inline constexpr uint8_t kExportIdentity = 0x21;
inline constexpr uint8_t kImportIdentity = 0x22;
inline constexpr uint8_t kExportIdentityAndBlank = 0x24;
inline constexpr uint8_t kImportIdentityConfirmed = 0x25;
inline constexpr uint8_t kConfirmPersonalisation = 0x2A;
inline constexpr uint8_t kPersonalise = 0x30;
inline constexpr uint8_t kBlank = 0x31;
inline constexpr uint8_t kConfirmChange = 0x40;
// P2 of kRecovery.
inline constexpr uint8_t kRecoverySet = 0x01;
inline constexpr uint8_t kRecoveryVerify = 0x02;
}  // namespace applet

// P1 of the key-store instruction (ins::kKeys): ASCII digits, ':', '@' and letters.
namespace keys {
inline constexpr uint8_t kList = '0';
inline constexpr uint8_t kGenerate = '1';
inline constexpr uint8_t kUpload = '2';
inline constexpr uint8_t kDownload = '3';
inline constexpr uint8_t kDelete = '4';
inline constexpr uint8_t kInfo = '5';
inline constexpr uint8_t kImport = '6';
inline constexpr uint8_t kSetName = '7';
inline constexpr uint8_t kFind = ':';
inline constexpr uint8_t kRandom = '@';
inline constexpr uint8_t kGeneratePair = 'P';
inline constexpr uint8_t kLoadBlob = 'Q';
inline constexpr uint8_t kCopyToBlob = 'R';
inline constexpr uint8_t kLoadCrt = 'S';
}  // namespace keys

// Status words.
namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kClaFunctionNotSupported = 0x6800;
inline constexpr uint16_t kMemoryFailure = 0x6581;
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kNotFound = 0x6A82;
inline constexpr uint16_t kNoSpace = 0x6A84;
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kWrongOffset = 0x6B00;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
inline constexpr uint16_t kNoPreciseDiagnosis = 0x6F00;
// The key's own.
inline constexpr uint16_t kBlobMustBeErased = 0x9302;
inline constexpr uint16_t kBlobMustBeErased2 = 0x9305;
inline constexpr uint16_t kKeyMustBeReimported = 0x9101;
inline constexpr uint16_t kKeyUnusable = 0x9105;
inline constexpr uint16_t kNotPersonalised = 0x9F05;
inline constexpr uint16_t kUserCancelled = 0x91FF;
// First bytes whose second byte is a count: resend with this Le, or fetch
// this many bytes with GET RESPONSE.
inline constexpr uint8_t kSw1WrongLe = 0x6C;
inline constexpr uint8_t kSw1MoreData = 0x61;

constexpr uint8_t sw1(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
constexpr uint8_t sw2(uint16_t word) { return static_cast<uint8_t>(word & 0xFF); }
}  // namespace sw

}  // namespace halvane::wire::key

#endif
