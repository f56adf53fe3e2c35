#include "AuthFactor.h"

namespace vxtoken {

AuthFactor::~AuthFactor() = default;

}  // namespace vxtoken
