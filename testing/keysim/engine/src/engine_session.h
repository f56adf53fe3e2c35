// Volatile state of the key: lost at power-off and reset.
#pragma once

#include <memory>
#include <optional>

#include "keysim/applet.h"
#include "keysim/engine.h"

namespace keysim {

struct Engine::Session {
    bool selected = false;
    std::unique_ptr<CryptoOperation> operation;
    int operationSlot = -1;
    std::optional<applet::Challenge> hostChallenge;
    std::optional<applet::Challenge> keyChallenge;
    bool authenticated = false;
    // Reply data waiting for GET RESPONSE (after 61 xx).
    std::optional<Bytes> getResponseData;
    // APDU expected again with the right Le (after 6C xx) and its reply.
    std::optional<Bytes> resendApdu;
    Response resendReply;

    ~Session()
    {
        if (getResponseData)
            wipe(getResponseData->data(), getResponseData->size());
        wipe(resendReply.data.data(), resendReply.data.size());
    }
};

}  // namespace keysim
