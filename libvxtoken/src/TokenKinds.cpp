// Where each kind of key gets its key object: the PC/SC card (kind 0) and the
// network key (kind 1) are made here by their own classes.
#include <mutex>
#include <new>

#include "IPToken.h"
#include "PCSCToken.h"
#include "TokenDevice.h"

namespace vxtoken {

namespace {

std::mutex makerLock;
TokenDevice::TokenMaker maker;

TokenDevice *newBuiltInToken(int kind)
{
    switch (kind) {
    case 0:
        return new PCSCToken();
    case 1:
        return new IPToken();
    default:
        return nullptr;
    }
}

}  // namespace

TokenDevice *TokenDevice::newTokenOfKind(int kind)
{
    TokenMaker current;
    {
        std::lock_guard<std::mutex> guard(makerLock);
        current = maker;
    }
    try {
        return current ? current(kind) : newBuiltInToken(kind);
    } catch (...) {
        return nullptr;
    }
}

TokenDevice::TokenMaker TokenDevice::setTokenMaker(TokenMaker replacement)
{
    std::lock_guard<std::mutex> guard(makerLock);
    TokenMaker previous = std::move(maker);
    maker = std::move(replacement);
    return previous;
}

}  // namespace vxtoken
