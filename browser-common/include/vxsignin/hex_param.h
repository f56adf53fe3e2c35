// The operation parameter of a sign-in request travels as hexadecimal text:
// two digits per byte, the first the more significant, either letter case,
// nothing else (no prefix, no blanks). The empty text is no parameter.
#ifndef VXSIGNIN_HEX_PARAM_H
#define VXSIGNIN_HEX_PARAM_H

#include <string_view>
#include <vector>

namespace vxsignin {

inline constexpr char kHexLengthError[] = "Invalid length of hex string";
inline constexpr char kHexFormatError[] = "Invalid format of hex string";

struct HexParam {
    std::vector<unsigned char> bytes;
    // nullptr when decoded, else kHexLengthError or kHexFormatError.
    const char *error = nullptr;

    bool ok() const noexcept { return error == nullptr; }
};

// An odd length fails with kHexLengthError before any digit is looked at; a
// pair that is not two hexadecimal digits fails with kHexFormatError. On a
// failure bytes is empty.
HexParam decodeHexParam(std::string_view text);

}  // namespace vxsignin

#endif
