// What the slot reports about itself and its key: the slot information, and
// the token information with the serial number derived on the key.
#ifndef CRYPTOKI_SRC_TOKENINFORMATION_H
#define CRYPTOKI_SRC_TOKENINFORMATION_H

#include <stdint.h>

#include <vxtoken.h>

#include "Pkcs11.h"

namespace cryptoki {

class TokenInformation {
public:
    // The context every key command of the slot uses (not owned).
    explicit TokenInformation(VXTokenContext context);

    // attached: a key is attached; validity: the attached key's as the
    // token library reports it (0: gone). CKR_ARGUMENTS_BAD for a null
    // output.
    CK_RV slotInfo(bool attached, int validity, CK_SLOT_INFO_PTR info);
    // The attached key's token information; CKR_TOKEN_NOT_PRESENT when its
    // validity is 0. The slot information is brought up to date as well.
    CK_RV tokenInfo(const TokenInfo &key, int validity, CK_TOKEN_INFO_PTR info);
    // The next key gets its serial number derived afresh.
    void forgetCard() { cardId_ = 0; }

private:
    void refreshSlotInfo(bool attached, int validity);
    CK_RV deriveCardId(uint32_t *id);

    VXTokenContext context_;
    // Cached source of the serial number; 0: not yet derived.
    uint32_t cardId_ = 0;
    CK_SLOT_INFO slotInfo_{};
};

}  // namespace cryptoki

#endif
