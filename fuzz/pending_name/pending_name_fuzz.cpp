// Object names from the storage server decoded as pending-operation names,
// and a decoded name encoded again: neither may crash, whatever the bytes.
#include "TarvoCore.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path(reinterpret_cast<const char *>(data), size);
    const auto decoded = TarvoCore::unmimicOperation(path);
    if (decoded) {
        // Every decoded dictionary has a target inside the pending object's folder.
        if (decoded->count("target") == 0 || decoded->count("operation") == 0)
            __builtin_trap();
        (void)TarvoCore::mimicOperation(decoded);
    }
    TarvoOperationDictionary d{{"source", path}, {"target", path}, {"operation", path.substr(0, 2)}};
    (void)TarvoCore::mimicOperation(d);
    return 0;
}
