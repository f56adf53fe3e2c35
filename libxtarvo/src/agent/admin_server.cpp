// The handler of server-initiated sessions.
#include "agent/admin_server.h"

#include "agent/agent.h"
#include "frame/log.h"
#include "xtarvo_decode.h"
#include "xtarvo_wire.h"

extern "C" {
#include "Request.h"
}

// Every path through here returns 1, which ends the session; the only difference between them is
// the reason written to the log.
long XtarvoAdminServer::session_callback_s(vexlor_session_async *ts, const unsigned char *data, size_t length)
{
    const uint64_t sid = vexlora_session_get_sid(ts);
    // Only the low 32 bits are logged, to match the %08x format.
    const unsigned shown = static_cast<unsigned>(sid);
    // Sids below kServerSessionBase are not server-initiated.
    if (sid < xtarvo::wire::kServerSessionBase) {
        XTLOG(XLOG_WARNING, "Outdated or erroneous session received: sid = %08x", shown);
        return 1;
    }
    // NULL data is how the agent reports a time-out.
    if (data == nullptr) {
        XTLOG(XLOG_WARNING, "Erroneous timeout received: sid = %08x", shown);
        return 1;
    }
    auto decoded = xtarvo::asn1::decodeWhole<Request_t>(asn_DEF_Request, data, length);
    // A decode that leaves bytes over is rejected, just like one that fails outright.
    if (!decoded.ok() || decoded.consumed != length) {
        XTLOG(XLOG_WARNING, "Cannot decrypt admin request: sid = %08x", shown);
        return 1;
    }
    if (decoded.value->present != Request_PR_tarvov2) {
        XTLOG(XLOG_WARNING, "Wrong request protocol type: sid = %08x", shown);
        return 1;
    }
    XTLOG(XLOG_WARNING, "Unknown admin request type: sid = %08x", shown);
    return 1;
}
