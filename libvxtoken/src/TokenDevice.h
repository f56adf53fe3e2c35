// The library's hardware key: one object per open key, whatever carries its
// APDUs. Subclasses provide the transport (send_impl, connect, isValid ...);
// this class adds the key application's protocol on top.
#ifndef VXTOKEN_SRC_TOKENDEVICE_H
#define VXTOKEN_SRC_TOKENDEVICE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

#include "AuthFactor.h"
#include "TokenCapabilities.h"
#include "vxtoken/tokeninfo.h"

namespace vxtoken {

class TokenRemoval;
class VadiDISession;

extern const unsigned char APDU_SELECT_VEXLOR_AID[15];
extern const unsigned char APDU_SELECT_VEXLOR_AID_LEGACY[15];

class TokenDevice : public AuthFactor {
public:
    TokenDevice();
    ~TokenDevice() override;

    // The key's part of a session: nothing to end by default.
    void cleanup(VadiDISession *session) override;

    virtual int _startTransaction();
    virtual int _endTransaction(bool reset);
    // Connects to the key the info names; 0 or -1.
    virtual int connect(const TokenInfo *info) = 0;
    // 0 when the key is gone; nonzero while it answers.
    virtual int isValid() = 0;
    virtual int waitForRemoval(unsigned milliseconds) = 0;
    // One APDU exchange; APDUs that wait for a confirmation on the key are
    // wrapped in the session's confirmation notice. 0 or the transport's error.
    virtual int send(const void *apdu, size_t length, void *reply, size_t *replyLength);
    virtual int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) = 0;
    // Nesting card transaction: only the outermost calls reach the card.
    virtual int startTransaction();
    virtual int endTransaction(bool reset);
    virtual void cancel();
    virtual int reconnect(bool reset);
    virtual int setHCard(const void *hCard);
    virtual bool hasDisplay();
    virtual TokenRemoval *getTokenRemovalObj() = 0;

    // SELECT of the key application, current AID first, then the legacy one.
    // 0, or -1 (code 406 when neither answers 90 00).
    int selectAID();
    // Replaces the saved card reply with a copy.
    void saveCardReply(const unsigned char *data, int length);
    const std::vector<unsigned char> &getSavedCardReply() const { return savedReply; }
    const std::vector<unsigned char> &getSelectReply() const { return selectReply; }
    const TokenCapabilities &getSelectCapabilities() const { return capabilities; }
    int64_t getTransactionDepth() const { return transactionDepth.load(); }

    // A connected key object for the info (NULL info: the first PC/SC reader
    // with a card); NULL when the kind is unknown or the connection fails.
    static TokenDevice *createToken(const TokenInfo *info);
    // An unconnected key object of the kind, or NULL for an unknown kind.
    static TokenDevice *newTokenOfKind(int kind);
    // Replaces how newTokenOfKind makes objects (an empty function restores
    // the built-in kinds); returns the previous maker. For tests.
    using TokenMaker = std::function<TokenDevice *(int kind)>;
    static TokenMaker setTokenMaker(TokenMaker maker);

    static bool isEqualTokens(const TokenInfo *a, const TokenInfo *b);
    // Deep copy of a kind's details record (NULL for kind 0 or other kinds,
    // and when memory runs out).
    static void *dupPdata(int kind, const void *details);
    // Frees what a kind's details record holds (not the record itself).
    static void freePdataContent(int kind, void *details);
    static char *tokenInfoToString(const TokenInfo *info);
    static TokenInfo *tokenInfoFromString(const char *text);

protected:
    TokenCapabilities capabilities;
    VadiDISession *session = nullptr;
    std::atomic<int64_t> transactionDepth{0};
    std::vector<unsigned char> savedReply;
    std::vector<unsigned char> atr;
    std::vector<unsigned char> selectReply;
};

} // namespace vxtoken

#endif
