// The library's hardware key: one object per open key, whatever carries its
// APDUs. Subclasses provide the transport (send_impl, connect, isValid ...);
// this class adds the key application's protocol on top: selecting the
// application, the ticket, the key's information, and the key's part of a
// front-end conversation (its opening message and the card messages the
// front end sends, relayed only when the allow-list lets them pass).
#ifndef VXTOKEN_SRC_TOKENDEVICE_H
#define VXTOKEN_SRC_TOKENDEVICE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "AuthFactor.h"
#include "Ticket.h"
#include "TokenCapabilities.h"
#include "vxtoken/token.h"
#include "vxtoken/tokeninfo.h"

namespace vxtoken {

class TokenRemoval;
class VadiDISession;

extern const unsigned char APDU_SELECT_VEXLOR_AID[15];
extern const unsigned char APDU_SELECT_VEXLOR_AID_LEGACY[15];
extern const unsigned char apdu_get_ticket[4];
extern const unsigned char apdu_get_info[4];

// What sendAPDU returns for a reply too short to carry a status word
// (SCARD_E_NOT_TRANSACTED).
inline constexpr int kReplyWithoutStatusWord = static_cast<int>(0x80100016u);

// The card messages of the front end, numbered as the members of
// JavaCardMessage from 1 (the allow-list is asked by these numbers).
enum CardMessageKind : int {
    CARD_MESSAGE_TO_CARD = 2,
    CARD_MESSAGE_SAVE_CARD_REPLY = 4,
    CARD_MESSAGE_SEND_SAVED_DATA = 5,
    CARD_MESSAGE_RECOVERY_KEY = 11,
};

class TokenDevice : public AuthFactor {
public:
    TokenDevice();
    ~TokenDevice() override;

    // Selects the key application, puts the session's ticket on the key and
    // writes the key's opening message (a DER JavaCardMessage init) into
    // buffer. 0, or -1 with the error set.
    int init(VadiDISession *session, void *buffer, unsigned long *length) override;
    // Ends the key's part in the session's operation; the key stops
    // referring to the session. Subclasses that override it call it last.
    void cleanup(VadiDISession *session) override;
    // One card message of the front end: the APDU goes to the key when the
    // allow-list lets it pass, and the reply payload (a DER JavaCardMessage
    // messageFromCard) is written to reply. 0, or -1 with the error set.
    int handleMessage(const void *message, unsigned long length, void *reply, unsigned long *replyLength) override;

    virtual int _startTransaction();
    virtual int _endTransaction(bool reset);
    // Connects to the key the info names; 0 or -1.
    virtual int connect(const TokenInfo *info) = 0;
    // 0 when the key is gone; nonzero while it answers.
    virtual int isValid() = 0;
    virtual int waitForRemoval(unsigned milliseconds) = 0;
    // One APDU exchange (*replyLength: the capacity on entry, the reply's
    // length on return); APDUs that wait for a confirmation on the key are
    // wrapped in the session's confirmation notice. 0 or the transport's error.
    virtual int send(const void *apdu, size_t length, void *reply, size_t *replyLength);
    virtual int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) = 0;
    // Nesting card transaction: only the outermost calls reach the card.
    virtual int startTransaction();
    virtual int endTransaction(bool reset);
    // isValid for a key command. While a card transaction holds the card,
    // no other program can reach it, so the answer is asked of the
    // transport once per transaction and taken as known after that
    // (*known true) until an exchange fails; outside a transaction it is
    // asked every time.
    int validForCommand(bool *known);
    // After a command run on a known answer: whether an exchange failed and
    // the key is now gone, which a check before the command would have
    // found.
    bool lostDuringCommand();
    virtual void cancel();
    virtual int reconnect(bool reset);
    virtual int setHCard(const void *hCard);
    virtual bool hasDisplay();
    virtual TokenRemoval *getTokenRemovalObj() = 0;

    // send, with a debug line; 0 for status word 90 00, the status word for
    // any other, kReplyWithoutStatusWord for a reply shorter than 2 bytes, or
    // the transport's error.
    int sendAPDU(const void *apdu, size_t length, void *reply, size_t *replyLength);
    // SELECT of the key application, current AID first, then the legacy one.
    // 0, or -1 (code 406 when neither answers 90 00).
    int selectAID();
    // PUT TICKET (P1 2 for a ticket holding '@', else 1). 0, or -1 with the
    // error set (410 key not personalised, 603 refused on the key).
    int putTicket(const char *ticket);
    // The ticket the key holds, or an empty Ticket with the error set.
    Ticket getTicket();
    // SELECT, then GET INFO: the reply data without its status word (its
    // length in *length when given), or NULL with the error set.
    std::unique_ptr<unsigned char[]> getInfo(size_t *length = nullptr);
    // What the key says about itself (SELECT and GET INFO replies), or NULL
    // with the error set. The selection state of the object is not touched.
    std::unique_ptr<TokenCapabilities> getCapabilities();
    // Replaces the saved card reply with a copy.
    void saveCardReply(const unsigned char *data, int length);
    // Whether an APDU the front end composed may go to the key as the card
    // message of the kind (CardMessageKind).
    static bool isVadiDiAPDUSafe(int kind, const unsigned char *apdu, size_t length);
    // Sends the APDU the session composed for the front end's recovery
    // request (its prefix and the derived key) when the allow-list lets it
    // pass as a recovery APDU: send's result, or -1 with the error set when
    // the APDU is refused.
    int sendRecoveryAPDU(const void *apdu, size_t length, void *reply, size_t *replyLength);
    // The key-status record (the core of the three status calls), on an open
    // key; the caller holds the key's transaction. When atr, *atr and
    // atrLength are all given, *atrLength is the capacity of *atr on entry,
    // and the ATR is copied there when it fits (*atrLength its length; 0 when
    // nothing was copied).
    VXTokenStatus computeStatus(unsigned char **atrOut, int *atrLength);

    const std::vector<unsigned char> &getSavedCardReply() const { return savedReply; }
    const std::vector<unsigned char> &getSelectReply() const { return selectReply; }
    const std::vector<unsigned char> &getAtr() const { return atr; }
    const TokenCapabilities &getSelectCapabilities() const { return capabilities; }
    int64_t getTransactionDepth() const { return transactionDepth.load(); }
    VadiDISession *getSession() const { return session; }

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
    // send into a buffer of the given capacity; the reply length is never
    // reported above the capacity.
    int exchange(const void *apdu, size_t length, unsigned char *reply, size_t capacity, size_t *replyLength);
    // Empties the saved card reply, wiping what it held.
    void releaseSavedReply();

    TokenCapabilities capabilities;
    VadiDISession *session = nullptr;
    std::atomic<int64_t> transactionDepth{0};
    // The outermost transaction was taken on the card, and the key answered
    // a check inside it with no failed exchange since.
    std::atomic<bool> transactionHeld{false};
    std::atomic<bool> presentInTransaction{false};
    // May hold what one key exports for another (a key's identity): wiped
    // whenever it is replaced or released.
    std::vector<unsigned char> savedReply;
    // The answer-to-reset; network keys hold the 7 letters "iptoken".
    std::vector<unsigned char> atr;
    std::vector<unsigned char> selectReply;
};

}  // namespace vxtoken

#endif
