// A key in a smart-card reader, reached through the PC/SC service: connects
// to a reader (or adopts a card handle the host connected), exchanges APDUs
// with the usual T=0 status-word handling, reconnects when another program
// reset the card, and holds card transactions.
#ifndef VXTOKEN_SRC_PCSCTOKEN_H
#define VXTOKEN_SRC_PCSCTOKEN_H

#include <stddef.h>

#include <atomic>
#include <memory>
#include <vector>

#include "PCSCTokenContext.h"
#include "TokenDevice.h"

namespace vxtoken {

class KeyClosing;

// The APDU sent again after a 6C xx answer: the same command with its Le set
// to le. Only well-formed short APDUs are changed (case 1 and 3 gain an Le
// byte, case 2 and 4 have theirs replaced); false for anything else (too
// short, extended lengths, an Lc that disagrees with the length), which is
// then not sent again.
bool apduWithLe(const unsigned char *apdu, size_t length, unsigned char le, std::vector<unsigned char> &out);

class PCSCToken : public TokenDevice {
public:
    PCSCToken();
    // Disconnects a card the object connected itself (leave card); an
    // adopted handle stays with its owner. Removal waits on the object's
    // watchers end at once.
    ~PCSCToken() override;

    // A front-end conversation runs inside one card transaction (none for an
    // adopted handle), reset at the end when the operation may have changed
    // the key's state.
    int init(VadiDISession *session, void *buffer, unsigned long *length) override;
    void cleanup(VadiDISession *session) override;
    int _startTransaction() override;
    int _endTransaction(bool reset) override;
    // The reader the info names, or with NULL the first reader holding a
    // card. 0, or -1 with the error set.
    int connect(const TokenInfo *info) override;
    // 0 gone (or no card handle, or its status unreadable), 1 present, 2
    // present after a card reset that was answered by reconnecting.
    int isValid() override;
    // 1 once the card is gone, 0 when it is still there after ms.
    int waitForRemoval(unsigned milliseconds) override;
    int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) override;
    // Resets the card, so a command the key waits on ends; for another
    // thread than the one exchanging APDUs.
    void cancel() override;
    // SCardReconnect shared, T=0 or T=1, resetting the card or leaving it.
    // 0 or -1.
    int reconnect(bool reset) override;
    // Adopts the card handle (a 32-bit value) at hCard when its status reads.
    int setHCard(const void *hCard) override;
    TokenRemoval *getTokenRemovalObj() override;
    // Adopts a card handle the caller connected and keeps owning: no
    // transactions, no disconnect. A NULL protocol request takes the
    // protocol the card reports. 0, or -1 for handle 0.
    virtual int assignHandle(SCARDHANDLE handle, const SCARD_IO_REQUEST *request, const unsigned char *atrBytes,
                             unsigned char atrLength);

    SCARDHANDLE getCardHandle() const { return card.load(); }
    unsigned long getProtocol() const { return protocol.load(); }
    bool isAdopted() const { return adopted; }
    bool isInTransaction() const { return inTransaction; }

private:
    // One SCardTransmit; a card reset by someone else is answered by
    // reconnecting (leave card) and sending once more. *replyLength is the
    // capacity on entry.
    LONG transmit(const unsigned char *apdu, size_t length, unsigned char *reply, DWORD *replyLength);
    // SCardStatus on a card handle: its state bits and protocol.
    static LONG cardStatus(SCARDHANDLE handle, DWORD *state, DWORD *activeProtocol,
                           std::vector<unsigned char> *atrOut = nullptr);
    // reconnect without touching the error text (cancel runs on another
    // thread than the one that reads it).
    int reconnectCard(bool reset, bool recordError);
    // Ends what the object holds of its current card before it takes
    // another: its own connection is closed, an adopted one dropped.
    void dropCard();

    SCardContext context;
    std::atomic<SCARDHANDLE> card{0};
    std::atomic<unsigned long> protocol{SCARD_PROTOCOL_T1};
    bool inTransaction = false;
    bool adopted = false;
    // Handed to every removal watcher made from the object.
    std::shared_ptr<KeyClosing> closing;
};

}  // namespace vxtoken

#endif
