// Watches one open key until it leaves (a card pulled out of its reader).
// Made by TokenDevice::getTokenRemovalObj; the caller deletes it.
#ifndef VXTOKEN_SRC_TOKENREMOVAL_H
#define VXTOKEN_SRC_TOKENREMOVAL_H

namespace vxtoken {

class TokenRemoval {
public:
    TokenRemoval() = default;
    virtual ~TokenRemoval() = default;

    TokenRemoval(const TokenRemoval &) = delete;
    TokenRemoval &operator=(const TokenRemoval &) = delete;

    // 1 once the key is gone, 0 when it is still there after ms.
    virtual int wait(long ms) = 0;
};

}  // namespace vxtoken

#endif
