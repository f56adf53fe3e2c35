// The PC/SC service context shared by the reader key classes, and the
// conversions of card handles between the service's types and the 32-bit
// values hosts hand the library.
#ifndef VXTOKEN_SRC_PCSCTOKENCONTEXT_H
#define VXTOKEN_SRC_PCSCTOKENCONTEXT_H

#include <stdint.h>

#include <atomic>

#include <PCSC/winscard.h>

namespace vxtoken {

// Holds one PC/SC context (0 when none). The call operator hands out a usable
// context, establishing a new one (user scope) when the held one is 0 or the
// service rejects it; 0 when the service cannot be reached.
class SCardContext {
public:
    SCardContext() = default;
    ~SCardContext();

    SCardContext(const SCardContext &) = delete;
    SCardContext &operator=(const SCardContext &) = delete;

    SCARDCONTEXT operator()();
    // Releases a valid context; the holder is 0 afterwards.
    void release();
    // Ends a status-change wait running on the context (any thread).
    void cancel();
    SCARDCONTEXT get() const { return context.load(); }

private:
    std::atomic<SCARDCONTEXT> context{0};
};

// Card handles travel between a PC/SC client and its service as 32-bit
// values that the client library widens to its `long` handle type, so a
// handle a host narrowed to an int is widened back the same way (with its
// sign). A handle outside the 32-bit range cannot have come from the service.
inline SCARDHANDLE cardHandleFromInt32(int32_t value) { return static_cast<SCARDHANDLE>(value); }

inline bool cardHandleFitsInt32(SCARDHANDLE handle)
{
    return handle >= static_cast<SCARDHANDLE>(INT32_MIN) && handle <= static_cast<SCARDHANDLE>(INT32_MAX);
}

// The 32-bit form of a handle; false (and *out untouched) when it does not fit.
inline bool cardHandleToInt32(SCARDHANDLE handle, int32_t *out)
{
    if (!out || !cardHandleFitsInt32(handle))
        return false;
    *out = static_cast<int32_t>(handle);
    return true;
}

// PC/SC results are `long` here; the library's texts and codes carry them as
// 32-bit values (all PC/SC codes fit).
inline unsigned pcscCode(LONG result) { return static_cast<unsigned>(static_cast<uint32_t>(result)); }

}  // namespace vxtoken

#endif
