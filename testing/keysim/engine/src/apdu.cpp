/*
 * Splits a short-form command APDU into header, data and Le, and rewrites the Le byte of an
 * existing APDU. Only the four short forms count as well formed: header alone, header+Le,
 * header+Lc+data, and header+Lc+data+Le.
 */
#include "keysim/apdu.h"

namespace keysim {

Command parseCommand(ByteView apdu)
{
    Command c;
    if (apdu.size() < 4)
        return c;
    c.cla = apdu[0];
    c.ins = apdu[1];
    c.p1 = apdu[2];
    c.p2 = apdu[3];
    if (apdu.size() == 4) {
        c.wellFormed = true;
        return c;
    }
    if (apdu.size() == 5) {
        // A lone byte after the header is Le, and 00 stands for 256.
        c.le = apdu[4] == 0 ? 256u : apdu[4];
        c.wellFormed = true;
        return c;
    }
    const std::size_t lc = apdu[4];
    if (lc == 0)
        return c;
    if (apdu.size() == 5 + lc) {
        c.data.assign(apdu.begin() + 5, apdu.end());
        c.wellFormed = true;
    } else if (apdu.size() == 6 + lc) {
        c.data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
        c.le = apdu[5 + lc] == 0 ? 256u : apdu[5 + lc];
        c.wellFormed = true;
    }
    return c;
}

Bytes withLe(ByteView apdu, std::uint8_t le)
{
    Bytes out(apdu.begin(), apdu.end());
    if (out.size() < 4)
        return out;
    // For a 5-byte APDU the Le sits at offset 4; otherwise it follows the Lc data. For example, Lc
    // 3 gives offset 8, so the byte is appended to an 8-byte APDU and overwritten in a 9-byte one.
    std::size_t offset = out.size() < 6 ? 4 : static_cast<std::size_t>(out[4]) + 5;
    if (offset == out.size()) {
        out.push_back(le);
    } else if (offset < out.size()) {
        out[offset] = le;
    }
    return out;
}

}  // namespace keysim
