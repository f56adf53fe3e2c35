// The exported call that opens a key on a card handle the host connected.
#include <memory>
#include <new>

#include "PCSCToken.h"
#include "TokenHandle.h"
#include "vxtoken/pcsc.h"

extern "C" {

VXTOKEN_EXPORT _TokenHandle *vxtoken_openTokenByHCard(const int *hCard, const SCARD_IO_REQUEST *pci,
                                                      const unsigned char *atr, unsigned char atrLength)
{
    if (!hCard)
        return nullptr;
    try {
        auto token = std::make_unique<vxtoken::PCSCToken>();
        // A handle the library cannot use is reported as a failure, not
        // handed back as an open key that never answers.
        if (token->assignHandle(vxtoken::cardHandleFromInt32(*hCard), pci, atr, atrLength) != 0)
            return nullptr;
        auto *handle = new _TokenHandle{token.get()};
        token.release();
        return handle;
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
