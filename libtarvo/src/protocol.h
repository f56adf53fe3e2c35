// Internal operations of the connection and the message stream, used by the
// storage operations: requests out, replies in, the last error, logging.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" {
#include "Error.h"
#include "Reply.h"
#include "ReplyTarvoV1.h"
#include "Request.h"
#include "RequestTarvoV1.h"
#include "RequestTarvoV2.h"
}

// Starts the transport: 0, or -31 when TLS cannot start. No socket yet; the
// time-out is 10000 ms.
int tarvo_init(int useTls);

// Raw bytes. tarvo_send: 0 when every byte went out, else -3, -6 or -9.
// tarvo_receive: bytes received (> 0), 0 when a plain peer closed, else
// -3, -6 or -9.
int tarvo_send(const void *data, size_t length);
long tarvo_receive(void *buffer, size_t capacity);

// An OCTET STRING member whose bytes are written straight into the encoded
// request instead of being copied there: the member's buf is `placeholder`
// (never read) and its size `size`; write(into, context) fills the size
// bytes where the encoding needs them.
struct tarvo_DeferredOctets {
    const uint8_t *placeholder;
    size_t size;
    void (*write)(uint8_t *into, void *context);
    void *context;
};

// Sends one request in an envelope. sid or tid 0 takes the next value of its
// counter. 0 or a failure code (-26 when the request cannot be encoded).
// deferred, when given, names the one member filled in place.
int tarvo_sendRequest(Request_t *request, long sid, long tid, const tarvo_DeferredOctets *deferred = nullptr);
// Wrap the version's command (borrowed, not released) and send it.
int tarvo_sendRequestV1(RequestTarvoV1_t *request, long sid, long tid);
int tarvo_sendRequestV2(RequestTarvoV2_t *request, long sid, long tid, const tarvo_DeferredOctets *deferred = nullptr);

// Receives the reply to the last request sent (matched by its session ID;
// replies of other sessions are dropped). out must be zero-filled; on 0 the
// caller releases its contents (ASN_STRUCT_FREE_CONTENTS_ONLY with
// asn_DEF_Reply); on failure nothing is left to release. sid and tid may be
// NULL; tid is -1 when the envelope carried none. 0, -1, -9 (no reply: time-out,
// connection lost or not connected) or -26.
int tarvo_receiveReply(Reply_t *out, long *sid, long *tid);
// As tarvo_receiveReply; a reply that is not of version 1 gives -26
// "Incorrect tarvo reply.". Release with asn_DEF_ReplyTarvoV1.
int tarvo_receiveReplyV1(ReplyTarvoV1_t *out, long *sid, long *tid);

// The server's error as the last error: its message, else the name of its
// code, else "Unknown".
void setErrorMessage(const Error_t *error);
// The result code for a server ErrorCode value.
int tarvo_get_error_code(long value);
// Sets the last error; the text must outlive it (a literal, or the
// library's own copy from tarvo_set_error_copy).
void tarvo_set_error(const char *text);
// Copies text into the library's own last-error string.
void tarvo_set_error_copy(const std::string &text);

// Session ID of the last request sent successfully.
long tarvo_last_sent_sid();

// Logging under the component "libtarvo".
void tarvo_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void tarvo_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void tarvo_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void tarvo_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
void tarvo_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void tarvo_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
