// Start-up and clean-up of the library, the token library's context with
// the library's event callback, and the small queries on the key.
#include "session.h"

#include <string.h>

#include "protocol.h"
#include "state.h"

namespace tarvo {

SessionState &session()
{
    static SessionState s;
    return s;
}

int askPassword(PasswordBuffer &buffer)
{
    SessionState &s = session();
    if (!s.passw_func)
        return 0;
    int length = PasswordBuffer::kSize;
    const int answer = s.passw_func(0, buffer.text(), &length, s.passw_data);
    buffer.bytes[PasswordBuffer::kSize - 1] = 0;
    if (length >= 0 && length < PasswordBuffer::kSize - 1)
        buffer.bytes[static_cast<size_t>(length)] = 0;
    return answer;
}

}  // namespace tarvo

using namespace tarvo;

int tarvo_vxtokenCallback(VXTokenContext ctx, VXTokenEvent_t event)
{
    switch (event) {
    case VXTOKEN_EVENT_CONFIRM_SESSION:
        // The library confirms its own sessions.
        return 1;
    case VXTOKEN_EVENT_ENTER_PASSWORD: {
        PasswordBuffer buffer;
        const int answer = askPassword(buffer);
        if (answer != 0)
            vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, buffer.text());
        return answer;
    }
    default:
        return 0;
    }
}

extern "C" {

TARVO_EXPORT int tarvo_inittarvo(bool useTls)
{
    SessionState &s = session();
    if (s.Initialized)
        tarvo_pcleanup();
    const VXTokenContext fresh = vxtoken_getContext();
    if (fresh.refCount == nullptr) {
        tarvo_set_error("Cannot get vxtoken context.");
        return TARVO_EGENERAL;
    }
    // The library holds one reference at a time: the context of an earlier
    // start is given back.
    if (s.ctx.refCount != nullptr)
        vxtoken_releaseContext(s.ctx);
    s.ctx = fresh;
    const int rc = tarvo_init(useTls ? 1 : 0);
    if (rc < 0)
        return rc;
    vxtoken_setContextCallback(s.ctx, tarvo_vxtokenCallback);
    s.Initialized = true;
    return TARVO_OK;
}

TARVO_EXPORT void tarvo_set_password_function(tarvo_password_fn fn, void *userData)
{
    SessionState &s = session();
    s.passw_func = fn;
    s.passw_data = userData;
}

TARVO_EXPORT int tarvo_cleanup(void)
{
    tarvo_pcleanup();
    session().Initialized = false;
    return TARVO_OK;
}

TARVO_EXPORT int tarvo_gettokenstatus(void)
{
    void *search = vxtoken_initSearchWithFlags(VXTOKEN_SEARCH_PCSC | VXTOKEN_SEARCH_APP_CHECK);
    if (!search)
        return 0;
    const bool found = vxtoken_findNextToken(search, 200) != nullptr;
    vxtoken_destroySearch(search);
    return found ? 1 : 0;
}

TARVO_EXPORT size_t tarvo_blocksize(void) { return 16; }

TARVO_EXPORT void *tarvo_get_vxtoken_ctx(void) { return &session().ctx; }

}  // extern "C"
