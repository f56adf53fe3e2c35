// The operation parameter a web page or extension writes as hex text: any
// text either decodes to half as many bytes that print back to the same
// digits, or fails with one of the two texts and no bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vxsignin/hex_param.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    vxsignin::HexParam result = vxsignin::decodeHexParam(text);
    if (!result.ok()) {
        check(result.bytes.empty());
        check(strcmp(result.error, vxsignin::kHexLengthError) == 0 ||
              strcmp(result.error, vxsignin::kHexFormatError) == 0);
        check((strcmp(result.error, vxsignin::kHexLengthError) == 0) == (size % 2 != 0));
        return 0;
    }
    check(result.bytes.size() * 2 == size);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < result.bytes.size(); ++i) {
        check(digits[result.bytes[i] >> 4] == lower(text[2 * i]));
        check(digits[result.bytes[i] & 15] == lower(text[2 * i + 1]));
    }
    return 0;
}
