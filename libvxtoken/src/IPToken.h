// A key reached over TCP on the local network. Every APDU exchange is one
// frame each way: the byte 'w', the data length as two big-endian bytes,
// then the data (the request APDU, or the key's reply with its status word).
#ifndef VXTOKEN_SRC_IPTOKEN_H
#define VXTOKEN_SRC_IPTOKEN_H

#include <memory>
#include <mutex>

#include "TokenDevice.h"
#include "vexlorns.h"

namespace vxtoken {

// The answer-to-reset a network key reports: it has none of its own.
extern const char ipTokenAtr[8];
// Prefix of a network key's display name when it announces no pair id.
extern const char IPTokenNamePrefix[];

class IPToken : public TokenDevice {
public:
    IPToken();
    ~IPToken() override;

    // Ends the key's part of a conversation and closes the connection.
    void cleanup(VadiDISession *session) override;
    // Connects to the info's host and port (a NULL info reconnects to the
    // last one). 0, or -1 with the error set.
    int connect(const TokenInfo *info) override;
    // 1 while the key answers the key application's GET INFO, else 0. The
    // application is selected again only when the key has lost its
    // selection, so an operation selected on the key survives the check.
    int isValid() override;
    // A network key cannot tell that it went away: waits ms, returns 0.
    int waitForRemoval(unsigned milliseconds) override;
    int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) override;
    // The user always confirms on the network key itself.
    bool hasDisplay() override { return true; }
    // No removal watcher for network keys.
    TokenRemoval *getTokenRemovalObj() override { return nullptr; }

    // The connection's time-outs in ms (for tests; the defaults are the
    // key's: 3000 while connecting, 30000 for exchanges).
    void setTimeouts(int connectMs, int exchangeMs);
    bool isConnected() const;

private:
    struct SessionFree {
        void operator()(vexlorns_session *s) const { vexlorns_cleanup(s); }
    };
    struct InfoFree {
        void operator()(TokenInfo *info) const { vxtoken_freeTokenInfo(info); }
    };

    void closeConnection();
    // Reads exactly length bytes; 0, or -1 with the error set.
    int receiveExactly(unsigned char *data, size_t length);
    // Reads the reply's mark and length; -1 (error text unchanged) for a
    // frame that does not start with the mark.
    int receiveHead(unsigned char head[3]);
    // Reads and drops length bytes of a reply that did not fit; 0 or -1.
    int discard(size_t length);

    std::unique_ptr<vexlorns_session, SessionFree> netSession;
    std::recursive_mutex exchangeLock;
    std::unique_ptr<TokenInfo, InfoFree> info;
    int connectTimeout = 3000;
    int exchangeTimeout = 30000;
};

}  // namespace vxtoken

#endif
