// What the requests of every family are built with: the login check at the
// start of an operation, the octet strings a request carries and a reply
// hands back, the times and time ranges the server's records hold, and the
// frame of an operation of one request and one reply.
#pragma once

#include <cstddef>

#include "protocol/operation.h"

extern "C" {
#include "DateRange.h"
#include "OCTET_STRING.h"
}

namespace xtarvo_ops {

// 0 when a user is logged in; else the handle is cleared and
// XTARVO_E_STATE given.
int needLogin(xtarvo_session **s);
// Replaces the octet string's bytes with a copy of the text (an absent
// text: empty) or of the bytes.
void putText(OCTET_STRING &out, const char *text);
void putBytes(OCTET_STRING &out, const void *data, size_t length);
// A copy of the bytes as a C string (malloc).
char *copyOctets(const OCTET_STRING &o);
// The range of a history request, NULL when neither end is given (0).
DateRange *makeRange(long from, long to);
// The time in seconds, as the server's records hold it.
long now();

// What an operation of one request makes of its reply: it completes the
// session with `code` and its result.
using ReplyReport = void (*)(XtarvoBasicSession *self, int code, const ReplyTarvoV3_t &reply);

}  // namespace xtarvo_ops

// A request object that sends one request and completes with `Code` when
// its reply comes; `Report` is the operation's handling of that reply.
template <int Code, xtarvo_ops::ReplyReport Report> class Xtarvo_OneReply : public XtarvoBasicSession {
public:
    Xtarvo_OneReply(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long, ReplyTarvoV3_t *reply) override
    {
        Report(this, Code, *reply);
        return 1;
    }
};

// A request answered with `ok`, which brings nothing: it completes with its
// code and no result. The code is given when the object is made, so one
// class serves the commands that share a frame and differ only in it.
class Xtarvo_OkCommand : public XtarvoBasicSession {
public:
    Xtarvo_OkCommand(xtarvo_session **s, void *userData, int code)
        : XtarvoBasicSession(s, userData, nullptr), code_(code)
    {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;

private:
    int code_;
};
