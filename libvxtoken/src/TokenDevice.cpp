#include "TokenDevice.h"

#include <string.h>

#include "VadiDISession.h"
#include "log.h"

namespace vxtoken {

const unsigned char APDU_SELECT_VEXLOR_AID[15] = {0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00,
                                                  0x04, 0x91, 0x00, 0x00, 0x00, 0x01, 0x01};
const unsigned char APDU_SELECT_VEXLOR_AID_LEGACY[15] = {0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00,
                                                         0x00, 0x62, 0x03, 0x01, 0x0D, 0x01, 0x01};

namespace {

struct SelectApdu {
    const unsigned char *apdu;
    size_t length;
};

const SelectApdu selectAidAPDUs[] = {
    {APDU_SELECT_VEXLOR_AID, sizeof APDU_SELECT_VEXLOR_AID},
    {APDU_SELECT_VEXLOR_AID_LEGACY, sizeof APDU_SELECT_VEXLOR_AID_LEGACY},
    {nullptr, 0},
};

// APDUs for which the key waits until the user confirms on its display.
bool waitsForConfirmation(const unsigned char *apdu, size_t length)
{
    if (length < 4 || apdu[1] != 0xD8)
        return false;
    unsigned char p1 = apdu[2], p2 = apdu[3];
    return p1 == 0x10 || p1 == 0x25 || p1 == 0x40 || (p1 == 0x2A && p2 == 0x00);
}

} // namespace

TokenDevice::TokenDevice() : AuthFactor(AUTH_FACTOR_TOKEN) {}

TokenDevice::~TokenDevice() = default;

void TokenDevice::cleanup(VadiDISession *) {}

int TokenDevice::_startTransaction()
{
    return 0;
}

int TokenDevice::_endTransaction(bool)
{
    return 0;
}

int TokenDevice::send(const void *apdu, size_t length, void *reply, size_t *replyLength)
{
    if (!apdu || !waitsForConfirmation(static_cast<const unsigned char *>(apdu), length))
        return send_impl(apdu, length, reply, replyLength);
    debug("%s: gui notification pending", "send");
    if (session)
        session->sendConfirmationNotification(true);
    int result = send_impl(apdu, length, reply, replyLength);
    if (session)
        session->sendConfirmationNotification(false);
    return result;
}

int TokenDevice::startTransaction()
{
    int64_t depth = transactionDepth.load();
    while (!transactionDepth.compare_exchange_weak(depth, depth + 1)) {
    }
    return depth == 0 ? _startTransaction() : 0;
}

int TokenDevice::endTransaction(bool reset)
{
    int64_t depth = transactionDepth.load();
    do {
        if (depth == 0)
            return 0;
    } while (!transactionDepth.compare_exchange_weak(depth, depth - 1));
    return depth == 1 ? _endTransaction(reset) : 0;
}

void TokenDevice::cancel() {}

int TokenDevice::reconnect(bool)
{
    return 0;
}

int TokenDevice::setHCard(const void *)
{
    return 0;
}

bool TokenDevice::hasDisplay()
{
    return capabilities.display;
}

int TokenDevice::selectAID()
{
    selectReply.clear();
    for (const SelectApdu *select = selectAidAPDUs; select->apdu; ++select) {
        unsigned char reply[264];
        size_t replyLength = sizeof reply;
        if (send(select->apdu, select->length, reply, &replyLength) != 0)
            return -1;
        if (replyLength > sizeof reply)
            replyLength = sizeof reply;
        if (replyLength >= 2 && reply[replyLength - 2] == 0x90 && reply[replyLength - 1] == 0x00) {
            selectReply.assign(reply, reply + replyLength);
            capabilities = TokenCapabilities(reply, replyLength);
            return 0;
        }
    }
    setError(406, "Key has no Vexlor application installed, probably not a Vexlor key");
    return -1;
}

void TokenDevice::saveCardReply(const unsigned char *data, int length)
{
    if (!data || length <= 0)
        savedReply.clear();
    else
        savedReply.assign(data, data + length);
}

TokenDevice *TokenDevice::createToken(const TokenInfo *info)
{
    TokenDevice *token = newTokenOfKind(info ? info->kind : VXTOKEN_KIND_PCSC);
    if (!token)
        return nullptr;
    if (token->connect(info) != 0) {
        delete token;
        return nullptr;
    }
    return token;
}

} // namespace vxtoken
