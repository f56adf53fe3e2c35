/*
 * Builds the PKCS#11 slot and token information for one slot. Each slotInfo or tokenInfo call
 * rebuilds the slot information from whether a key is attached and from its validity. The token
 * information is fixed text and limits, except for the serial number. The serial number comes from
 * a value derived once on the key, through the token library, from the host name laid over a fixed
 * block. That value is cached in cardId_ until forgetCard clears it.
 */
#include "TokenInformation.h"

#include <stdio.h>
#include <string.h>

#include <sys/utsname.h>

#include <algorithm>

#include "Log.h"
#include "Text.h"

namespace cryptoki {

namespace {

// Mixed with the host name into the data the serial number is derived
// from. It must never change: the serial number, and every reference a host
// stored to the token, depends on it.
constexpr unsigned char kDefaultMachineGuid[40] = {
    '{', '7', 'c', '3', 'a', '9', 'e', '5', '2', '-', '1', 'f', '4', 'b', '-', '4', 'd', '8', 'e', '-',
    'a', '0', '6', 'b', '-', '5', 'e', '2', '9', 'c', '1', 'd', '4', 'f', '8', '3', '7', '}', 0,   0,
};

}  // namespace

TokenInformation::TokenInformation(VXTokenContext context) : context_(context) { refreshSlotInfo(false, 0); }

void TokenInformation::refreshSlotInfo(bool attached, int validity)
{
    text::pad(slotInfo_.slotDescription, "Generic VEXLOR Slot");
    text::pad(slotInfo_.manufacturerID, attached ? "Vexlor" : "");
    // Any non-zero validity marks the token present, whatever its value.
    slotInfo_.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (validity != 0 ? CKF_TOKEN_PRESENT : 0);
    slotInfo_.hardwareVersion = {2, 2};
    slotInfo_.firmwareVersion = {0, 0};
}

CK_RV TokenInformation::slotInfo(bool attached, int validity, CK_SLOT_INFO_PTR info)
{
    // The cached slot information is refreshed even when info is null and the call fails.
    refreshSlotInfo(attached, validity);
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = slotInfo_;
    return CKR_OK;
}

CK_RV TokenInformation::deriveCardId(uint32_t *id)
{
    unsigned char data[sizeof kDefaultMachineGuid];
    memcpy(data, kDefaultMachineGuid, sizeof data);
    // The host name (with its terminating zero when it is shorter) over the
    // start of the block, so the same key shows another number elsewhere.
    struct utsname names {};
    if (uname(&names) == 0) {
        // The +1 keeps the terminator for short names; a name of 40 bytes or more fills the block
        // and is cut off. If uname fails, the block stays the fixed constant.
        size_t length = std::min(strlen(names.nodename) + 1, sizeof data);
        memcpy(data, names.nodename, length);
    }
    unsigned char derived[16];
    uint32_t result = vxtoken_deriveKey(context_, data, static_cast<unsigned char>(sizeof data), derived,
                                        static_cast<unsigned short>(sizeof derived));
    // Only the first four of the 16 derived bytes are used, read little-endian: derived bytes 12
    // 34 56 78 give 0x78563412.
    if (result != 0) {
        CK_LOG(VXLOGGER_WARNING, "Deriving the card identifier failed: 0x%x", result);
        return CKR_DEVICE_ERROR;
    }
    *id = static_cast<uint32_t>(derived[0]) | static_cast<uint32_t>(derived[1]) << 8 |
        static_cast<uint32_t>(derived[2]) << 16 | static_cast<uint32_t>(derived[3]) << 24;
    return CKR_OK;
}

CK_RV TokenInformation::tokenInfo(const TokenInfo &key, int validity, CK_TOKEN_INFO_PTR info)
{
    refreshSlotInfo(true, validity);
    if (validity == 0)
        return CKR_TOKEN_NOT_PRESENT;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    if (cardId_ == 0) {
        uint32_t id = 0;
        // When derivation fails, 0xFFFF is cached, so the serial shows as 0000ffff until
        // forgetCard.
        cardId_ = deriveCardId(&id) == CKR_OK ? id : 0xFFFF;
    }

    *info = CK_TOKEN_INFO{};
    text::pad(info->label, "Vexlor Tessivo");
    text::pad(info->manufacturerID, "Vexlor");
    text::pad(info->model, key.kind == VXTOKEN_KIND_PCSC ? "USB-key" : "IP-key");
    char serial[9];
    // %08x gives exactly eight hex digits, which with the terminator fill the nine-byte buffer;
    // pad then fills the rest of the field with blanks.
    snprintf(serial, sizeof serial, "%08x", cardId_);
    text::pad(info->serialNumber, serial);
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    info->ulMaxSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxPinLen = 0;
    info->ulMinPinLen = 0;
    info->ulTotalPublicMemory = 65536;
    info->ulFreePublicMemory = 65536;
    info->ulTotalPrivateMemory = 65536;
    info->ulFreePrivateMemory = 65536;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    // A blank utcTime goes with flags that do not set CKF_CLOCK_ON_TOKEN.
    text::pad(info->utcTime, "");
    return CKR_OK;
}

}  // namespace cryptoki
