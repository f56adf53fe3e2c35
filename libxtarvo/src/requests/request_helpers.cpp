/*
 * Helpers shared by the request code: the login gate, replacing an octet string's bytes, building
 * an optional date range whose ends are each allocated only when non-zero, the current time, and
 * the reply handler for a command whose reply is a plain ok.
 */
#include "requests/request_helpers.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/session.h"

namespace xtarvo_ops {

int needLogin(xtarvo_session **s)
{
    XtarvoState &state = xtarvo_state();
    if (state.initialized && state.authorized)
        return 0;
    return refuse(s, XTARVO_E_STATE);
}

void putBytes(OCTET_STRING &out, const void *data, size_t length)
{
    std::free(out.buf);
    // At least one byte is allocated, so buf is not null even for an empty copy, while size still
    // records 0.
    out.buf = static_cast<uint8_t *>(std::malloc(length ? length : 1));
    if (length)
        std::memcpy(out.buf, data, length);
    out.size = static_cast<int>(length);
}

void putText(OCTET_STRING &out, const char *text) { putBytes(out, text ? text : "", text ? std::strlen(text) : 0); }

char *copyOctets(const OCTET_STRING_t &o) { return xtarvo_str_new_from_asn(&o); }

DateRange *makeRange(long from, long to)
{
    if (from == 0 && to == 0)
        return nullptr;
    auto *range = static_cast<DateRange *>(std::calloc(1, sizeof(DateRange)));
    if (from != 0) {
        range->fromdate = static_cast<long *>(std::malloc(sizeof(long)));
        *range->fromdate = from;
    }
    if (to != 0) {
        range->todate = static_cast<long *>(std::malloc(sizeof(long)));
        *range->todate = to;
    }
    return range;
}

long now() { return static_cast<long>(std::time(nullptr)); }

}  // namespace xtarvo_ops

long Xtarvo_OkCommand::onReply(long, ReplyTarvoV3_t *)
{
    // Any reply completes the command with the code it was given when it was made.
    report_done(code_);
    return 1;
}
