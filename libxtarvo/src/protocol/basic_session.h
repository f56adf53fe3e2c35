// Request objects: every asynchronous operation is carried out by an object
// derived from XtarvoBasicSession. It owns the operation's session record,
// sends version-3 requests on transport sessions of the agent, checks the
// replies, runs child operations, and reports the result.
#pragma once

#include <cstdarg>
#include <mutex>
#include <vector>

#include "agent/agent.h"
#include "frame/log.h"
#include "protocol/session.h"

extern "C" {
#include "Error.h"
#include "Reply.h"
#include "Request.h"
#include "ReplyTarvoV3.h"
#include "RequestTarvoV3.h"
}

class XtarvoBasicSession {
public:
    XtarvoBasicSession(xtarvo_session **s, void *userData, XtarvoBasicSession *parent);
    XtarvoBasicSession(const XtarvoBasicSession &) = delete;
    XtarvoBasicSession &operator=(const XtarvoBasicSession &) = delete;

    virtual void report_error(int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
    virtual int start_auth(const char *ticket);
    virtual void deferredInit();
    virtual void abortAllChildren();
    virtual ~XtarvoBasicSession();
    virtual long onReply(long sid, ReplyTarvoV3_t *reply);
    virtual long onServerError(long sid, Error_t *error);
    virtual long onTimeout(long sid);
    virtual void onAuth(const char *ticket);
    virtual void onChildFinished(int code, const char *text);
    virtual void onChildFinished(XtarvoBasicSession *child, int code, void *result, unsigned long size);
    virtual void onAbort();
    virtual void onProgress(unsigned long delta);

    void registerChildSession(xtarvo_session *child);
    // Runs onAuth("") on the agent thread next: the cached ticket is reused.
    void queue_blank_ticket();
    int add_ref();
    int free_session();
    // Sends one version-3 request (command = alternative number of
    // RequestTarvoV3, value its decoded form of size bytes) and expects the
    // reply kind `expected` (0: any). With *sid nonzero and pending, the
    // request continues that server session. 0, -4, -7 or -17.
    int send_request(RequestTarvoV3_PR command, void *value, size_t size, ReplyTarvoV3_PR expected, long *sid);
    template <class T> void report_success(int code, T *result)
    {
        destroyPending();
        XTLOG(XLOG_INFO, "Reporting success with code %d", code);
        xtarvo_session_complete(session, code, result, result ? sizeof(T) : 0, completionCallback());
    }
    // Success without a result record.
    void report_done(int code)
    {
        destroyPending();
        XTLOG(XLOG_INFO, "Reporting success with code %d", code);
        xtarvo_session_complete(session, code, nullptr, 0, completionCallback());
    }
    // One record of many: the session stays unfinished.
    void report_partial(int code, void *result, size_t size)
    {
        xtarvo_session_report(session, code, result, size, completionCallback());
    }
    void setProgress(unsigned long value);
    void scheduleDeferredInit();
    bool aborted() const { return (session->flags & XTARVO_SESSION_ABORT) != 0; }
    bool finished() const { return __atomic_load_n(&session->finished, __ATOMIC_ACQUIRE) != 0; }
    size_t pendingCount();

    static void onDisconnect();
    static long reply_callback_s(vexlor_session_async *ts, const unsigned char *data, size_t length);
    static void child_finish_callback_s(xtarvo_session *child);
    static void deferredInit_s(void *object);
    static void auth_callback_s(int status, const char *text, void *object);
    static void auth_callback_s2(void *holder);

    static const long supported_versions[];
    static const size_t supported_versions_count;
    static bool have_options;
    static long ticket_expires;
    static long ticket_ttl;

    XtarvoBasicSession *parent;
    xtarvo_session *session;

protected:
    struct PendingRequest {
        XtarvoBasicSession *object;
        long expected;
    };
    long reply_callback(vexlor_session_async *ts, Reply_t *reply, PendingRequest *record);
    xtarvo_completion_fn completionCallback() const;
    // Ends every transport session this object waits on.
    void destroyPending();
    // Removes one transport session from `pending`; false when it was not there.
    bool removePending(vexlor_session_async *ts);

    std::recursive_mutex lock;
    std::vector<vexlor_session_async *> pending;
    std::vector<xtarvo_session *> children;
};

// The dialogs library's authentication as start_auth calls it; tests put a
// double in its place.
using xtarvo_authenticate_fn = int (*)(vxtoken_gui_instance *instance, const char *ticket, const char *keyType,
                                       void (*callback)(int status, const char *text, void *userData), void *userData);
void xtarvo_set_authenticator(xtarvo_authenticate_fn fn);

// The blocking version negotiation run by xtarvo_init.
class XtarvoNegotiateVersion {
public:
    int negotiateVersion();
    // The same negotiation on a connection made again after a loss or a
    // logout, started from the channel callback on the agent thread: it
    // goes out ahead of requests queued meanwhile, and its answer is only
    // logged (a refused version makes the server refuse those requests).
    static int renegotiate();
    static long renegotiate_callback_s(vexlor_session_async *ts, const unsigned char *data, size_t length);
    static long versions_callback_s(vexlor_session_async *ts, const unsigned char *data, size_t length);
    int versions_callback(const unsigned char *data, size_t length);

    xtarvo_event *event = nullptr;
    int result = XTARVO_E_INTERNAL;
};
