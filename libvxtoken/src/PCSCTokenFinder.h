// The search over smart-card readers: watches up to 16 readers in slices of
// at most 100 ms and reports a card when it arrives, after the key checks the
// search asks for (flags 4 and 8). A card that fails them is kept connected
// as the reader's pending key, so it is not examined again while it stays.
#ifndef VXTOKEN_SRC_PCSCTOKENFINDER_H
#define VXTOKEN_SRC_PCSCTOKENFINDER_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "PCSCTokenContext.h"
#include "TokenDevice.h"
#include "TokenFinder.h"

namespace vxtoken {

class PCSCTokenFinder : public TokenFinder {
public:
    // One reader of the last listing.
    struct Reader {
        std::string name;
        DWORD currentState = SCARD_STATE_UNAWARE;
        DWORD eventState = 0;
        std::vector<unsigned char> atr;
        // A connected key for a card that failed the search's checks.
        std::unique_ptr<TokenDevice> pending;
    };

    static constexpr size_t kMaxReaders = 16;

    PCSCTokenFinder();
    ~PCSCTokenFinder() override;

    int prepareSearch() override;
    // A new kind-0 info for a card that arrived and passed the checks, or
    // NULL when none did within ms (or the search was cancelled).
    TokenInfo *findDevice(long ms) override;
    void cleanupSearch() override;
    // The running findDevice ends at its current slice.
    void cancelSearch() override;
    // {copy of the reader name, kind 0, no details}; NULL when memory runs out.
    virtual TokenInfo *createTokenInfo(const char *reader);

    // The readers of the last listing (tests).
    const std::vector<Reader> &getReaders() const { return readers; }

private:
    // Takes the new listing: known readers keep their record (a pending key
    // that stopped answering is dropped and its card looked at again), new
    // ones start unaware, readers that left are freed.
    void updateReaders(const std::vector<std::string> &names, bool rescanAll);
    // Whether a connected key passes the search's checks.
    bool passesChecks(TokenDevice &token);

    SCardContext context;
    std::vector<Reader> readers;
    std::atomic<bool> cancelled{false};
};

}  // namespace vxtoken

#endif
