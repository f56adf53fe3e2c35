#include "SRPError.h"

namespace vxtoken {

// Out of line so the class has one home for its virtual table.
SRPError::~SRPError() = default;

}  // namespace vxtoken
