// The key-status record: what the ATR and the key's own information say
// about the key, and the three exported calls that read it.
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "ContextData.h"
#include "TokenDevice.h"
#include "TokenHandle.h"
#include "vxtoken/token.h"

namespace vxtoken {

namespace {

// The maker's marker in the ATR: the six bytes before the last.
const char atrMarker[] = "Vexlor";
// The marker length without its NUL: six.
constexpr size_t kAtrMarkerLength = sizeof atrMarker - 1;

// Copies at most N bytes with no terminator and returns how many were copied, so longer text is
// cut to N.
template <size_t N> uint16_t copyText(uint8_t (&to)[N], const std::string &from)
{
    size_t n = std::min(from.size(), N);
    memcpy(to, from.data(), n);
    return static_cast<uint16_t>(n);
}

VXTokenStatus zeroStatus()
{
    VXTokenStatus status;
    // memset clears every field and any padding, so unused bytes of the text arrays read as zero.
    memset(&status, 0, sizeof status);
    return status;
}

VXTokenStatus statusInTransaction(TokenDevice *key, unsigned char **atr, int *atrLength)
{
    // The status is read inside a transaction on the key, which endTransaction(false) then closes.
    key->startTransaction();
    VXTokenStatus status = key->computeStatus(atr, atrLength);
    key->endTransaction(false);
    return status;
}

}  // namespace

VXTokenStatus TokenDevice::computeStatus(unsigned char **atrOut, int *atrLength)
{
    VXTokenStatus status = zeroStatus();
    // The capacity is read before *atrLength is set to 0, and that 0 stays as the reported length
    // unless the copy below succeeds.
    const int capacity = atrLength ? *atrLength : 0;
    status.state = 1;
    if (atrLength)
        *atrLength = 0;
    // The value -1 marks flags and aidValue as unknown until the capabilities are read.
    status.flags = -1;
    status.aidValue = -1;

    // Example: for a 20-byte ATR the marker is compared with bytes 13 to 18 (20 - 6 - 1 = 13);
    // byte 19, the last, is not compared.
    if (atr.size() >= kAtrMarkerLength + 1 &&
        memcmp(atr.data() + atr.size() - kAtrMarkerLength - 1, atrMarker, kAtrMarkerLength) == 0)
        status.state = 2;

    // An ATR that does not fit the caller's buffer is not copied at all: a
    // cut ATR would read as another key's.
    if (atrOut && *atrOut && atrLength && capacity > 0 && atr.size() <= static_cast<size_t>(capacity)) {
        if (!atr.empty())
            memcpy(*atrOut, atr.data(), atr.size());
        *atrLength = static_cast<int>(atr.size());
    }

    std::unique_ptr<TokenCapabilities> caps = getCapabilities();
    // Without capabilities the status keeps state 1 or 2, with flags and aidValue at -1.
    if (!caps)
        return status;
    status.flags = caps->flags;
    status.aidValue = caps->aidValue;
    status.state = 8;
    status.info10Length = copyText(status.info10, caps->info10);
    status.info18Length = copyText(status.info18, caps->info18);
    memcpy(status.extraText, caps->extraText.data(), std::min(caps->extraText.size(), sizeof status.extraText));

    // The state comes from the three bits. Bit1 clear gives 3 only when bits 2 and 3 are also
    // clear, otherwise it stays 8. Bit1 set with bit2 clear gives 5 or 4 for aidValue81 of 2 or 1,
    // else 3. Bits 1 and 2 set give 7 with bit3 and 6 without.
    if (!caps->flagBit1) {
        if (!caps->flagBit2 && !caps->flagBit3)
            status.state = 3;
    } else if (!caps->flagBit2) {
        status.state = caps->aidValue81 == 2 ? 5 : caps->aidValue81 == 1 ? 4 : 3;
    } else {
        status.state = caps->flagBit3 ? 7 : 6;
    }
    return status;
}

}  // namespace vxtoken

extern "C" {

VXTOKEN_EXPORT VXTokenStatus vxtoken_getTokenStatus(const TokenInfo *info, unsigned char **atr, int *atrLength)
{
    try {
        // A key object is made for this call alone and deleted on return.
        std::unique_ptr<vxtoken::TokenDevice> key(vxtoken::TokenDevice::createToken(info));
        if (!key) {
            if (atrLength)
                *atrLength = 0;
            return vxtoken::zeroStatus();
        }
        return vxtoken::statusInTransaction(key.get(), atr, atrLength);
    } catch (...) {
        return vxtoken::zeroStatus();
    }
}

VXTOKEN_EXPORT VXTokenStatus vxtoken_getTokenStatusByHandle(_TokenHandle *handle, unsigned char **atr, int *atrLength)
{
    try {
        if (!handle || !handle->token) {
            if (atrLength)
                *atrLength = 0;
            return vxtoken::zeroStatus();
        }
        return vxtoken::statusInTransaction(handle->token, atr, atrLength);
    } catch (...) {
        return vxtoken::zeroStatus();
    }
}

VXTOKEN_EXPORT VXTokenStatus vxtoken_getContextTokenStatus(VXTokenContext ctx)
{
    // State 1 with flags -1 is what comes back when the context is gone or holds no key. In the
    // other cases the ATR goes into a local 256-byte buffer and is then discarded.
    VXTokenStatus status = vxtoken::zeroStatus();
    status.flags = -1;
    status.state = 1;
    try {
        vxtoken::ContextHold hold(ctx);
        if (!hold)
            return status;
        // The context lock stays held for the whole transaction, so the key is read and used under
        // it.
        std::lock_guard<vxtoken::RecursiveMutex> guard(hold.data()->lock);
        vxtoken::TokenDevice *key = hold.data()->token.load();
        if (!key)
            return status;
        unsigned char atr[256];
        unsigned char *atrBuffer = atr;
        int atrLength = sizeof atr;
        return vxtoken::statusInTransaction(key, &atrBuffer, &atrLength);
    } catch (...) {
        return status;
    }
}

}  // extern "C"
