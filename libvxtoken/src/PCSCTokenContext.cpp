/*
 * Keeps one PC/SC context in an atomic and hands it out on demand. The call operator asks the
 * service whether the held context is still valid and replaces it if not. release and the
 * destructor give the context back, and cancel interrupts a wait running on it from another
 * thread.
 */
#include "PCSCTokenContext.h"

namespace vxtoken {

SCardContext::~SCardContext()
{
    SCARDCONTEXT held = context.exchange(0);
    if (held)
        SCardReleaseContext(held);
}

SCARDCONTEXT SCardContext::operator()()
{
    SCARDCONTEXT held = context.load();
    if (held && SCardIsValidContext(held) == SCARD_S_SUCCESS)
        return held;
    if (held) {
        // Rejected by the service (it restarted, say): drop what is left of it.
        SCardReleaseContext(held);
        context.store(0);
    }
    SCARDCONTEXT fresh = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &fresh) != SCARD_S_SUCCESS)
        fresh = 0;
    context.store(fresh);
    return fresh;
}

void SCardContext::release()
{
    SCARDCONTEXT held = context.exchange(0);
    if (held && SCardIsValidContext(held) == SCARD_S_SUCCESS)
        SCardReleaseContext(held);
}

void SCardContext::cancel()
{
    SCARDCONTEXT held = context.load();
    if (held)
        SCardCancel(held);
}

}  // namespace vxtoken
