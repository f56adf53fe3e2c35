// Reference counters of contexts. A counter outlives its context: copies of a
// released handle keep pointing at it, so it is never freed nor reused and
// a dead context's count reads 0 for ever.
#ifndef VXTOKEN_SRC_REFCOUNTPOOL_H
#define VXTOKEN_SRC_REFCOUNTPOOL_H

#include <stddef.h>
#include <stdint.h>

namespace vxtoken {

// A new counter set to 1, or NULL when memory runs out.
uint32_t *allocateRefCountCell();
// The shared counter of dead contexts; always 0.
extern uint32_t deadContextCounter;

}  // namespace vxtoken

#endif
