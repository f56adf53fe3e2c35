// Common base of the key finders (readers, network keys). A finder remembers
// every key it has reported during one search so that each key is reported
// once, until the caller forgets it.
#ifndef VXTOKEN_SRC_TOKENFINDER_H
#define VXTOKEN_SRC_TOKENFINDER_H

#include <atomic>
#include <mutex>
#include <vector>

#include "EObject.h"
#include "vxtoken/tokeninfo.h"

namespace vxtoken {

// Search flags (the public names are in vxtoken/search.h).
enum : unsigned {
    kSearchPCSC = 1,             // keys in smart-card readers
    kSearchNetwork = 2,          // network keys
    kSearchAppCheck = 4,         // a card counts only when the key application selects
    kSearchCapabilityCheck = 8,  // a card counts only with readable capabilities and flag bit 3
};

class TokenFinder : public EObject {
public:
    TokenFinder();
    // Frees every key still in the known list.
    ~TokenFinder() override;

    // Empties the known list, keeps the flags and prepares the search;
    // prepareSearch's result.
    int init(unsigned flags);
    // The next key not reported before by this finder, or NULL when none
    // turned up within ms. The info stays owned by the finder.
    TokenInfo *findNext(long ms);
    // Drops the entry holding exactly this pointer (frees it) so the key can
    // be reported again; a pointer the finder does not hold changes nothing.
    void forgetToken(TokenInfo *info);
    // Frees every known info and empties the list.
    void cleanupKnownTokens();
    // Takes ownership of info and adds it to the known list (NULL ignored).
    void rememberToken(TokenInfo *info);
    // Whether a key equal to info (same kind and address) was reported.
    bool isKnownToken(const TokenInfo *info);

    unsigned getFlags() const { return flags; }
    size_t knownCount();

    // Called by init: resets the finder's own search state. 0 or -1.
    virtual int prepareSearch() = 0;
    // Waits up to ms for a key; a new info the caller owns, or NULL.
    virtual TokenInfo *findDevice(long ms) = 0;
    // Releases what the search holds (sockets, reader contexts).
    virtual void cleanupSearch() = 0;
    // Ends a running findDevice early; callable from any thread.
    virtual void cancelSearch() = 0;

protected:
    // Reads and clears the flag set by forgetToken: a finder that keeps
    // state per device (the reader finder) looks at every device again.
    bool takeRescan() { return rescan.exchange(false); }

    std::vector<TokenInfo *> known;
    unsigned flags = 0;
    std::recursive_mutex lock;
    std::atomic<bool> rescan{false};
};

// The reader finder, defined with the PC/SC key classes; NULL when it cannot
// be made.
TokenFinder *newPCSCTokenFinder();
// The network key finder.
TokenFinder *newIPTokenFinder();

}  // namespace vxtoken

#endif
