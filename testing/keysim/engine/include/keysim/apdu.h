// Command APDUs as the key reads them, and the status words it answers with.
#pragma once

#include <cstdint>
#include <optional>

#include "keysim/bytes.h"
#include "wire/key_apdu.h"

namespace keysim {

// The status words, named once for the key and its hosts.
namespace sw = halvane::wire::key::sw;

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
