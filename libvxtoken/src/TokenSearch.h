// The search object behind the exported search calls: the reader finder and
// the network finder taking turns in short slices.
#ifndef VXTOKEN_SRC_TOKENSEARCH_H
#define VXTOKEN_SRC_TOKENSEARCH_H

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "TokenFinder.h"
#include "vxtoken/context.h"

namespace vxtoken {

struct TokenSearch {
    std::atomic<int> cancel{0};
    int count = 0;
    unsigned flags = 0;
    // The reader finder first (flag 1), then the network finder (flag 2).
    std::vector<std::unique_ptr<TokenFinder>> finders;
    VXTokenContext context{};
    // Set only while the search holds a reference on a live context.
    VXTokenContextData *contextData = nullptr;
};

// A search over the finders the flags ask for; NULL when memory runs out.
TokenSearch *initSearch(const VXTokenContext &context, unsigned flags);

// Replaces how searches make their finders (an empty function restores the
// built-in ones); the maker is asked with kSearchPCSC or kSearchNetwork and
// may return NULL. Returns the previous maker. For tests.
using FinderMaker = std::function<TokenFinder *(unsigned kind)>;
FinderMaker setFinderMaker(FinderMaker maker);

}  // namespace vxtoken

#endif
