/*
 * Decodes the page's hex parameter text into bytes, and turns the hex library's two failure kinds
 * into the texts the requester is shown.
 */
#include "vxsignin/hex_param.h"

#include "platform/hex.h"

namespace vxsignin {

HexParam decodeHexParam(std::string_view text)
{
    HexParam result;
    switch (halvane::hex::decodeTo(text, result.bytes)) {
    case halvane::hex::Error::None:
        break;
    case halvane::hex::Error::OddLength:
        result.error = kHexLengthError;
        break;
    case halvane::hex::Error::BadDigit:
        result.error = kHexFormatError;
        break;
    }
    return result;
}

}  // namespace vxsignin
