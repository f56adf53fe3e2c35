// The two fixed 20-byte values behind the key-held keys. They live in the
// preferences domain "com.vexlor.tarvo" ("keyWrappingValue",
// "pathKeyInput", 40 hex digits each) so an organisation can choose its own;
// without a setting the built-in defaults below apply, which keep every
// file already stored readable.
#include <string>

#include <platform/hex.h>
#include <platform/prefs.h>

#include "crypt.h"
#include "protocol.h"

namespace tarvo {
namespace {

const unsigned char kDefaultWrapping[20] = {0x6B, 0x2E, 0x91, 0xD4, 0x07, 0x3A, 0xC5, 0x58, 0xE1, 0x9F,
                                            0x24, 0xB0, 0x7D, 0x13, 0x86, 0x4C, 0xF2, 0xA9, 0x5E, 0x30};
const unsigned char kDefaultPathInput[20] = {0x3C, 0x71, 0xE8, 0x0A, 0x95, 0xD2, 0x4F, 0x66, 0xB7, 0x18,
                                             0xC3, 0x29, 0x8E, 0x5D, 0xF4, 0x01, 0xA6, 0x7B, 0x92, 0xE5};

bool lookUp(const char *setting, const unsigned char (&fallback)[20], std::string &out)
{
    halvane::prefs::Domain domain(kSettingsDomain);
    const auto text = domain.getString(setting);
    if (!text || text->empty()) {
        out.assign(reinterpret_cast<const char *>(fallback), sizeof fallback);
        return true;
    }
    std::string value;
    if (text->size() != 40 || halvane::hex::decodeTo(*text, value) != halvane::hex::Error::None) {
        tarvo_error("The setting %s is not 40 hex digits", setting);
        return false;
    }
    out = value;
    return true;
}

}  // namespace

bool wrappingKeyValue(std::string &out) { return lookUp(kWrappingValueSetting, kDefaultWrapping, out); }

bool pathKeyInput(std::string &out) { return lookUp(kPathKeyInputSetting, kDefaultPathInput, out); }

std::string defaultWrappingKeyValue()
{
    return std::string(reinterpret_cast<const char *>(kDefaultWrapping), sizeof kDefaultWrapping);
}

std::string defaultPathKeyInput()
{
    return std::string(reinterpret_cast<const char *>(kDefaultPathInput), sizeof kDefaultPathInput);
}

}  // namespace tarvo
