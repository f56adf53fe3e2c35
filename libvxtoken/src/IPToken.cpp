// The network key's transport: a plain session of the network layer carrying
// one 'w'-framed request and one framed reply per APDU.
#include "IPToken.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "log.h"

namespace vxtoken {

const char ipTokenAtr[8] = "iptoken";
const char IPTokenNamePrefix[] = "IPKey";

namespace {

const unsigned char frameMark = 'w';
const size_t maxFrameData = 0xFFFF;
const int connectAttempts = 3;

const char *lastError(vexlorns_session *s)
{
    const char *text = vexlorns_get_last_error(s);
    return text ? text : "";
}

// The layer reports a connect that ran out of time as a failed connect with
// the C library's time-out text; a send or receive time-out has its own code.
bool timedOut(vexlorns_session *s, int result)
{
    if (result == VEXLORNS_ETIMEOUT)
        return true;
    const char *text = vexlorns_get_last_error(s);
    return result == VEXLORNS_ECONNECT && text && strcmp(text, strerror(ETIMEDOUT)) == 0;
}

}  // namespace

IPToken::IPToken() : netSession(vexlorns_init(0)) {}

IPToken::~IPToken() = default;

bool IPToken::isConnected() const { return netSession && netSession->socket >= 0; }

void IPToken::setTimeouts(int connectMs, int exchangeMs)
{
    std::lock_guard<std::recursive_mutex> guard(exchangeLock);
    connectTimeout = connectMs;
    exchangeTimeout = exchangeMs;
    if (isConnected())
        vexlorns_set_timeout(netSession.get(), exchangeTimeout);
}

void IPToken::closeConnection()
{
    if (isConnected())
        vexlorns_close(netSession.get());
}

void IPToken::cleanup(VadiDISession *vadidiSession)
{
    TokenDevice::cleanup(vadidiSession);
    std::lock_guard<std::recursive_mutex> guard(exchangeLock);
    closeConnection();
}

int IPToken::connect(const TokenInfo *newInfo)
{
    std::lock_guard<std::recursive_mutex> guard(exchangeLock);
    if (!netSession) {
        setError("Connection failed: %s", "Cannot allocate memory.");
        return -1;
    }
    closeConnection();
    if (newInfo) {
        TokenInfo *copy = vxtoken_dupTokenInfo(newInfo);
        if (!copy) {
            setError("Connection failed: %s", "Cannot allocate memory.");
            return -1;
        }
        info.reset(copy);
    }
    auto *details = info && info->kind == VXTOKEN_KIND_NETWORK
        ? static_cast<const TokenInfoNetworkDetails *>(info->details)
        : nullptr;
    if (!details || !details->host || !details->port) {
        setError("Connection failed: %s", "no network key address");
        return -1;
    }

    vexlorns_session *s = netSession.get();
    vexlorns_set_timeout(s, connectTimeout);
    int result = VEXLORNS_ETIMEOUT;
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        result = vexlorns_connect(s, details->host, details->port, nullptr, nullptr);
        if (!timedOut(s, result))
            break;
    }
    if (result != VEXLORNS_OK) {
        if (timedOut(s, result))
            setError("Connection timeout");
        else
            setError("Connection failed: %s", lastError(s));
        closeConnection();
        return -1;
    }
    vexlorns_set_timeout(s, exchangeTimeout);
    atr.assign(ipTokenAtr, ipTokenAtr + 7);
    return 0;
}

int IPToken::isValid()
{
    // The key application keeps its selection, and with it the cipher or
    // signature operation a caller selected, from one command to the next.
    // A SELECT here would end that operation between a select and its
    // process, so the key is asked with GET INFO alone. Only a key that
    // answers with a status word (its application no longer selected, after
    // a power cycle or a reset) is selected again and asked once more.
    std::lock_guard<std::recursive_mutex> guard(exchangeLock);
    unsigned char reply[300];
    size_t replyLength = sizeof reply;
    const int result = sendAPDU(apdu_get_info, sizeof apdu_get_info, reply, &replyLength);
    if (result == 0)
        return 1;
    if (result > 0 && result <= 0xFFFF)
        return getInfo() ? 1 : 0;
    // The key did not answer at all: the exchange's error stays.
    return 0;
}

int IPToken::waitForRemoval(unsigned milliseconds)
{
    SleepMS(milliseconds);
    return 0;
}

int IPToken::receiveExactly(unsigned char *data, size_t length)
{
    size_t got = 0;
    while (got < length) {
        long n = vexlorns_receive(netSession.get(), data + got, length - got);
        if (n == 0) {
            setError("Connection closed");
            return -1;
        }
        if (n < 0) {
            setError("Unable to recv data: %s ", lastError(netSession.get()));
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

int IPToken::receiveHead(unsigned char head[3])
{
    // Mark and length usually arrive together and are read with one
    // receive; the mark is checked as soon as it is there.
    size_t got = 0;
    while (got < 3) {
        long n = vexlorns_receive(netSession.get(), head + got, 3 - got);
        if (n == 0) {
            setError("Connection closed");
            return -1;
        }
        if (n < 0) {
            setError("Unable to recv data: %s ", lastError(netSession.get()));
            return -1;
        }
        got += static_cast<size_t>(n);
        if (head[0] != frameMark)
            return -1;
    }
    return 0;
}

int IPToken::discard(size_t length)
{
    unsigned char scratch[4096];
    while (length > 0) {
        size_t chunk = length < sizeof scratch ? length : sizeof scratch;
        if (receiveExactly(scratch, chunk) != 0)
            return -1;
        length -= chunk;
    }
    return 0;
}

int IPToken::send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength)
{
    std::lock_guard<std::recursive_mutex> guard(exchangeLock);
    if (!apdu || !reply || !replyLength) {
        setError("Invalid arguments");
        return -1;
    }
    if (length > maxFrameData) {
        // The frame's length field has 16 bits.
        setError("APDU too long for a network key");
        return -1;
    }
    if (!isConnected() && connect(nullptr) != 0)
        return -1;

    vexlorns_session *s = netSession.get();
    // Short APDUs are framed on the stack; long ones in a heap buffer.
    unsigned char shortFrame[3 + 512];
    std::vector<unsigned char> longFrame;
    unsigned char *frame = shortFrame;
    if (length > sizeof shortFrame - 3) {
        longFrame.resize(3 + length);
        frame = longFrame.data();
    }
    frame[0] = frameMark;
    frame[1] = static_cast<unsigned char>(length >> 8);
    frame[2] = static_cast<unsigned char>(length & 0xFF);
    memcpy(frame + 3, apdu, length);
    if (vexlorns_send(s, frame, 3 + length) != VEXLORNS_OK) {
        setError("Unable to send data: %s", lastError(s));
        closeConnection();
        return -1;
    }

    // Any failure from here on leaves the stream in the middle of a frame:
    // the connection is closed so that the next exchange starts afresh on a
    // new one instead of reading the rest of this reply as its own.
    unsigned char head[3];
    if (receiveHead(head) != 0) {
        closeConnection();
        return -1;
    }
    size_t replySize = (static_cast<size_t>(head[1]) << 8) | head[2];
    if (replySize > *replyLength) {
        // Drop the reply so that it is not taken for the next one.
        if (discard(replySize) != 0)
            closeConnection();
        setError("Insufficient buffer");
        return -1;
    }
    *replyLength = replySize;
    if (replySize == 0)
        return 0;
    if (receiveExactly(static_cast<unsigned char *>(reply), replySize) != 0) {
        closeConnection();
        return -1;
    }
    return 0;
}

}  // namespace vxtoken
