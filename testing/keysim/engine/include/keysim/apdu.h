// Command APDUs as the key reads them, and the status words it answers with.
#pragma once

#include <cstdint>
#include <optional>

#include "keysim/bytes.h"

namespace keysim {

namespace sw {
constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::uint16_t kClaFunctionNotSupported = 0x6800;
constexpr std::uint16_t kMemoryFailure = 0x6581;
constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
constexpr std::uint16_t kWrongData = 0x6A80;
constexpr std::uint16_t kNotFound = 0x6A82;
constexpr std::uint16_t kNoSpace = 0x6A84;
constexpr std::uint16_t kWrongP1P2 = 0x6A86;
constexpr std::uint16_t kWrongOffset = 0x6B00;
constexpr std::uint16_t kInsNotSupported = 0x6D00;
constexpr std::uint16_t kClaNotSupported = 0x6E00;
constexpr std::uint16_t kNoPreciseDiagnosis = 0x6F00;
// Answers of the key application that the host library acts on.
constexpr std::uint16_t kBlobMustBeErased = 0x9302;
constexpr std::uint16_t kBlobMustBeErased2 = 0x9305;
constexpr std::uint16_t kKeyMustBeReimported = 0x9101;
constexpr std::uint16_t kKeyUnusable = 0x9105;
constexpr std::uint16_t kNotPersonalised = 0x9F05;
constexpr std::uint16_t kUserCancelled = 0x91FF;
}  // namespace sw

// A short APDU split into its parts. Cases: 4 bytes (no body), 5 bytes (Le
// only), 5+Lc bytes (body), 6+Lc bytes (body and Le). An Lc of 0 in a longer
// APDU (extended length) is not supported and leaves `wellFormed` false.
struct Command {
  std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;
  std::optional<unsigned> le;  // 1..256; a Le byte of 00 means 256
  bool wellFormed = false;
};

Command parseCommand(ByteView apdu);

// Where a resent APDU carries its Le after a 6Cxx answer: offset 4 for an
// APDU shorter than 6 bytes, else Lc + 5; appended when that is the end.
Bytes withLe(ByteView apdu, std::uint8_t le);

}  // namespace keysim
